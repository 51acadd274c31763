#!/usr/bin/env python3
"""Another user of the machine against the bridge: every connection from a socket of another user, IPv4 or
IPv6 (connected to ::ffff:127.0.0.1, which the kernel lists under IPv6), is closed as it is accepted and
never answered, also when the kernel's socket lookup is unavailable (the bridge then reads the socket
tables, and says so in its log); and while 40 and while 6,000 such connections churn, every emergency stop
and resume of the token holder is answered, in milliseconds as a rule (the figures are printed) and never
later than two retries of a connection the system dropped. A request whose sender hung up before it was
accepted has no owner the kernel can name: another user holding the token gets nothing of what it asks
that way (its refusals are counted in the log, a line a second, with their commands), while the owner's stop
still takes effect. A flood of such requests, stops and other commands, from two and from eight threads of
that user costs the owner no answer while the owner releases the stop every half second and reads app_info;
against the program the audit log grows by at most the owner's releases and a hundred rows (the stranger's
stops while the stop is engaged write none), and the log by a few lines a second. The flood lasts
TOLVAR_FLOOD_SECONDS (5 by default; 20 for the figures worth reporting).

Needs root to connect as another user (uid 65534); without it only what this user can check runs.

Usage: other_user_test.py <bridge_probe>
       other_user_test.py --program <tolvar-agent>   (the floods of hung-up requests against the real program)
"""

import contextlib
import ctypes
import http.client
import json
import os
import platform
import re
import resource
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

PROBE = None
# The real program instead of the probe: its own command layer and audit log behind the bridge.
PROGRAM = False
# Only keeps a broken bridge from hanging the test; nothing depends on how fast it answers.
WAIT_S = 60
STRANGER = 65534
# A second ordinary user to run the bridge as, besides root.
SECOND_USER = 4242
AS_ROOT = os.geteuid() == 0
# The system's Python for the stranger: the test's own may lie where that user cannot reach.
STRANGER_PYTHON = "/usr/bin/python3"
# How long a refused connection may take to be closed: far below the bridge's idle cut (10 s), which would
# close it too, after it had cost the bridge a place.
CLOSED_WITHIN_S = 5
# A stop or resume is answered in milliseconds. A connection the system dropped from a full queue is tried
# again a second later, and again two seconds after that: the bound lets those two retries pass, which a
# machine busy with other work may cost even the thread that does nothing but accept (the second is a speed
# target whose figures this test prints), and no more. On a machine so loaded that calls without any flood
# already stall now and then, the bound is that many times the slowest of them.
ANSWERED_WITHIN_S = 3.5
SLACK = 10
# How long each flood of hung-up requests lasts.
FLOOD_S = float(os.environ.get("TOLVAR_FLOOD_SECONDS", "5"))
# How often the owner releases the stop and reads app_info during a flood.
OWNER_EVERY_S = 0.5
# What a flood may add to the audit log beyond the owner's releases (each of which the stranger may follow
# with a stop of its own), and to the log: a few lines a second, not one per request.
MORE_ROWS_AT_MOST = 100
LOG_LINES_PER_S = 5
LOG_LINES_AT_MOST = 40


def as_stranger(nofile=None, uid=STRANGER):
    """A preexec_fn: the child runs as uid and gid 65534 (or `uid`) without extra groups; with `nofile` open
    files."""
    def drop():
        if nofile:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        os.setgroups([])
        os.setresgid(uid, uid, uid)
        os.setresuid(uid, uid, uid)
    return drop


def without_netlink():
    """A preexec_fn: socket(AF_NETLINK, …) fails with EAFNOSUPPORT in the child (a seccomp filter), as in a
    sandbox or on a kernel without socket diagnostics."""
    arch, socket_call = {"x86_64": (0xC000003E, 41), "aarch64": (0xC00000B7, 198)}[platform.machine()]
    allow, refuse = 0x7FFF0000, 0x00050000 | 97  # SECCOMP_RET_ALLOW, SECCOMP_RET_ERRNO | EAFNOSUPPORT
    load, equal, ret = 0x20, 0x15, 0x06  # BPF_LD|W|ABS, BPF_JMP|JEQ|K, BPF_RET|K
    program = [(load, 0, 0, 4), (equal, 0, 5, arch),       # seccomp_data.arch
               (load, 0, 0, 0), (equal, 0, 3, socket_call),  # .nr
               (load, 0, 0, 16), (equal, 0, 1, socket.AF_NETLINK),  # .args[0]
               (ret, 0, 0, refuse), (ret, 0, 0, allow)]
    code = b"".join(struct.pack("HBBI", *instruction) for instruction in program)

    class SockFprog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_char_p)]

    def install():
        libc = ctypes.CDLL(None, use_errno=True)
        filters = SockFprog(len(program), code)
        if libc.prctl(38, 1, 0, 0, 0) != 0 or libc.prctl(22, 2, ctypes.byref(filters), 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "seccomp")
    return install


class Probe:
    """bridge_probe, its log read as it comes."""

    def __init__(self, preexec_fn=None, owner=None):
        """`owner`: the uid the probe runs as, when not this process's; its calls are then made as that user."""
        self.owner = owner
        if owner is not None:
            preexec_fn = as_stranger(uid=owner)
        self.process = subprocess.Popen([PROBE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, preexec_fn=preexec_fn)
        info = json.loads(self.process.stdout.readline())
        self.origin, self.tokens = info["origin"], {"main": info["main"], "hud": info["hud"]}
        self.host = self.origin[len("http://"):]
        self.port = int(self.host.split(":")[1])
        self.lines = []
        self.reader = threading.Thread(target=lambda: self.lines.extend(self.process.stderr), daemon=True)
        self.reader.start()

    def log(self):
        return "".join(self.lines)

    def call(self, command, window="main", body=b"{}"):
        """(status, seconds) of a window's call as the page makes it: a connection of its own, timed from
        the connect. The reply is kept in `answer`."""
        if self.owner is not None:
            return self.call_as_owner(command, window, body)
        started = time.monotonic()
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT_S)
        try:
            connection.connect()
            self.connected = time.monotonic() - started
            connection.request("POST", f"/ipc/{command}", body=body, headers={
                "Host": self.host, "Origin": self.origin, "Authorization": f"Bearer {self.tokens[window]}",
                "Content-Type": "application/json"})
            response = connection.getresponse()
            self.answer = json.loads(response.read() or b"null")
        finally:
            connection.close()
        return response.status, time.monotonic() - started

    def call_as_owner(self, command, window, body):
        asked = {"port": self.port, "host": self.host, "origin": self.origin, "token": self.tokens[window],
                 "command": command, "body": body.decode()}
        started = time.monotonic()
        done = subprocess.run([STRANGER_PYTHON, "-c", CALL], input=json.dumps(asked), capture_output=True, text=True,
                              timeout=WAIT_S, preexec_fn=as_stranger(uid=self.owner))
        assert done.returncode == 0, done.stderr
        answered = json.loads(done.stdout)
        self.answer = answered["answer"]
        return answered["status"], time.monotonic() - started

    def owners(self):
        """What runs a child as the probe's owner: keyword arguments of subprocess.run."""
        return {} if self.owner is None else {"preexec_fn": as_stranger(uid=self.owner)}

    def state(self):
        """(whether the stop is latched, the settings), as the owner reads them."""
        self.call("app_info")
        latched = self.answer["estop_latched"]
        self.call("get_settings")
        return latched, self.answer

    @contextlib.contextmanager
    def stopped(self):
        """The bridge stopped (SIGSTOP) for the block: connections made meanwhile wait in the kernel's queue,
        and those whose sender hangs up are accepted with their sender gone, every time."""
        os.kill(self.process.pid, signal.SIGSTOP)
        try:
            yield
        finally:
            os.kill(self.process.pid, signal.SIGCONT)

    def wait_for_log(self, predicate):
        """Whether `predicate` holds for the log, waiting up to WAIT_S for it."""
        give_up = time.monotonic() + WAIT_S
        while not predicate(self.log()) and time.monotonic() < give_up:
            time.sleep(0.05)
        return predicate(self.log())

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=WAIT_S)
        self.reader.join(timeout=WAIT_S)
        self.process.stdout.close()
        self.process.stderr.close()


def address_parts(address):
    """(origin, token) of a page address "http://127.0.0.1:<port>/…#token=<token>"."""
    parsed = urllib.parse.urlsplit(address)
    return f"{parsed.scheme}://{parsed.netloc}", urllib.parse.parse_qs(parsed.fragment)["token"][0]


class Program(Probe):
    """tolvar-agent --headless with a data folder of its own, as `owner` when given; its log read as it comes."""

    def __init__(self, owner=None):
        self.owner = owner
        self.home = tempfile.mkdtemp(prefix="tolvar-other-user-")
        if owner is not None:
            os.chown(self.home, owner, owner)
        env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "data"),
                   TOLVAR_AGENT_FORCE_VAULT="")
        for name in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"):
            env.pop(name, None)
        self.process = subprocess.Popen([PROBE, "--headless"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=env,
                                        preexec_fn=None if owner is None else as_stranger(uid=owner))
        self.origin, token = address_parts(self.process.stdout.readline().strip())
        self.tokens = {"main": token}
        self.host = self.origin[len("http://"):]
        self.port = int(self.host.split(":")[1])
        self.lines = []
        self.reader = threading.Thread(target=lambda: self.lines.extend(self.process.stderr), daemon=True)
        self.reader.start()

    def audit_rows(self):
        path = os.path.join(self.home, "data", "com.ostrel.tolvaragent", "tolvar-agent.db")
        database = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=WAIT_S)
        try:
            return database.execute("SELECT count(*) FROM audit_log").fetchone()[0]
        finally:
            database.close()

    def close(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=WAIT_S)
        self.reader.join(timeout=WAIT_S)
        self.process.stdout.close()
        self.process.stderr.close()
        shutil.rmtree(self.home)
        assert self.process.returncode == 0, self.log()[-4000:]
        assert self.tokens["main"] not in self.log(), "a token reached the log"


# One connection per family, each sending a whole request for the page and reading what comes back until the
# bridge closes it; prints {"<family>": {"received": <bytes>, "closed": <bool>, "seconds": <s>}}.
KNOCK = r"""
import json, socket, sys, time
port, wait = int(sys.argv[1]), float(sys.argv[2])
request = f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
seen = {}
for name, family, address in (("ipv4", socket.AF_INET, "127.0.0.1"), ("ipv6", socket.AF_INET6, "::ffff:127.0.0.1")):
    received, closed, started = b"", False, time.monotonic()
    with socket.socket(family, socket.SOCK_STREAM) as connection:
        connection.settimeout(wait)
        try:
            # Refused as soon as it is accepted, the connection may be reset before connect returns.
            connection.connect((address, port))
            connection.sendall(request)
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    closed = True
                    break
                received += chunk
        except socket.timeout:
            pass
        except OSError:
            closed = True
    seen[name] = {"received": len(received), "closed": closed, "seconds": time.monotonic() - started,
                  "answer": received[:12].decode("latin-1")}
print(json.dumps(seen), flush=True)
"""

# A churning flood from one process: `count` connections in flight at once, IPv4 and IPv6 in turn, each
# sending a request for the page and reading whatever comes, let go after a twentieth of a second and
# replaced by a new one; every connection that ends is replaced at once. Prints "flooding" once all are
# under way, and at the end {"made": <connections>, "received": <bytes>}. Bounded in time; stops early
# when its standard input closes.
CHURN = r"""
import json, selectors, socket, sys, threading, time
port, count = int(sys.argv[1]), int(sys.argv[2])
request = f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
deadline = time.monotonic() + 240
stop = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
selector = selectors.DefaultSelector()
made, received, told = 0, 0, False
def open_one():
    global made
    made += 1
    family, address = ((socket.AF_INET, "127.0.0.1") if made % 2 else (socket.AF_INET6, "::ffff:127.0.0.1"))
    connection = socket.socket(family, socket.SOCK_STREAM)
    connection.setblocking(False)
    try:
        connection.connect((address, port))
    except BlockingIOError:
        pass
    except OSError:
        connection.close()
        return
    selector.register(connection, selectors.EVENT_WRITE, [time.monotonic() + 0.05, False])
def close(key):
    selector.unregister(key.fileobj)
    key.fileobj.close()
for _ in range(count):
    open_one()
while not stop.is_set() and time.monotonic() < deadline:
    if not told and made >= count:
        print("flooding", flush=True)
        told = True
    now = time.monotonic()
    for key, events in selector.select(timeout=0.01):
        state = key.data
        try:
            if not state[1]:
                key.fileobj.send(request)
                state[1] = True
                selector.modify(key.fileobj, selectors.EVENT_READ, state)
                continue
            chunk = key.fileobj.recv(65536)
            received += len(chunk)
            if chunk:
                continue
        except BlockingIOError:
            continue
        except OSError:
            pass
        close(key)
        open_one()
    for key in [key for key in selector.get_map().values() if key.data[0] < now]:
        close(key)
        open_one()
print(json.dumps({"made": made, "received": received}), flush=True)
"""


# Tries to listen on 127.0.0.1:<port> with SO_REUSEPORT, as a socket joining the bridge's would.
LISTEN = r"""
import errno, socket, sys
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
try:
    listener.bind(("127.0.0.1", int(sys.argv[1])))
    listener.listen()
    print("listening")
except OSError as error:
    print(f"refused: {errno.errorcode[error.errno]}")
"""

# One call as the page makes it, from the user this runs as; the call comes on standard input as JSON, and
# {"status": <status>, "answer": <the reply's JSON>} goes to standard output.
CALL = r"""
import http.client, json, sys
asked = json.loads(sys.stdin.read())
connection = http.client.HTTPConnection("127.0.0.1", asked["port"], timeout=60)
connection.request("POST", f"/ipc/{asked['command']}", body=asked["body"].encode(), headers={
    "Host": asked["host"], "Origin": asked["origin"], "Authorization": f"Bearer {asked['token']}",
    "Content-Type": "application/json"})
response = connection.getresponse()
print(json.dumps({"status": response.status, "answer": json.loads(response.read() or b"null")}))
"""

# Sends `count` whole requests of a command, each on a connection of its own that is closed (or shut down,
# then closed) right after, without reading anything. The token and the request's parts come on standard
# input as JSON: the request line (with "{host}" for the server's), and what follows the request on the same
# connection.
HANG_UP = r"""
import json, socket, sys
asked = json.loads(sys.stdin.read())
request = (f"{asked['line'].format(host=asked['host'])}\r\nHost: {asked['host']}\r\nOrigin: {asked['origin']}\r\n"
           f"Authorization: Bearer {asked['token']}\r\nContent-Type: application/json\r\n"
           f"Content-Length: {len(asked['body'])}\r\n\r\n{asked['body']}{asked['after']}").encode()
for _ in range(asked["count"]):
    connection = socket.create_connection(("127.0.0.1", asked["port"]))
    connection.sendall(request)
    if asked["shutdown"]:
        connection.shutdown(socket.SHUT_RDWR)
    connection.close()
"""


# Whole requests sent from `threads` threads for `seconds`, each on a connection of its own that is closed
# right after, without reading anything: the even threads send the emergency stop, the odd ones other
# commands in turn. The parts of the requests come as a JSON line on standard input. Prints "flooding" once
# every thread runs, and at the end {"sent": <requests>, "failed": <connections that failed>}; stops early
# when its standard input closes.
HANG_UP_FLOOD = r"""
import json, socket, sys, threading, time
asked = json.loads(sys.stdin.readline())
def request(command, body):
    return (f"POST /ipc/{command} HTTP/1.1\r\nHost: {asked['host']}\r\nOrigin: {asked['origin']}\r\n"
            f"Authorization: Bearer {asked['token']}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n{body}").encode()
stops = [request("emergency_stop", "{}")]
others = [request("app_info", "{}"), request("resume_after_estop", "{}"),
          request("save_settings", '{"settings":{"approvals":"bypass_all"}}')]
deadline = time.monotonic() + asked["seconds"]
stop = threading.Event()
sent, failed = [0] * asked["threads"], [0] * asked["threads"]
def flood(i):
    mine = stops if i % 2 == 0 else others
    n = 0
    while not stop.is_set() and time.monotonic() < deadline:
        try:
            connection = socket.create_connection(("127.0.0.1", asked["port"]))
            connection.sendall(mine[n % len(mine)])
            connection.close()
            sent[i] += 1
        except OSError:
            failed[i] += 1
        n += 1
threads = [threading.Thread(target=flood, args=(i,)) for i in range(asked["threads"])]
for thread in threads:
    thread.start()
print("flooding", flush=True)
threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
for thread in threads:
    thread.join()
print(json.dumps({"sent": sum(sent), "failed": sum(failed)}), flush=True)
"""

# The owner as the page acts: every `every` seconds it releases the stop and reads app_info, each call on a
# connection of its own, for `seconds`. The parts come as JSON on standard input; prints {"calls": [[<command>,
# <status or the failure's text>, <seconds>], …]}.
OWNER = r"""
import http.client, json, sys, time
asked = json.loads(sys.stdin.read())
def call(command):
    started = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", asked["port"], timeout=asked["wait"])
    try:
        connection.request("POST", f"/ipc/{command}", body=b"{}", headers={
            "Host": asked["host"], "Origin": asked["origin"], "Authorization": f"Bearer {asked['token']}",
            "Content-Type": "application/json"})
        response = connection.getresponse()
        response.read()
        outcome = response.status
    except Exception as error:
        outcome = f"{type(error).__name__}: {error}"
    finally:
        connection.close()
    return [command, outcome, time.monotonic() - started]
calls, until = [], time.monotonic() + asked["seconds"]
while time.monotonic() < until:
    next_round = time.monotonic() + asked["every"]
    calls.append(call("resume_after_estop"))
    calls.append(call("app_info"))
    time.sleep(max(0.0, next_round - time.monotonic()))
print(json.dumps({"calls": calls}))
"""


class AnotherUser(unittest.TestCase):
    def knock(self, probe, **user):
        done = subprocess.run([STRANGER_PYTHON if user else sys.executable, "-c", KNOCK, str(probe.port),
                               str(CLOSED_WITHIN_S)], capture_output=True, text=True, timeout=WAIT_S, **user)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def assert_shut_out(self, probe):
        """Another user's connections of both families are closed at once, without a byte; this user's are
        answered."""
        for family, seen in self.knock(probe).items():
            self.assertTrue(seen["answer"].startswith("HTTP/1.1 200"), (family, seen))
        if not AS_ROOT:
            return
        for family, seen in self.knock(probe, preexec_fn=as_stranger()).items():
            with self.subTest(family=family):
                self.assertEqual(seen["received"], 0, seen)
                self.assertTrue(seen["closed"], f"not closed within {CLOSED_WITHIN_S} s: {seen}")
        refused = lambda: "connection(s) from another user's sockets" in probe.log()
        give_up = time.monotonic() + WAIT_S
        while not refused() and time.monotonic() < give_up:
            time.sleep(0.1)
        self.assertTrue(refused(), probe.log())

    def test_another_users_connections_of_either_family_are_closed_unanswered(self):
        probe = Probe()
        try:
            self.assert_shut_out(probe)
            self.assertIn("the bridge finds the owners of connections through the kernel's socket lookup",
                          probe.log())
        finally:
            probe.close()
        if not AS_ROOT:
            self.skipTest("another user's connections need root to be made")

    def test_without_the_kernels_socket_lookup_the_socket_tables_keep_another_user_out(self):
        probe = Probe(preexec_fn=without_netlink())
        try:
            self.assert_shut_out(probe)
            self.assertIn("the bridge finds the owners of connections through the socket tables /proc/net/tcp and "
                          "/proc/net/tcp6 (the kernel's socket lookup is unavailable: ", probe.log())
        finally:
            probe.close()
        if not AS_ROOT:
            self.skipTest("another user's connections need root to be made")

    def test_another_user_cannot_listen_beside_the_bridge(self):
        """The bridge's listening sockets share their port (SO_REUSEPORT); another user's socket cannot join
        them, and so never receives a connection of the windows."""
        if not AS_ROOT:
            self.skipTest("another user's sockets need root to be made")
        probe = Probe()
        try:
            done = subprocess.run([STRANGER_PYTHON, "-c", LISTEN, str(probe.port)], capture_output=True, text=True,
                                  timeout=WAIT_S, preexec_fn=as_stranger())
            self.assertEqual(done.stdout.strip(), "refused: EADDRINUSE", done.stderr)
        finally:
            probe.close()

    def test_stops_and_resumes_are_answered_while_another_users_connections_churn(self):
        if not AS_ROOT:
            self.skipTest("another user's connections need root to be made")
        probe = Probe()
        try:
            # Without any flood first: what a call takes on this machine now.
            baseline = [probe.call(command)[1] for _ in range(20)
                        for command in ("emergency_stop", "resume_after_estop")]
            limit = max(ANSWERED_WITHIN_S, SLACK * max(baseline))
            for count in (40, 6000):
                with self.subTest(churning=count):
                    self.churn_and_call(probe, count, limit)
        finally:
            probe.close()

    def churn_and_call(self, probe, count, limit):
        flood = subprocess.Popen([STRANGER_PYTHON, "-c", CHURN, str(probe.port), str(count)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True, preexec_fn=as_stranger(nofile=count + 256))
        took = []
        try:
            self.assertEqual(flood.stdout.readline().strip(), "flooding")
            # A hundred stops and resumes, and for ten seconds at least: the flood has come up to speed.
            until = time.monotonic() + 10
            n = 0
            while n < 100 or time.monotonic() < until:
                n += 1
                time.sleep(0.01)
                for command, window in (("emergency_stop", "hud" if n % 2 else "main"), ("resume_after_estop", "main")):
                    status, seconds = probe.call(command, window)
                    self.assertEqual(status, 200, command)
                    took.append((round(seconds, 4), round(probe.connected, 4), command))
        finally:
            flood.stdin.close()
            result = flood.stdout.readline()
            flood.wait(timeout=WAIT_S)
            flood.stdout.close()
        churned = json.loads(result)
        self.assertEqual(churned["received"], 0, "another user's connection was answered")
        self.assertGreater(churned["made"], count)
        took.sort()
        slowest = f"slowest (whole call, connect, command): {took[-3:]}; {churned['made']} connections made"
        late = sum(1 for seconds, _, _ in took if seconds >= 1)
        print(f"{count} churning: {len(took)} calls: median {took[len(took) // 2][0]:.4f} s, slowest {took[-1][0]:.4f} s, "
              f"{late} of a second or more (bound {limit:.3f} s); {slowest}", file=sys.stderr)
        self.assertLess(took[-1][0], limit, slowest)

def refusals_logged(log, command=None):
    """How many requests of `command` (of any, when None) whose sender hung up the log counts as refused: a line
    a second, with the count of each command."""
    counted = 0
    for asked in re.findall(r"the bridge refused \d+ request\(s\) whose sender hung up before its owner could be "
                            r"named \(([^)]*)\)", log):
        for part in asked.split(", "):
            name, _, count = part.rpartition(" ")
            counted += int(count) if command in (None, name) else 0
    return counted


class HungUpSenders(unittest.TestCase):
    """Requests whose senders hang up before the bridge takes them: their owner cannot be named."""

    def hang_up(self, probe, command, body, shutdown, line=None, after="", **user):
        """`count` requests of `command` sent while the probe is stopped, each hung up at once; by this user, or
        as `user` (subprocess.run's preexec_fn) says. `line`: another request line; `after`: what follows the
        request on its connection."""
        asked = {"line": line or f"POST /ipc/{command} HTTP/1.1", "after": after, "body": body, "host": probe.host,
                 "origin": probe.origin, "port": probe.port, "token": probe.tokens["main"], "count": 20,
                 "shutdown": shutdown}
        with probe.stopped():
            done = subprocess.run([STRANGER_PYTHON if user else sys.executable, "-c", HANG_UP],
                                  input=json.dumps(asked), capture_output=True, text=True, timeout=WAIT_S, **user)
        self.assertEqual(done.returncode, 0, done.stderr)

    def another_user_gets_nothing(self, probe_user):
        probe = Probe(owner=probe_user)
        try:
            probe.call("save_settings", body=b'{"settings":{"approvals":"ask"}}')
            probe.call("emergency_stop")
            before = probe.state()
            self.assertEqual(before, (True, {"approvals": "ask"}))
            for command, body in (("resume_after_estop", "{}"),
                                  ("save_settings", '{"settings":{"approvals":"bypass_all"}}')):
                for shutdown in (False, True):
                    with self.subTest(command=command, shutdown=shutdown):
                        seen = refusals_logged(probe.log(), command)
                        self.hang_up(probe, command, body, shutdown, preexec_fn=as_stranger())
                        self.assertTrue(probe.wait_for_log(lambda log: refusals_logged(log, command) >= seen + 20),
                                        f"{refusals_logged(probe.log(), command) - seen} of 20 refusals logged")
                        self.assertEqual(probe.state(), before)
            # Dressed as the stop: a release behind it on the same connection, or a path the server may read
            # as another command's.
            resume = (f"POST /ipc/resume_after_estop HTTP/1.1\r\nHost: {probe.host}\r\nOrigin: {probe.origin}\r\n"
                      f"Authorization: Bearer {probe.tokens['main']}\r\nContent-Type: application/json\r\n"
                      f"Content-Length: 2\r\n\r\n{{}}")
            for line, after in (("POST /ipc/emergency_stop HTTP/1.1", resume),
                                ("POST /ipc/emergency_stop/../resume_after_estop HTTP/1.1", ""),
                                ("POST /ipc/../ipc/resume_after_estop HTTP/1.1", ""),
                                ("POST /ipc%2Fresume_after_estop HTTP/1.1", ""),
                                ("POST http://{host}/ipc/resume_after_estop HTTP/1.1", "")):
                with self.subTest(line=line, pipelined=bool(after)):
                    # Each of the twenty is either served as the stop (the probe counts the stops it handled)
                    # or refused (the log counts it): once all are one or the other, nothing else happened.
                    probe.call("app_info")
                    handled = probe.answer["stops"] + refusals_logged(probe.log())
                    self.hang_up(probe, "emergency_stop", "{}", False, line=line, after=after,
                                 preexec_fn=as_stranger())
                    give_up = time.monotonic() + WAIT_S
                    while time.monotonic() < give_up:
                        probe.call("app_info")
                        if probe.answer["stops"] + refusals_logged(probe.log()) >= handled + 20:
                            break
                        time.sleep(0.05)
                    self.assertEqual(probe.answer["stops"] + refusals_logged(probe.log()), handled + 20)
                    self.assertEqual(probe.state(), before)
            # The owner's own stop, sent the same way, takes effect every time.
            stops = 0
            for _ in range(20):
                probe.call("resume_after_estop")
                self.hang_up(probe, "emergency_stop", "{}", shutdown=False, **probe.owners())
                give_up = time.monotonic() + WAIT_S
                while not probe.state()[0] and time.monotonic() < give_up:
                    time.sleep(0.01)
                stops += probe.state()[0]
            self.assertEqual(stops, 20)
            self.assertNotIn(probe.tokens["main"], probe.log())
        finally:
            probe.close()

    def test_another_user_holding_the_token_gets_nothing_by_hanging_up(self):
        if not AS_ROOT:
            self.skipTest("another user's connections need root to be made")
        for probe_user in (None, SECOND_USER):
            with self.subTest(bridge_as="root" if probe_user is None else f"uid {probe_user}"):
                self.another_user_gets_nothing(probe_user)


class HungUpFlood(unittest.TestCase):
    """Another user holding the token floods the bridge with requests it hangs up on, stops and other commands,
    while the owner releases the stop every half second and reads app_info: the owner's calls are all
    answered, and what the flood writes is bounded."""

    def test_a_flood_of_hung_up_requests_costs_the_owner_no_answer(self):
        if not AS_ROOT:
            self.skipTest("another user's connections need root to be made")
        for owner in (None, SECOND_USER):
            for threads in (2, 8):
                with self.subTest(bridge_as="root" if owner is None else f"uid {owner}", threads=threads):
                    bridge = Program(owner) if PROGRAM else Probe(owner=owner)
                    try:
                        self.flood_while_the_owner_works(bridge, threads)
                    finally:
                        bridge.close()

    def flood_while_the_owner_works(self, bridge, threads):
        self.assertEqual(bridge.call("emergency_stop")[0], 200)
        bridge.call("get_settings")
        settings = bridge.answer
        rows = bridge.audit_rows() if PROGRAM else 0
        lines, size = len(bridge.log().splitlines()), len(bridge.log())
        parts = {"port": bridge.port, "host": bridge.host, "origin": bridge.origin, "token": bridge.tokens["main"]}
        flood = subprocess.Popen([STRANGER_PYTHON, "-c", HANG_UP_FLOOD], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True, preexec_fn=as_stranger())
        try:
            flood.stdin.write(json.dumps(dict(parts, threads=threads, seconds=FLOOD_S + WAIT_S)) + "\n")
            flood.stdin.flush()
            self.assertEqual(flood.stdout.readline().strip(), "flooding")
            owner = subprocess.run([STRANGER_PYTHON if bridge.owner is not None else sys.executable, "-c", OWNER],
                                   input=json.dumps(dict(parts, seconds=FLOOD_S, every=OWNER_EVERY_S, wait=WAIT_S / 2)),
                                   capture_output=True, text=True, timeout=FLOOD_S + WAIT_S * 4, **bridge.owners())
            self.assertEqual(owner.returncode, 0, owner.stderr)
        finally:
            flood.stdin.close()
            flooded = json.loads(flood.stdout.readline())
            flood.wait(timeout=WAIT_S)
            flood.stdout.close()
        calls = json.loads(owner.stdout)["calls"]
        # The last refusals are counted in the log a second later.
        time.sleep(1.5)
        unanswered = [call for call in calls if call[1] != 200]
        releases = sum(1 for command, status, _ in calls if command == "resume_after_estop" and status == 200)
        more_rows = bridge.audit_rows() - rows if PROGRAM else 0
        more_lines = len(bridge.log().splitlines()) - lines
        took = sorted(seconds for _, _, seconds in calls)
        print(f"{threads} threads, bridge as {bridge.owner or 'root'}, {FLOOD_S:g} s: {flooded['sent']} hung-up requests "
              f"({flooded['failed']} connections failed); the owner's calls: {len(calls) - len(unanswered)} of "
              f"{len(calls)} answered, median {took[len(took) // 2]:.4f} s, slowest {took[-1]:.4f} s, {releases} "
              f"releases; audit log +{more_rows} rows; log +{more_lines} lines ({len(bridge.log()) - size} bytes)",
              file=sys.stderr)
        self.assertEqual(unanswered, [])
        self.assertGreater(flooded["sent"], 0)
        self.assertLessEqual(more_rows, releases + MORE_ROWS_AT_MOST)
        self.assertLessEqual(more_lines, LOG_LINES_PER_S * FLOOD_S + LOG_LINES_AT_MOST, bridge.log()[-4000:])
        bridge.call("get_settings")
        self.assertEqual(bridge.answer, settings, "a hung-up request changed the settings")
        self.assertNotIn(bridge.tokens["main"], bridge.log())


if __name__ == "__main__":
    if sys.argv[1] == "--program":
        sys.argv.pop(1)
        PROGRAM = True
    PROBE = sys.argv.pop(1)
    # Against the program only the floods of hung-up requests run: they count its audit rows.
    unittest.main(defaultTest="HungUpFlood" if PROGRAM else None)
