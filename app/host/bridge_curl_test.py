#!/usr/bin/env python3
"""Drives the bridge with curl and raw sockets, as a browser page or any other local program could: every
request that is not a window's own is refused before its body is read, events and channel messages reach
only their window, in order, and connections left open cannot stop the bridge; a page's stop takes effect
though the page closes as it goes out, and pages whose browser is stopped make room for a new page. Against
the program also: it takes its whole open-file limit, and no other process of the user reads its memory.

Each class below is a part with a bridge of its own, run as a CTest test of its own (app/host and app/main
name them), so that no one test holds the whole suite under one time-out.

Usage: bridge_curl_test.py <bridge_probe> [Requests|Flood|Pages ...]
       bridge_curl_test.py --program <tolvar-agent> [...]   (the same requests against the real program)
"""

import http.client
import json
import os
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

PROBE = None
# The real program instead of the probe: its own limits, its own command layer behind the bridge.
PROGRAM = False
BODY_LIMIT = 2048
SEND_MESSAGE_LIMIT = 16384
CURL_LIMIT_S = "30"
# Only keeps a broken bridge from hanging the test; nothing depends on how fast it answers.
WAIT_S = 60
# The program starts with this soft open-file limit, below its hard one.
LOW_SOFT_LIMIT = 256
# Without CAP_SYS_PTRACE a root process is what another process of the same user is to the program: a
# peer whose access to it the program's dumpable flag decides. Both the program and the test's reader
# run without it, so the kernel's capability-subset rule does not decide first.
AS_A_PEER = (["setpriv", "--bounding-set=-sys_ptrace", "--inh-caps=-sys_ptrace"]
             if os.geteuid() == 0 and shutil.which("setpriv") else [])


def address_parts(address):
    """(origin, token) of a page address "http://127.0.0.1:<port>/…#token=<token>"."""
    parsed = urllib.parse.urlsplit(address)
    fragment = urllib.parse.parse_qs(parsed.fragment)
    return f"{parsed.scheme}://{parsed.netloc}", fragment["token"][0]


def low_soft_open_file_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(LOW_SOFT_LIMIT, hard), hard))


class Probe:
    def __init__(self):
        if PROGRAM:
            self.start_program()
        else:
            self.process = subprocess.Popen(
                [PROBE, "--body-limit", str(BODY_LIMIT), "--send-message-limit", str(SEND_MESSAGE_LIMIT)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            info = json.loads(self.process.stdout.readline())
            self.origin = info["origin"]
            self.tokens = {"main": info["main"], "hud": info["hud"]}
        self.host = self.origin[len("http://"):]
        self.port = int(self.host.split(":")[1])
        # The log, read as it comes so the tests can look into it.
        self.lines = []
        self.log_ended = False
        self.logged = threading.Condition()
        self.reader = threading.Thread(target=self.read_log, daemon=True)
        self.reader.start()

    def start_program(self):
        self.home = tempfile.mkdtemp(prefix="tolvar-curl-")
        env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "data"),
                   TOLVAR_AGENT_FORCE_VAULT="")
        self.process = subprocess.Popen(AS_A_PEER + [PROBE, "--headless", "--hud-address"],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, env=env, preexec_fn=low_soft_open_file_limit)
        self.origin, main = address_parts(self.process.stdout.readline().strip())
        _, hud = address_parts(self.process.stdout.readline().strip())
        self.tokens = {"main": main, "hud": hud}

    def read_log(self):
        for line in self.process.stderr:
            with self.logged:
                self.lines.append(line)
                self.logged.notify_all()
        with self.logged:
            self.log_ended = True
            self.logged.notify_all()

    def log(self):
        with self.logged:
            return "".join(self.lines)

    def wait_for_log(self, text):
        """Whether `text` is in the log, waiting for it while the process may still write it."""
        with self.logged:
            self.logged.wait_for(lambda: text in "".join(self.lines) or self.log_ended, timeout=WAIT_S)
            return text in "".join(self.lines)

    def close(self):
        if PROGRAM:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=WAIT_S)
            self.reader.join(timeout=WAIT_S)
            errors = self.log()
            shutil.rmtree(self.home)
            assert self.process.returncode == 0, errors
            for token in self.tokens.values():
                assert token not in errors, "a token reached the log"
            return
        self.process.stdin.close()
        self.process.wait(timeout=WAIT_S)
        self.reader.join(timeout=WAIT_S)
        self.process.stdout.close()


def curl(args, body=None):
    """Runs curl; returns (status, headers as a list of lower-case names with values, body)."""
    with tempfile.NamedTemporaryFile() as head:
        command = ["curl", "-sS", "--max-time", CURL_LIMIT_S, "-D", head.name, "-o", "-"] + args
        if body is not None:
            command += ["--data-binary", "@-"]
        done = subprocess.run(command, input=body.encode() if body is not None else None,
                              capture_output=True, check=True)
        with open(head.name, encoding="latin-1", newline="") as dumped:
            lines = dumped.read().split("\r\n")
    status = int(lines[0].split()[1])
    headers = []
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers.append((name.strip().lower(), value.strip()))
    return status, headers, done.stdout


def header(headers, name):
    return next((value for key, value in headers if key == name), None)


def segments_sent_again(connection):
    """How many segments the system had to send again on a TCP socket (tcpi_total_retrans of TCP_INFO). On
    loopback nothing is lost on the way: a connection attempt or a request is sent again only when the
    listening side's queue was full and dropped it, which costs the sender a second or more."""
    info = connection.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)
    return struct.unpack("8B24I", info)[8 + 23]


def memory_kib(pid, field):
    """A figure of /proc/<pid>/status in KiB: VmRSS now, VmHWM the most the process ever had."""
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(rf"^{field}:\s+(\d+) kB", status.read(), re.M).group(1))


def read_answer(connection):
    """Everything the peer sends until it closes the connection; what arrived before a reset counts."""
    received = b""
    while True:
        try:
            chunk = connection.recv(65536)
        except ConnectionResetError:
            return received
        if not chunk:
            return received
        received += chunk


# Reads 16 bytes of a process's memory at an address; prints what became of it.
READ_MEMORY = """
import sys
try:
    with open(f"/proc/{sys.argv[1]}/mem", "rb", buffering=0) as memory:
        memory.seek(int(sys.argv[2], 16))
        memory.read(16)
    print("read")
except OSError as error:
    print("refused:", type(error).__name__)
"""


# A churning flood of short-lived connections without a token, from several threads of one process: each
# connection either closes at once, sends half its headers and goes, asks for a command without a token
# and reads the refusal, or asks for the script bundle without Brotli and reads it; or, given "hold" for
# the bundle, connections that send half their headers and are held a while, many at a time. Bounded in
# count and time; stops early when its standard input closes.
FLOOD = r"""
import socket, sys, threading, time
port, threads, bundle = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
host = f"127.0.0.1:{port}"
deadline = time.monotonic() + 240
stop = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
requests = [
    None,
    f"POST /ipc/emergency_stop HTTP/1.1\r\nHost: ".encode(),
    f"POST /ipc/emergency_stop HTTP/1.1\r\nHost: {host}\r\nOrigin: http://{host}\r\n"
    f"Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{{}}".encode(),
    f"GET {bundle} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode(),
]
def hold(first):
    # Sixty-four connections at a time with half their headers, held a tenth of a second, then let go.
    for _ in range(2000):
        if stop.is_set() or time.monotonic() > deadline:
            return
        held = []
        for _ in range(64):
            try:
                connection = socket.create_connection(("127.0.0.1", port), timeout=5)
                connection.sendall(f"POST /ipc/emergency_stop HTTP/1.1\r\nHost: ".encode())
                held.append(connection)
            except OSError:
                pass
        time.sleep(0.1)
        for connection in held:
            connection.close()
def churn(first):
    if bundle == "hold":
        return hold(first)
    for n in range(first, first + 50000):
        if stop.is_set() or time.monotonic() > deadline:
            return
        request = requests[n % len(requests)]
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as connection:
                if request is None:
                    continue
                connection.sendall(request)
                if request.endswith(b"Host: "):
                    continue
                while connection.recv(65536):
                    pass
        except OSError:
            pass
workers = [threading.Thread(target=churn, args=(i,)) for i in range(threads)]
for worker in workers:
    worker.start()
print("flooding", flush=True)
for worker in workers:
    worker.join()
"""


class BridgeCase(unittest.TestCase):
    """A bridge of the class's own, started once for its tests; the requests of a window's page."""

    @classmethod
    def setUpClass(cls):
        cls.probe = Probe()

    @classmethod
    def tearDownClass(cls):
        cls.probe.close()

    def ipc_args(self, command, window="main", token=None, host=None, origin=None, content_type="application/json",
                 method="POST", extra=(), probe=None):
        """curl arguments for a call of `command` (to the class's probe unless another is given); None leaves
        a header out, as a tool other than a browser might."""
        p = probe or self.probe
        args = ["-X", method, f"{p.origin}/ipc/{command}"]
        args += ["-H", f"Host: {host if host is not None else p.host}"]
        if origin is not False:
            args += ["-H", f"Origin: {origin if origin is not None else p.origin}"]
        if token is not False:
            args += ["-H", f"Authorization: Bearer {token if token is not None else p.tokens[window]}"]
        if content_type is not None:
            args += ["-H", f"Content-Type: {content_type}"]
        else:
            args += ["-H", "Content-Type:"]
        return args + list(extra)

    def latched(self):
        status, _, body = curl(self.ipc_args("app_info"), "{}")
        self.assertEqual(status, 200)
        return json.loads(body)["estop_latched"]

    def raw_request(self, command, headers=(), body="{}"):
        p = self.probe
        lines = [f"POST /ipc/{command} HTTP/1.1", f"Host: {p.host}", f"Origin: {p.origin}",
                 f"Authorization: Bearer {p.tokens['main']}", "Content-Type: application/json",
                 f"Content-Length: {len(body)}", *headers]
        return ("\r\n".join(lines) + "\r\n\r\n" + body).encode()

    def open_stream(self, window):
        """Starts curl on an event stream of a page of the window; returns the process, a function that waits
        for frames, and the stream's name, which the page's commands carry in X-Event-Stream. The stream
        lasts until the test ends curl (a stream cut at a fixed time would race a slow test)."""
        args = ["curl", "-sS", "-N", "-D", "-"] + self.ipc_args("events", window=window)[2:] + [
            "-X", "POST", "--data-binary", "{}", f"{self.probe.origin}/ipc/events"]
        process = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        frames = []
        ended = []
        arrived = threading.Condition()
        # The response's head comes first on curl's output (-D -): its X-Event-Stream names the stream.
        name = None
        for line in process.stdout:
            line = line.rstrip("\r\n")
            if line == "":
                break
            if line.lower().startswith("x-event-stream:"):
                name = line.split(":", 1)[1].strip()
        self.assertIsNotNone(name, "the stream has a name")

        def read():
            try:
                read_frames()
            finally:
                with arrived:
                    ended.append(True)
                    arrived.notify_all()

        def read_frames():
            event, data = None, []
            for line in process.stdout:
                line = line.rstrip("\n")
                if line == "":
                    with arrived:
                        if event is not None:
                            frames.append((event, json.loads("\n".join(data))))
                        elif data == [":"]:
                            frames.append((":", None))
                        arrived.notify_all()
                    event, data = None, []
                elif line.startswith(":"):
                    data = [":"]
                elif line.startswith("event: "):
                    event = line[len("event: "):]
                elif line.startswith("data: "):
                    data.append(line[len("data: "):])

        reader = threading.Thread(target=read, daemon=True)
        reader.start()

        def wait_for(predicate):
            """The frames so far, once `predicate` holds for them, the stream has ended, or WAIT_S passed."""
            with arrived:
                arrived.wait_for(lambda: predicate(frames) or ended, timeout=WAIT_S)
                return list(frames)

        # The stream is open once its first comment arrived; commands sent later have their events on it.
        wait_for(lambda f: len(f) >= 1)
        return process, wait_for, name


class Requests(BridgeCase):
    """What a request may do: every call that is not a window's own and every head that could be read two ways is
    refused before its body is read, files come with their policy, and the program's own process."""

    def test_every_call_that_is_not_a_windows_own_is_refused(self):
        p = self.probe
        wrong = "0" * 64 if p.tokens["main"] != "0" * 64 else "1" * 64
        cases = [
            ("no token", self.ipc_args("app_info", token=False), "{}", 401,
             "request refused: missing or unknown token"),
            ("a wrong token", self.ipc_args("app_info", token=wrong), "{}", 401,
             "request refused: missing or unknown token"),
            ("the token in the query string", self.ipc_args(f"app_info?token={p.tokens['main']}", token=False), "{}",
             401, "request refused: missing or unknown token"),
            ("another host name", self.ipc_args("app_info", host="localhost:" + p.host.split(":")[1]), "{}", 403,
             "request refused: unexpected Host"),
            ("a rebound name", self.ipc_args("app_info", host="evil.example"), "{}", 403,
             "request refused: unexpected Host"),
            ("no origin", self.ipc_args("app_info", origin=False), "{}", 403, "request refused: unexpected Origin"),
            ("another origin", self.ipc_args("app_info", origin="http://evil.example"), "{}", 403,
             "request refused: unexpected Origin"),
            ("a CORS preflight",
             self.ipc_args("app_info", method="OPTIONS",
                           extra=["-H", "Access-Control-Request-Method: POST",
                                  "-H", "Access-Control-Request-Headers: authorization, content-type"]),
             None, 405, "request refused: method not allowed"),
            ("a GET of a command", self.ipc_args("app_info", method="GET"), None, 405,
             "request refused: method not allowed"),
            ("a form post", self.ipc_args("app_info", content_type="application/x-www-form-urlencoded"), "{}", 415,
             "request refused: Content-Type must be application/json"),
            ("plain text", self.ipc_args("app_info", content_type="text/plain"), "{}", 415,
             "request refused: Content-Type must be application/json"),
            ("no content type", self.ipc_args("app_info", content_type=None), "{}", 415,
             "request refused: Content-Type must be application/json"),
            ("a body over the limit", self.ipc_args("app_info"), json.dumps({"pad": "x" * BODY_LIMIT}), 413,
             f"request refused: the body exceeds {BODY_LIMIT} bytes"),
            ("a send_message body over its limit", self.ipc_args("send_message"),
             json.dumps({"pad": "x" * SEND_MESSAGE_LIMIT}), 413,
             f"request refused: the body exceeds {SEND_MESSAGE_LIMIT} bytes"),
            ("a body of unknown size", self.ipc_args("app_info", extra=["-H", "Transfer-Encoding: chunked"]), "{}",
             411, "request refused: the body needs a Content-Length"),
            ("the HUD saving settings", self.ipc_args("save_settings", window="hud"), '{"settings":{}}', 403,
             "Command save_settings not allowed by ACL"),
            ("the HUD starting a run", self.ipc_args("send_message", window="hud"), '{"onEvent":"__CHANNEL__:1"}',
             403, "Command send_message not allowed by ACL"),
            ("a name that is no command", self.ipc_args("exit"), "{}", 403, "Command exit not allowed by ACL"),
            ("a page emitting an event", self.ipc_args("emit"), '{"event":"estop","payload":{"latched":true}}', 403,
             "Command emit not allowed by ACL"),
        ]
        for name, args, body, status, text in cases:
            with self.subTest(name):
                got_status, headers, got_body = curl(args, body)
                self.assertEqual(got_status, status)
                self.assertEqual(json.loads(got_body), text)
                self.assertFalse([h for h, _ in headers if h.startswith("access-control-")], "no CORS header")

    def test_a_head_that_could_be_read_two_ways_is_refused_and_does_nothing(self):
        """A Host, Origin or Authorization that comes twice, or a target whose absolute form names another host,
        a line that another reader could read otherwise than libsoup, a header the request is judged by that
        comes twice, or a length that could be read otherwise: 400, and the stop each asks for is not engaged.
        libsoup hands on the last of two headers, so the right one comes last; it drops a line with a blank
        before its colon, makes a space of a CR alone, reads "+2" as 2 and passes over "identity". A body
        whose end libsoup could not find (a Transfer-Encoding it does not know, a length it cannot read) is
        refused before libsoup reads the head, with the status libsoup would give it, 501 or 400, and does
        nothing either. A target of the absolute form that names the server is served."""
        p = self.probe
        right = [("Host", p.host), ("Origin", p.origin), ("Authorization", f"Bearer {p.tokens['main']}")]
        wrong = {"Host": "evil.example", "Origin": "http://evil.example", "Authorization": "Bearer " + "0" * 64}
        stop = "/ipc/emergency_stop"

        def twice(name, first):
            return [(n, v) for n, v in right if n != name] + [(name, first), next(h for h in right if h[0] == name)]

        def lines(headers, *more):
            """Each line of the head after the request line: `headers`, then `more` (the length's by default)."""
            return [f"{n}: {v}" for n, v in headers] + ["Content-Type: application/json", *(more or [length])]

        length = "Content-Length: 2"
        cases = [
            ("two Hosts, another first", stop, lines(twice("Host", wrong["Host"])), "Host comes more than once"),
            ("two Hosts, another last", stop, lines(right + [("Host", wrong["Host"])]), "Host comes more than once"),
            ("two Hosts, both right", stop, lines(twice("Host", p.host)), "Host comes more than once"),
            ("two Origins", stop, lines(twice("Origin", wrong["Origin"])), "Origin comes more than once"),
            ("two tokens", stop, lines(twice("Authorization", wrong["Authorization"])),
             "Authorization comes more than once"),
            ("two tokens in other letters", stop, lines(right + [("authorization", wrong["Authorization"])]),
             "Authorization comes more than once"),
            ("an absolute target naming another host", f"http://evil.example{stop}", lines(right),
             "the target names another host"),
            ("an absolute target naming another port", f"http://127.0.0.1:1{stop}", lines(right),
             "the target names another host"),
            ("Host with a blank before its colon", stop, ["Host : evil.example", *lines(right)],
             "a header line is not well formed"),
            ("Authorization with a blank before its colon", stop,
             lines(right, "Authorization : Bearer " + "0" * 64, length), "a header line is not well formed"),
            ("Origin with a tab before its colon", stop, ["Origin\t: http://evil.example", *lines(right)],
             "a header line is not well formed"),
            ("Content-Length with a blank before its colon", stop, lines(right, "Content-Length : 20", length),
             "a header line is not well formed"),
            ("two lengths, the shorter first", stop, lines(right, length, "Content-Length: 20"),
             "Content-Length comes more than once"),
            ("a length with a sign", stop, lines(right, "Content-Length: +2"), "Content-Length is not a number"),
            ("identity beside a length", stop, lines(right, "Transfer-Encoding: identity", length),
             "Transfer-Encoding comes beside Content-Length"),
            ("a CR alone hiding a second Host", stop, ["X-Note: a\rHost: evil.example", *lines(right)],
             "a header line is not well formed"),
            ("two Content-Types", stop, lines(right, "Content-Type: text/plain", length),
             "Content-Type comes more than once"),
            ("two reply channels", stop, lines(right, "X-Reply-Channel: 2", "X-Reply-Channel: 1", length),
             "X-Reply-Channel comes more than once"),
            ("two event streams", stop, lines(right, "X-Event-Stream: a", "X-Event-Stream: b", length),
             "X-Event-Stream comes more than once"),
        ]
        self.assertEqual(curl(self.ipc_args("resume_after_estop"), "{}")[0], 200)
        for name, target, head_lines, text in cases:
            with self.subTest(name):
                lines_sent = [f"POST {target} HTTP/1.1", *head_lines]
                with socket.create_connection(("127.0.0.1", p.port), timeout=WAIT_S) as connection:
                    connection.sendall(("\r\n".join(lines_sent) + "\r\n\r\n{}").encode())
                    answer = read_answer(connection)
                head, _, body = answer.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 400 "), answer[:200])
                self.assertEqual(json.loads(body), f"request refused: {text}")
                self.assertFalse(self.latched(), "the refused stop was engaged")
        encoding = "request refused: the body's Transfer-Encoding is not one the bridge reads"
        not_a_number = "request refused: Content-Length is not a number"
        unreadable = [
            ("gzip", ["Transfer-Encoding: gzip"], 501, encoding),
            ("gzip, chunked", ["Transfer-Encoding: gzip, chunked"], 501, encoding),
            ("chunked, identity", ["Transfer-Encoding: chunked, identity"], 501, encoding),
            ("a length, then gzip", [length, "Transfer-Encoding: gzip"], 501, encoding),
            ("a length of letters", ["Content-Length: abc"], 400, not_a_number),
            ("a length in hexadecimal", ["Content-Length: 0x2"], 400, not_a_number),
            ("letters beside identity", ["Transfer-Encoding: identity", "Content-Length: abc"], 501, encoding),
        ]
        for name, framing, status, text in unreadable:
            with self.subTest(name):
                lines_sent = [f"POST {stop} HTTP/1.1", *lines(right, *framing)]
                with socket.create_connection(("127.0.0.1", p.port), timeout=WAIT_S) as connection:
                    connection.sendall(("\r\n".join(lines_sent) + "\r\n\r\n2\r\n{}\r\n0\r\n\r\n").encode())
                    answer = read_answer(connection)
                head, _, body = answer.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(f"HTTP/1.1 {status} ".encode()), answer[:200])
                self.assertIn(b"\r\nConnection: close", head)
                self.assertEqual(json.loads(body), text)
                self.assertFalse(self.latched(), "the refused stop was engaged")
        with socket.create_connection(("127.0.0.1", p.port), timeout=WAIT_S) as connection:
            lines_sent = [f"POST http://{p.host}{stop} HTTP/1.1", *lines(right)]
            connection.sendall(("\r\n".join(lines_sent) + "\r\n\r\n{}").encode())
            self.assertTrue(read_answer(connection).startswith(b"HTTP/1.1 200 "))
        self.assertTrue(self.latched())
        self.assertEqual(curl(self.ipc_args("resume_after_estop"), "{}")[0], 200)

    def test_the_pages_come_with_their_policy_and_decode_with_curl(self):
        p = self.probe
        status, headers, body = curl([f"{p.origin}/"])
        self.assertEqual(status, 200)
        self.assertIn(b'<div id="root">', body)
        sources = "'sha256-[A-Za-z0-9+/]{43}='" if PROGRAM else "'sha256-probe'"
        self.assertRegex(header(headers, "content-security-policy"),
                         f"^default-src 'self'; script-src 'self' {sources}; style-src 'self' 'unsafe-inline'; "
                         "img-src 'self' data: blob:; connect-src 'self'; frame-ancestors 'none'$")
        script = urllib.parse.urljoin(p.origin + "/", re.search(rb'<script[^>]* src="([^"]+)"', body).group(1).decode())
        # curl decodes the stored Brotli stream itself when it asks for it, and gets the decoded file
        # when it does not.
        _, headers_br, compressed = curl(["--compressed", script])
        self.assertEqual(header(headers_br, "content-encoding"), "br")
        _, headers_plain, plain = curl([script])
        self.assertIsNone(header(headers_plain, "content-encoding"))
        self.assertEqual(compressed, plain)
        self.assertIn(b"tolvar" if not PROGRAM else b"__CHANNEL__:", plain)
        status, _, _ = curl(["-H", "Host: evil.example", f"{p.origin}/"])
        self.assertEqual(status, 403)
        # A page's address, a file or a reply: none may be kept by a disk cache.
        for got in (headers, headers_br, headers_plain, curl([f"{p.origin}/assets/none.js"])[1]):
            self.assertEqual(header(got, "cache-control"), "no-store")

    def test_a_refused_body_is_not_read_and_costs_no_memory(self):
        p = self.probe
        pid = p.process.pid
        peak_before = memory_kib(pid, "VmHWM")
        declared, sent_at_most = 2 << 30, 512 << 20
        cases = [
            ("no token", "POST /ipc/get_settings", f"Origin: {p.origin}\r\nContent-Type: application/json\r\n", 401),
            # What a page on another loopback port gets through with fetch(…, {mode: "no-cors"}) and a Blob.
            ("a no-cors fetch of another page", "POST /ipc/app_info",
             "Origin: http://127.0.0.1:1\r\nContent-Type: text/plain;charset=UTF-8\r\n", 403),
            ("a file asked for with a body", "GET /", "", 413),
        ]
        for name, request, extra, status in cases:
            with self.subTest(name):
                connection = socket.create_connection(("127.0.0.1", p.port), timeout=WAIT_S)
                with connection:
                    connection.sendall(f"{request} HTTP/1.1\r\nHost: {p.host}\r\n{extra}"
                                       f"Content-Length: {declared}\r\n\r\n".encode())
                    # The body follows at once, as a browser sends it, without waiting for an answer.
                    sent = [0]

                    def send_body():
                        chunk = b"x" * (1 << 20)
                        try:
                            while sent[0] < sent_at_most:
                                connection.sendall(chunk)
                                sent[0] += len(chunk)
                        except OSError:
                            pass

                    sender = threading.Thread(target=send_body)
                    sender.start()
                    answer = read_answer(connection)
                    sender.join()
                head = answer.split(b"\r\n\r\n")[0].decode("latin-1").lower()
                self.assertTrue(head.startswith(f"http/1.1 {status} "), answer[:200])
                self.assertIn("\r\nconnection: close", head)
                self.assertLess(sent[0], sent_at_most, "the whole body was taken in")
        grown_mib = (memory_kib(pid, "VmHWM") - peak_before) / 1024
        self.assertLess(grown_mib, 64, "refused bodies reached memory")

    def test_the_program_takes_its_whole_open_file_limit(self):
        if not PROGRAM:
            self.skipTest("the program's start")
        with open(f"/proc/{self.probe.process.pid}/limits") as limits:
            soft, hard = re.search(r"^Max open files\s+(\d+)\s+(\d+)", limits.read(), re.M).groups()
        self.assertEqual(soft, hard)
        self.assertNotEqual(int(soft), LOW_SOFT_LIMIT)

    def test_another_process_of_the_user_cannot_read_the_programs_memory(self):
        if not PROGRAM:
            self.skipTest("the program's own process")
        pid = self.probe.process.pid
        with open(f"/proc/{pid}/maps") as maps:
            address = next(line.split("-")[0] for line in maps if line.split()[1].startswith("r"))
        # A shell command the user approved is such a process: it would find the windows' tokens and the
        # API keys there.
        reader = subprocess.run(AS_A_PEER + [sys.executable, "-c", READ_MEMORY, str(pid), address],
                                capture_output=True, text=True, timeout=WAIT_S)
        self.assertEqual(reader.stdout.strip(), "refused: PermissionError", reader.stderr)


class Flood(BridgeCase):
    """A churning flood of connections without a token, and as root another user's, while the windows' emergency
    stops go through."""

    def test_a_churning_flood_of_tokenless_connections_does_not_hold_up_the_emergency_stop(self):
        p = self.probe
        _, _, page = curl(["-H", f"Host: {p.host}", f"{p.origin}/"])
        bundle = re.search(r'src="(/assets/[^"]+)"', page.decode())
        # This user's churn; where the test may connect as another user (as root), that user's churn too, and
        # their connections held open for a while in numbers that fill every place the bridge has (the
        # system's Python: the test's own may lie where that user cannot reach).
        bundle = bundle.group(1) if bundle else "/"
        floods = [(sys.executable, bundle, {})] * 2
        if os.geteuid() == 0 and os.path.exists("/usr/bin/python3"):
            stranger = {"user": 65534, "group": 65534, "extra_groups": []}
            floods += [("/usr/bin/python3", bundle, stranger), ("/usr/bin/python3", "hold", stranger)]
        floods = [subprocess.Popen([python, "-c", FLOOD, str(p.port), "3", what], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True, **user) for python, what, user in floods]
        took = []
        try:
            for flood in floods:
                self.assertEqual(flood.stdout.readline().strip(), "flooding")

            def call(command, window):
                # A window's call as the page makes it: a connection of its own. What it cost the system is
                # noted, and how long it took, for the record.
                started = time.monotonic()
                connection = http.client.HTTPConnection("127.0.0.1", p.port, timeout=WAIT_S)
                try:
                    connection.connect()
                    connected = time.monotonic() - started
                    # Kept: the connection lets go of its socket once the answer has come.
                    sock = connection.sock
                    connection.request("POST", f"/ipc/{command}", body=b"{}", headers={
                        "Host": p.host, "Origin": p.origin, "Authorization": f"Bearer {p.tokens[window]}",
                        "Content-Type": "application/json"})
                    response = connection.getresponse()
                    # The request has arrived; the socket is closed once the body is read.
                    sent_again = segments_sent_again(sock)
                    body = response.read()
                finally:
                    connection.close()
                took.append((time.monotonic() - started, connected, command, sent_again))
                return response.status, body

            for n in range(200):
                with self.subTest(n=n):
                    self.assertEqual(call("emergency_stop", "hud" if n % 2 else "main")[0], 200)
                    self.assertEqual(call("resume_after_estop", "main")[0], 200)
        finally:
            for flood in floods:
                flood.stdin.close()
            for flood in floods:
                flood.wait(timeout=WAIT_S)
                flood.stdout.close()
        # Every call went through at the first attempt: the bridge took each connection off the system's
        # queue in time, so none was dropped and sent again a second later. How long the calls took is
        # no measure here (on a loaded machine a call may wait a second for the processor); it is only
        # reported.
        took.sort()
        self.assertEqual([t for t in took if t[3]], [], f"median {took[len(took) // 2][0]:.3f} s; slowest (whole "
                         f"call, connect, command, segments sent again): {took[-5:]}")


class Pages(BridgeCase):
    """Pages and their connections: connections left open, the order of events and channels, a page's stop
    as it goes out, stopped browsers, the HUD's stop."""

    def test_connections_left_open_cannot_stop_the_bridge(self):
        # A bridge of its own: the test leaves it holding fewer connections for the rest of its life.
        p = Probe()
        try:
            self.hold_idle_connections(p)
        finally:
            p.close()

    def hold_idle_connections(self, p):
        def call_status(command, window="main"):
            # While every connection the bridge holds is too new to be given up (its request may still be on
            # its way), a new one is closed at once, and the page asks again.
            give_up = time.monotonic() + WAIT_S
            while True:
                try:
                    return curl(self.ipc_args(command, window=window, probe=p), "{}")[0]
                except subprocess.CalledProcessError:
                    if time.monotonic() > give_up:
                        raise
                    time.sleep(0.1)

        pid = p.process.pid
        limits = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        # The bridge is left a dozen descriptors: the idle connections below would take every one of them.
        spare = len(os.listdir(f"/proc/{pid}/fd")) + 12
        own = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (own[1], own[1]))
        attackers = []
        try:
            # The soft limit only: lowering the hard one may not be undone without CAP_SYS_RESOURCE.
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (spare, limits[1]))
            for _ in range(1000):
                attacker = socket.socket()
                attacker.setblocking(False)
                attacker.connect_ex(("127.0.0.1", p.port))
                attackers.append(attacker)
            # Headers that never end, on every connection that got through; no token is needed for that.
            for attacker in attackers:
                try:
                    attacker.send(b"POST /ipc/emergency_stop HTTP/1.1\r\nHost: ")
                except OSError:
                    pass
            self.assertEqual(call_status("emergency_stop", window="hud"), 200, "while the connections are held")
        finally:
            for attacker in attackers:
                attacker.close()
            resource.prlimit(pid, resource.RLIMIT_NOFILE, limits)
            resource.setrlimit(resource.RLIMIT_NOFILE, own)
        self.assertEqual(call_status("emergency_stop", window="hud"), 200, "after the attacker left")
        self.assertEqual(call_status("resume_after_estop"), 200)
        self.assertTrue(p.wait_for_log("the process is running out of file descriptors; the bridge keeps at most"),
                        p.log())

    def test_events_and_channels_reach_only_their_page_in_order(self):
        if PROGRAM:
            self.skipTest("the probe's scripted commands")
        main, wait_main, main_name = self.open_stream("main")
        other_tab, wait_other_tab, _ = self.open_stream("main")
        hud, wait_hud, _ = self.open_stream("hud")
        try:
            status, _, body = curl(self.ipc_args("send_message", extra=("-H", f"X-Event-Stream: {main_name}")),
                                   json.dumps({"onEvent": "__CHANNEL__:1", "count": 50}))
            self.assertEqual((status, json.loads(body)), (200, "run-1"))
            status, _, _ = curl(self.ipc_args("pause_run", window="hud"), '{"runId":"run-1"}')
            self.assertEqual(status, 200)
            status, _, _ = curl(self.ipc_args("emergency_stop", window="hud"), "{}")
            self.assertEqual(status, 200)

            estop = ("app", {"event": "estop", "payload": {"latched": True, "source": "button"}})
            main_frames = [f for f in wait_main(lambda f: estop in f) if f[0] != ":"]
            self.assertEqual(main_frames,
                             [("channel", {"channel": 1, "message": {"seq": i}}) for i in range(50)] + [estop])
            hud_frames = [f for f in wait_hud(lambda f: estop in f) if f[0] != ":"]
            self.assertEqual(hud_frames, [
                ("app", {"event": "run-status",
                         "payload": {"run_id": "run-1", "running": True, "step": 1, "paused": True}}),
                estop,
            ], "the HUD reads none of the main window's channel")
            self.assertEqual([f for f in wait_other_tab(lambda f: estop in f) if f[0] != ":"], [estop],
                             "another page of the window reads none of the page's channel")
        finally:
            for stream in (main, other_tab, hud):
                stream.terminate()
                stream.wait()
                stream.stdout.close()

    def test_a_pages_stop_takes_effect_though_the_page_closes_as_it_goes_out(self):
        """The page sends its stop naming its stream and closes stream and stop at once, while the program is
        held: whichever hang-up the program sees first, the stop is engaged, every time."""
        engaged = 0
        for _ in range(20):
            self.assertEqual(curl(self.ipc_args("resume_after_estop"), "{}")[0], 200)
            stream = socket.create_connection(("127.0.0.1", self.probe.port), timeout=WAIT_S)
            stream.sendall(self.raw_request("events"))
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = stream.recv(4096)
                self.assertTrue(chunk, "the stream opens")
                head += chunk
            name = re.search(rb"(?i)\r\nx-event-stream: *([0-9a-f]+)", head).group(1).decode()
            os.kill(self.probe.process.pid, signal.SIGSTOP)
            try:
                stop = socket.create_connection(("127.0.0.1", self.probe.port), timeout=WAIT_S)
                stop.sendall(self.raw_request("emergency_stop", [f"X-Event-Stream: {name}", "X-Reply-Channel: 41"]))
                stream.close()
                stop.close()
                # As long as the browser was held; what happens next does not depend on it.
                time.sleep(0.3)
            finally:
                os.kill(self.probe.process.pid, signal.SIGCONT)
            give_up = time.monotonic() + WAIT_S
            while not self.latched() and time.monotonic() < give_up:
                time.sleep(0.02)
            engaged += self.latched()
        self.assertEqual(engaged, 20)
        self.assertEqual(curl(self.ipc_args("resume_after_estop"), "{}")[0], 200)

    def test_pages_whose_browser_is_stopped_make_room_for_a_new_page(self):
        """Four pages whose clients are stopped (SIGSTOP) hold every place of the window: a fifth page gets one
        within seconds, and a stopped page that runs again reads why its stream ended."""
        stopped = [self.open_stream("main") for _ in range(4)]
        try:
            for process, _, _ in stopped:
                os.kill(process.pid, signal.SIGSTOP)
            started = time.monotonic()
            fifth, wait_fifth, _ = self.open_stream("main")
            took = time.monotonic() - started
            print(f"the fifth page got its stream after {took:.2f} s", file=sys.stderr)
            try:
                self.assertEqual(wait_fifth(lambda f: len(f) >= 1)[0], (":", None))
                process, wait, _ = stopped[0]
                os.kill(process.pid, signal.SIGCONT)
                frames = [f for f in wait(lambda f: any(event == "ended" for event, _ in f)) if f[0] != ":"]
                self.assertEqual([event for event, _ in frames], ["check", "ended"])
                self.assertRegex(frames[0][1]["check"], "^[0-9a-f]{32}$")
                self.assertEqual(frames[1][1], {"reason": "This page did not answer Tolvar Agent in time while "
                                                          "another page of the main window needed its place, and "
                                                          "was disconnected; it connects again now"})
                self.assertTrue(self.probe.wait_for_log("a page of the main window did not answer within"))
            finally:
                fifth.terminate()
                fifth.wait()
                fifth.stdout.close()
        finally:
            for process, _, _ in stopped:
                os.kill(process.pid, signal.SIGCONT)
                process.terminate()
                process.wait()
                process.stdout.close()

    def test_the_emergency_stop_of_the_hud_reaches_every_window(self):
        if not PROGRAM:
            self.skipTest("the program's emergency stop")
        main, wait_main, _ = self.open_stream("main")
        hud, wait_hud, _ = self.open_stream("hud")
        try:
            status, _, body = curl(self.ipc_args("emergency_stop", window="hud"), "{}")
            self.assertEqual((status, json.loads(body)), (200, None))
            status, _, body = curl(self.ipc_args("resume_after_estop", window="hud"), "{}")
            self.assertEqual((status, json.loads(body)), (403, "Command resume_after_estop not allowed by ACL"))
            status, _, _ = curl(self.ipc_args("resume_after_estop"), "{}")
            self.assertEqual(status, 200)
            stop = ("app", {"event": "estop", "payload": {"latched": True, "source": "button"}})
            resume = ("app", {"event": "estop", "payload": {"latched": False}})
            for wait in (wait_main, wait_hud):
                self.assertEqual([f for f in wait(lambda f: resume in f) if f[0] != ":"], [stop, resume])
        finally:
            for stream in (main, hud):
                stream.terminate()
                stream.wait()
                stream.stdout.close()


if __name__ == "__main__":
    if sys.argv[1] == "--program":
        sys.argv.pop(1)
        PROGRAM = True
        BODY_LIMIT = 1 << 20
        SEND_MESSAGE_LIMIT = 32 << 20
    PROBE = sys.argv.pop(1)
    unittest.main()
