#!/usr/bin/env python3
"""The program end to end, driven as the front end drives it: `tolvar-agent --headless` with a private
home and data folder, an OpenAI-compatible model server on loopback speaking the chat-completions event
stream, the provider configured through the commands, one run with an approved fs_write and a denied
shell_exec, its events in order on the main window's stream, and its rows in the database. Where the keys
live: the passphrase vault on a machine without a session bus (locked by a restart, which a run then
names), a gnome-keyring of the test's own on its own bus, the vault forced beside it. A quit while runs
wait on questions and OpenRouter's key service never answers.

Usage: end_to_end_test.py <tolvar-agent>
"""

import http.client
import http.server
import json
import os
import queue
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

PROGRAM = None
WAIT_S = 60
API_KEY = "sk-e2e-0123456789abcdef"


def chunk(delta=None, finish=None, usage=None):
    body = {"id": "gen-1", "object": "chat.completion.chunk", "created": 1700000000, "model": "e2e-model",
            "choices": [] if usage else [{"index": 0, "delta": delta or {}, "finish_reason": finish}]}
    if usage:
        body["usage"] = usage
    return "data: " + json.dumps(body) + "\n\n"


def tool_call_turn(call_id, name, arguments):
    return [chunk({"role": "assistant", "content": "", "tool_calls": [
                {"index": 0, "id": call_id, "type": "function",
                 "function": {"name": name, "arguments": json.dumps(arguments)}}]}),
            chunk(finish="tool_calls"),
            chunk(usage={"prompt_tokens": 100, "completion_tokens": 10, "total_tokens": 110})]


class ModelServer(http.server.ThreadingHTTPServer):
    """Plays the model: asks for fs_write, then shell_exec, then answers in text. Keeps every request."""

    def __init__(self):
        super().__init__(("127.0.0.1", 0), ModelHandler)
        self.requests = []
        self.turns = [
            tool_call_turn("call-w", "fs_write", {"path": "notes.txt", "content": "written by the model\n"}),
            tool_call_turn("call-s", "shell_exec", {"command": "echo should-not-run > ran.txt"}),
            [chunk({"role": "assistant", "content": "All "}), chunk({"content": "done."}), chunk(finish="stop"),
             chunk(usage={"prompt_tokens": 200, "completion_tokens": 5, "total_tokens": 205})],
        ]


class ModelHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        server = self.server
        server.requests.append({"path": self.path, "authorization": self.headers.get("Authorization"), "body": body})
        if self.path != "/v1/chat/completions" or not server.turns:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        pieces = server.turns.pop(0) + ["data: [DONE]\n\n"]
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for piece in pieces:
            data = piece.encode()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.write(b"0\r\n\r\n")


class Page:
    """One window's page: its token, its commands and its event stream."""

    def __init__(self, address):
        parsed = urllib.parse.urlsplit(address)
        self.host = parsed.netloc
        self.origin = f"http://{parsed.netloc}"
        self.token = urllib.parse.parse_qs(parsed.fragment)["token"][0]
        self.frames = queue.Queue()
        self.seen = []
        # Bytes of the event stream's body read so far.
        self.stream_bytes = 0
        self.stream = None
        # The name of the page's event stream, which its commands carry so that their channels reach it.
        self.stream_name = None

    def headers(self):
        headers = {"Host": self.host, "Origin": self.origin, "Authorization": f"Bearer {self.token}",
                   "Content-Type": "application/json"}
        if self.stream_name is not None:
            headers["X-Event-Stream"] = self.stream_name
        return headers

    def call(self, command, args=None):
        """(status, decoded reply) of one command."""
        connection = http.client.HTTPConnection(self.host, timeout=WAIT_S)
        connection.request("POST", f"/ipc/{command}", body=json.dumps(args or {}), headers=self.headers())
        reply = connection.getresponse()
        body = reply.read()
        connection.close()
        return reply.status, json.loads(body)

    def ok(self, command, args=None):
        status, reply = self.call(command, args)
        if status != 200:
            raise AssertionError(f"{command}: {status} {reply}")
        return reply

    def open_events(self):
        connection = http.client.HTTPConnection(self.host, timeout=WAIT_S * 4)
        connection.request("POST", "/ipc/events", body="{}", headers=self.headers())
        reply = connection.getresponse()
        assert reply.status == 200, reply.status
        self.stream_name = reply.getheader("X-Event-Stream")
        assert self.stream_name, "the stream has a name"
        opened = threading.Event()

        # The latest message of each channel: a delta on a run watch's channel is of the run of its latest
        # run_event.
        latest = {}

        def frame_of(event, data):
            if event is not None:
                if event == "channel":
                    latest[data["channel"]] = data["message"]
                return event, data
            # A frame without an event name is a delta, [channel, text] or [channel, text, 1] for reasoning:
            # read as the message it stands for, as the page does.
            channel, text, *reasoning = data
            delta = {"type": "reasoning_delta" if reasoning == [1] else "text_delta", "text": text}
            before = latest.get(channel)
            if isinstance(before, dict) and before.get("kind") == "run_event":
                delta = {"kind": "run_event", "run_id": before["run_id"], "session_id": before["session_id"],
                         "event": delta}
            return "channel", {"channel": channel, "message": delta}

        def read():
            event, data = None, []
            try:
                while True:
                    line = reply.readline()
                    if not line:
                        return
                    self.stream_bytes += len(line)
                    line = line.decode().rstrip("\n")
                    if line.startswith(":"):
                        opened.set()
                    elif line.startswith("event: "):
                        event = line[len("event: "):]
                    elif line.startswith("data: "):
                        data.append(line[len("data: "):])
                    elif line == "" and data:
                        self.frames.put(frame_of(event, json.loads("\n".join(data))))
                        event, data = None, []
            except OSError:
                return

        threading.Thread(target=read, daemon=True).start()
        assert opened.wait(WAIT_S), "the stream opened"
        self.stream = connection

    def next_frame(self):
        frame = self.frames.get(timeout=WAIT_S)
        self.seen.append(frame)
        return frame


class EndToEnd(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="tolvar-e2e-")
        self.data = os.path.join(self.home, "data")
        self.workspace = os.path.join(self.home, "workspace")
        os.makedirs(self.workspace)
        self.model = ModelServer()
        threading.Thread(target=self.model.serve_forever, daemon=True).start()
        env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=self.data, TOLVAR_AGENT_FORCE_VAULT="")
        env.pop("DISPLAY", None)
        self.process = subprocess.Popen([PROGRAM, "--headless", "--hud-address"], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.main = Page(self.process.stdout.readline().strip())
        self.hud = Page(self.process.stdout.readline().strip())

    def tearDown(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate(timeout=WAIT_S)
        for page in (self.main, self.hud):
            if page.stream is not None:
                page.stream.close()
        self.model.shutdown()
        self.model.server_close()
        shutil.rmtree(self.home)

    def configure_openai(self):
        self.main.ok("unlock_vault", {"passphrase": "correct horse battery staple"})
        self.main.ok("set_api_key", {"provider": "openai", "key": API_KEY})
        settings = self.main.ok("get_settings")
        settings["providers"]["openai"]["enabled"] = True
        settings["providers"]["openai"]["base_url"] = f"http://127.0.0.1:{self.model.server_address[1]}/v1"
        settings["fallback"]["chain"] = [{"provider": "openai", "model": "e2e-model"}]
        settings["workspace_roots"] = [self.workspace]
        self.assertIsNone(self.main.ok("save_settings", {"settings": settings}))

    def run_frames_until(self, predicate):
        """Channel-1 messages of the main window, in order, up to the first one `predicate` accepts."""
        messages = []
        while True:
            kind, frame = self.main.next_frame()
            if kind != "channel":
                continue
            self.assertEqual(frame["channel"], 1)
            messages.append(frame["message"])
            if predicate(frame["message"]):
                return messages

    def test_a_run_with_an_approved_write_and_a_denied_command(self):
        self.main.open_events()
        self.hud.open_events()
        self.configure_openai()
        session = self.main.ok("create_session", {"title": "end to end"})
        session_id = session["id"]

        run_id = self.main.ok("send_message", {"sessionId": session_id, "text": "write the note", "images": [],
                                               "model": None, "onEvent": "__CHANNEL__:1"})
        first = self.run_frames_until(lambda m: m["type"] == "approval_pending")
        self.assertEqual(first[0], {"type": "run_started", "run_id": run_id, "session_id": session_id})
        write = first[-1]["request"]
        self.assertEqual((write["tool"], write["call_id"], write["detail"]["kind"]), ("fs_write", "call-w", "diff"))
        self.assertTrue(self.main.ok("respond_approval", {"id": write["id"],
                                                            "response": {"response": "approve_once"}}))

        second = self.run_frames_until(lambda m: m["type"] == "approval_pending")
        command = second[-1]["request"]
        self.assertEqual((command["tool"], command["call_id"]), ("shell_exec", "call-s"))
        # The HUD's token cannot answer for the main window.
        status, text = self.hud.call("respond_approval", {"id": command["id"], "response": {"response": "approve_once"}})
        self.assertEqual((status, text), (403, "Command respond_approval not allowed by ACL"))
        self.assertTrue(self.main.ok("respond_approval", {"id": command["id"], "response": {
            "response": "deny", "feedback": "use the notes file instead"}}))

        rest = self.run_frames_until(lambda m: m["type"] == "run_finished")
        messages = first + second + rest
        types = [m["type"] for m in messages]
        self.assertEqual(rest[-1]["run_id"], run_id)
        self.assertEqual(rest[-1]["outcome"], {"kind": "completed"})
        turn = ["step_started", "usage", "message_done"]
        tool = ["tool_call_requested", "approval_pending", "tool_decision", "tool_result", "message_done"]
        self.assertEqual(types, ["run_started", "model_switched"] + turn + tool + turn + tool +
                         ["step_started", "text_delta", "text_delta", "usage", "message_done", "run_finished"])
        decisions = [(m["tool"], m["decision"]) for m in messages if m["type"] == "tool_decision"]
        self.assertEqual(decisions, [("fs_write", "allow"), ("shell_exec", "deny")])
        self.assertEqual("".join(m["text"] for m in messages if m["type"] == "text_delta"), "All done.")

        # The approved write happened in the workspace; the denied command never ran.
        with open(os.path.join(self.workspace, "notes.txt")) as written:
            self.assertEqual(written.read(), "written by the model\n")
        self.assertFalse(os.path.exists(os.path.join(self.workspace, "ran.txt")))

        # The model got the key, the write's result and the user's reason for the denial.
        self.assertEqual(len(self.model.requests), 3)
        self.assertTrue(all(r["authorization"] == f"Bearer {API_KEY}" for r in self.model.requests))
        last = json.dumps(self.model.requests[2]["body"]["messages"])
        self.assertIn("use the notes file instead", last)

        # The HUD saw no message of the main window's channel.
        hud_frames = []
        while not self.hud.frames.empty():
            hud_frames.append(self.hud.frames.get())
        self.assertFalse([f for f in hud_frames if f[0] == "channel"], hud_frames)

        # The usage the view shows comes from the stored rows.
        summary = self.main.ok("usage_summary", {"sessionId": session_id, "runId": run_id})
        for scope in ("run", "session", "day"):
            totals = summary[scope]["totals"]
            self.assertEqual((totals["calls"], totals["input_tokens"], totals["output_tokens"]), (3, 400, 25), scope)

        self.main.ok("emergency_stop")
        self.assertEqual(self.next_app_event(self.main, "estop"), {"latched": True, "source": "button"})
        status, text = self.main.call("send_message", {"sessionId": session_id, "text": "again", "images": [],
                                                       "model": None, "onEvent": "__CHANNEL__:2"})
        self.assertEqual((status, text), (400, "Emergency stop is active. Click Resume first."))

        self.process.send_signal(signal.SIGTERM)
        out, errors = self.process.communicate(timeout=WAIT_S)
        self.assertEqual(self.process.returncode, 0, errors)
        self.assertEqual(out, "", "nothing after the addresses on standard output")
        for secret in (self.main.token, self.hud.token, API_KEY):
            self.assertNotIn(secret, errors, "a secret reached the log")

        database = sqlite3.connect(os.path.join(self.data, "com.ostrel.tolvaragent", "tolvar-agent.db"))
        try:
            roles = [r[0] for r in database.execute(
                "SELECT role FROM messages WHERE session_id = ? ORDER BY seq", (session_id,))]
            self.assertEqual(roles[0], "user")
            self.assertEqual(roles[-1], "assistant")
            calls = sorted(database.execute("SELECT tool, decision FROM tool_calls WHERE run_id = ?", (run_id,)))
            self.assertEqual(calls, [("fs_write", "allow"), ("shell_exec", "deny")])
            usage = database.execute("SELECT count(*), sum(input_tokens) FROM usage_events WHERE run_id = ?",
                                     (run_id,)).fetchone()
            self.assertEqual(usage, (3, 400))
            audits = [r[0] for r in database.execute("SELECT kind FROM audit_log ORDER BY rowid")]
            self.assertEqual(audits.count("estop"), 2, "the button, then the quit on SIGTERM")
            self.assertNotIn(API_KEY, json.dumps(list(database.execute("SELECT * FROM settings"))))
        finally:
            database.close()

    def next_app_event(self, page, name):
        """The payload of the next application event `name` on the page's stream."""
        while True:
            kind, frame = page.next_frame()
            if kind == "app" and frame["event"] == name:
                return frame["payload"]

    def test_each_event_of_a_run_reaches_each_page_once(self):
        # Two pages of the main window (two tabs): the one that sends hears the run on its send's channel,
        # the other through its watch of the live runs; no event comes twice, and a long answer crosses the
        # sending page's stream once as it streams and once as the stored message.
        self.main.open_events()
        other_tab = Page(f"{self.main.origin}/#token={self.main.token}")
        other_tab.open_events()
        self.configure_openai()
        pieces = ["".join(chr(ord("a") + (i + j) % 26) for j in range(1000)) for i in range(300)]
        answer = "".join(pieces)
        self.model.turns = [[chunk({"role": "assistant", "content": ""})] + [chunk({"content": p}) for p in pieces] +
                            [chunk(finish="stop"),
                             chunk(usage={"prompt_tokens": 100, "completion_tokens": 9000, "total_tokens": 9100})]]
        session_id = self.main.ok("create_session", {"title": "once"})["id"]
        for page in (self.main, other_tab):
            self.assertIsNone(page.ok("watch_runs", {"onEvent": "__CHANNEL__:2"}))
        before = self.main.stream_bytes
        other_before = other_tab.stream_bytes
        run_id = self.main.ok("send_message", {"sessionId": session_id, "text": "a long one", "images": [],
                                               "model": None, "onEvent": "__CHANNEL__:1"})

        def run_events(page):
            """The run's events as the page heard them, by channel, up to run_finished."""
            heard = {1: [], 2: []}
            while True:
                kind, frame = page.next_frame()
                if kind != "channel":
                    continue
                message = frame["message"]
                if frame["channel"] == 2 and message.get("kind") == "live_runs":
                    continue
                event = message["event"] if frame["channel"] == 2 else message
                if frame["channel"] == 2:
                    self.assertEqual((message["kind"], message["run_id"], message["session_id"]),
                                     ("run_event", run_id, session_id))
                heard[frame["channel"]].append(event)
                if event["type"] == "run_finished":
                    return heard

        own = run_events(self.main)
        watched = run_events(other_tab)
        self.assertEqual(own[2], [], "the sending page hears nothing of its run through its watch")
        self.assertEqual(watched[1], [])
        self.assertEqual(own[1], watched[2])
        self.assertEqual("".join(e["text"] for e in own[1] if e["type"] == "text_delta"), answer)
        self.assertEqual(sum(e["type"] == "message_done" for e in own[1]), 1)
        crossed = self.main.stream_bytes - before
        watched_bytes = other_tab.stream_bytes - other_before
        # Each text piece once in its own event and once inside the stored message, plus the frames' own
        # few dozen bytes per event; the watching page as much, but for the run and session of the
        # events that are no deltas.
        print(f"a {len(answer)}-byte answer put {crossed} bytes on the sending page's stream, "
              f"{watched_bytes} on the other page's", file=sys.stderr)
        self.assertLess(crossed, 2 * len(answer) + 200 * len(own[1]))
        self.assertLess(watched_bytes, crossed + 200 * sum(not e["type"].endswith("_delta") for e in own[1]))
        other_tab.stream.close()

    def test_images_are_checked_before_anything_is_stored(self):
        self.configure_openai()
        # The page's stream first: a channel without one is refused before the images are looked at.
        self.main.open_events()
        session_id = self.main.ok("create_session", {"title": "images"})["id"]
        status, text = self.main.call("send_message", {
            "sessionId": session_id, "text": "look", "images": [{"mime": "image/png", "data_b64": "not base64!"}],
            "model": None, "onEvent": "__CHANNEL__:1"})
        self.assertEqual((status, text), (400, "image 1 is not valid Base64"))
        self.assertEqual(self.main.ok("load_session", {"sessionId": session_id}), [])
        self.assertEqual(self.model.requests, [])


SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
VAULT_LOCKED = ("provider openai cannot be used while the key vault is locked: unlock it in Settings, under "
                "\"Encrypted key file\"")


def text_turn(text):
    return [chunk({"role": "assistant", "content": text}), chunk(finish="stop"),
            chunk(usage={"prompt_tokens": 50, "completion_tokens": 3, "total_tokens": 53})]


class PrivateKeyring:
    """A message bus of the test's own (dbus-daemon) with gnome-keyring's Secret Service on it, unlocked,
    keeping its keyring below `home`; `env` reaches it. The keyring daemon ends with the bus."""

    def __init__(self, home):
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    text=True)
        self.address = self.bus.stdout.readline().strip()
        runtime = os.path.join(home, "keyring-run")
        os.makedirs(runtime, mode=0o700)
        self.env = dict(os.environ, HOME=home, DBUS_SESSION_BUS_ADDRESS=self.address, XDG_RUNTIME_DIR=runtime,
                        XDG_DATA_HOME=os.path.join(home, "keyring-data"))
        started = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets", "--daemonize"],
                                 input="tolvar-test-keyring", capture_output=True, text=True, env=self.env,
                                 timeout=WAIT_S)
        assert started.returncode == 0, started.stderr

    def lookup(self, provider):
        """The key stored for `provider` in the keyring, or None (as another client reads it)."""
        found = subprocess.run(["secret-tool", "lookup", "service", "com.ostrel.tolvaragent", "username",
                                f"provider:{provider}"], capture_output=True, text=True, env=self.env,
                               timeout=WAIT_S)
        return found.stdout if found.returncode == 0 else None

    def end(self):
        self.bus.terminate()
        self.bus.wait(timeout=WAIT_S)
        self.bus.stdout.close()


def libsecret_environment(env):
    """`env` for a program that calls libsecret: GIO's own small leak is not the program's."""
    return dict(env, LSAN_OPTIONS=f"suppressions={os.path.join(SCRIPTS, 'lsan-glib.supp')}",
                ASAN_OPTIONS=":".join(filter(None, [env.get("ASAN_OPTIONS"), "fast_unwind_on_malloc=0"])))


class KeysSettingsAndShortcuts(unittest.TestCase):
    """Where the program keeps the keys: the passphrase vault when no Secret Service is on the session bus
    (or when forced), the Secret Service otherwise; what a run says when the vault is locked. The settings
    stored as typed, and the shortcut read as on the desktop."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="tolvar-keys-")
        self.model = ModelServer()
        self.model.turns = [text_turn("First answer."), text_turn("Second answer.")]
        threading.Thread(target=self.model.serve_forever, daemon=True).start()
        self.process = None
        self.page = None
        self.channel = 0

    def tearDown(self):
        self.stop()
        self.model.shutdown()
        self.model.server_close()
        shutil.rmtree(self.home)

    def start(self, env):
        self.process = subprocess.Popen([PROGRAM, "--headless"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=env)
        self.page = Page(self.process.stdout.readline().strip())
        self.page.open_events()
        return self.page

    def stop(self):
        """Ends the program (its page's stream with it); its standard error."""
        if self.process is None:
            return ""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        _, errors = self.process.communicate(timeout=WAIT_S)
        code, self.process = self.process.returncode, None
        self.page.stream.close()
        self.assertEqual(code, 0, errors)
        return errors

    def without_a_bus(self):
        """The environment of a machine without a session bus (and no display to start one from)."""
        runtime = os.path.join(self.home, "run")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "data"), XDG_RUNTIME_DIR=runtime)
        for name in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "TOLVAR_AGENT_FORCE_VAULT"):
            env.pop(name, None)
        return env

    def configure_openai(self, page):
        settings = page.ok("get_settings")
        settings["providers"]["openai"]["enabled"] = True
        settings["providers"]["openai"]["base_url"] = f"http://127.0.0.1:{self.model.server_address[1]}/v1"
        settings["fallback"]["chain"] = [{"provider": "openai", "model": "e2e-model"}]
        settings["shell"]["enabled"] = False
        settings["computer"]["enabled"] = False
        page.ok("save_settings", {"settings": settings})

    def chat(self, page):
        """Runs one message in a new session; the run's messages on its channel, up to run_finished."""
        self.channel += 1
        session_id = page.ok("create_session", {"title": "keys"})["id"]
        page.ok("send_message", {"sessionId": session_id, "text": "hello", "images": [], "model": None,
                                 "onEvent": f"__CHANNEL__:{self.channel}"})
        messages = []
        while True:
            kind, frame = page.next_frame()
            if kind != "channel" or frame["channel"] != self.channel:
                continue
            messages.append(frame["message"])
            if frame["message"]["type"] == "run_finished":
                return messages

    def test_without_a_session_bus_keys_live_in_a_vault_that_a_restart_locks(self):
        page = self.start(self.without_a_bus())
        info = page.ok("app_info")
        self.assertEqual((info["secrets_backend"], info["secrets_warning"], info["vault_state"]),
                         ("passphrase-vault", "Keys are kept in the passphrase vault.", "new"))
        # Nothing is stored yet, and storing asks for a passphrase to be chosen first.
        self.assertEqual(page.ok("key_status")["openai"], {"present": False, "last4": None})
        self.assertEqual(page.call("set_api_key", {"provider": "openai", "key": API_KEY}),
                         (400, "secret backend unavailable: there is no key vault yet: choose a passphrase to create it"))
        self.assertEqual(page.ok("unlock_vault", {"passphrase": "correct horse battery staple"}), "unlocked")
        self.assertEqual(page.ok("set_api_key", {"provider": "openai", "key": API_KEY}),
                         {"present": True, "last4": "cdef"})
        self.configure_openai(page)
        self.assertEqual(self.chat(page)[-1]["outcome"], {"kind": "completed"})
        self.stop()

        page = self.start(self.without_a_bus())
        self.assertEqual(page.ok("app_info")["vault_state"], "locked")
        self.assertEqual(page.call("key_status"),
                         (400, "secret backend unavailable: the key vault is locked: enter its passphrase"))
        locked = self.chat(page)
        errors = [m["error"]["message"] for m in locked if m["type"] == "provider_error"]
        self.assertEqual(errors, [VAULT_LOCKED])
        self.assertEqual(locked[-1]["outcome"]["kind"], "no_model")
        self.assertIn(VAULT_LOCKED, locked[-1]["outcome"]["detail"])
        self.assertEqual(len(self.model.requests), 1, "nothing was sent while the vault was locked")

        self.assertEqual(page.ok("unlock_vault", {"passphrase": "correct horse battery staple"}), "unlocked")
        self.assertEqual(page.ok("key_status")["openai"], {"present": True, "last4": "cdef"})
        self.assertEqual(self.chat(page)[-1]["outcome"], {"kind": "completed"})
        self.assertEqual([r["authorization"] for r in self.model.requests], [f"Bearer {API_KEY}"] * 2)
        self.assertNotIn(API_KEY, self.stop())

    def test_a_secret_service_keeps_the_keys_unless_the_vault_is_forced(self):
        keyring = PrivateKeyring(self.home)
        self.addCleanup(keyring.end)
        env = libsecret_environment(dict(self.without_a_bus(), DBUS_SESSION_BUS_ADDRESS=keyring.address))
        page = self.start(env)
        info = page.ok("app_info")
        self.assertEqual((info["secrets_backend"], info["secrets_warning"], info["vault_state"]),
                         ("secret-service", None, None))
        self.assertEqual(page.ok("set_api_key", {"provider": "anthropic", "key": "sk-ant-0123456789"}),
                         {"present": True, "last4": "6789"})
        self.assertEqual(keyring.lookup("anthropic"), "sk-ant-0123456789")
        self.assertEqual(page.call("unlock_vault", {"passphrase": "correct horse battery staple"}),
                         (400, "the OS keychain is in use; there is no vault to unlock"))
        self.stop()

        page = self.start(dict(env, TOLVAR_AGENT_FORCE_VAULT=""))
        info = page.ok("app_info")
        self.assertEqual((info["secrets_backend"], info["vault_state"]), ("passphrase-vault", "new"))
        self.assertEqual(page.ok("key_status")["anthropic"], {"present": False, "last4": None})
        page.ok("unlock_vault", {"passphrase": "correct horse battery staple"})
        page.ok("set_api_key", {"provider": "openai", "key": API_KEY})
        self.assertIsNone(keyring.lookup("openai"))
        self.stop()

    def test_settings_are_stored_as_typed_but_a_budget_that_is_no_amount(self):
        page = self.start(self.without_a_bus())
        settings = page.ok("get_settings")
        settings["max_steps"] = 0
        settings["budgets"][0]["hard_usd"] = 0
        settings["budgets"][1]["hard_usd"] = 0
        settings["budgets"][2]["soft_pct"] = 150
        settings["computer"]["settle_ms"] = 600000
        settings["providers"]["openai"]["base_url"] = "http://models.example/v1"
        self.assertIsNone(page.ok("save_settings", {"settings": settings}))
        self.assertEqual(page.ok("get_settings"), settings)
        refused = json.loads(json.dumps(settings))
        refused["budgets"][3]["hard_usd"] = -1
        self.assertEqual(page.call("save_settings", {"settings": refused}),
                         (400, "budgets[3].hard_usd must be an amount of 0 USD or more"))
        self.assertEqual(page.ok("get_settings"), settings)

    def test_a_shortcut_reads_as_on_the_desktop_but_cannot_be_registered(self):
        page = self.start(self.without_a_bus())
        settings = page.ok("get_settings")
        settings["estop_hotkey"] = "Ctrl+Ctrl+X"
        self.assertEqual(page.call("save_settings", {"settings": settings}),
                         (400, "invalid shortcut `Ctrl+Ctrl+X`: modifier `Ctrl` given twice"))
        settings["estop_hotkey"] = "Ctrl+Alt+K"
        self.assertEqual(page.call("save_settings", {"settings": settings}),
                         (400, "could not register Ctrl+Alt+K: global shortcuts are unavailable in headless mode"))
        self.assertEqual(page.ok("get_settings")["estop_hotkey"], "Ctrl+Alt+K")


class SilentKeyService(http.server.ThreadingHTTPServer):
    """OpenRouter's key service that takes every request and never answers it; counts them."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), SilentKeyHandler)
        self.asked = 0
        self.release = threading.Event()


class SilentKeyHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.asked += 1
        self.server.release.wait(WAIT_S * 4)
        self.close_connection = True

    def log_message(self, *args):
        pass


class QuitWhileRunsWaitOnQuestions(unittest.TestCase):
    """SIGTERM while one run, or five, waits on a question and OpenRouter's key service never answers: the
    quit stops the runs, which ask for the key information as they end; the program still ends as fast as
    one whose five waiting runs have no OpenRouter to ask, and the next start finds the data folder free."""

    # The bound: what a quit may take, or, on a machine so loaded that the quit without OpenRouter is slow
    # already, this many times that quit. A lookup held by the key service holds the quit for a minute; a
    # quit on a loaded machine (the whole suite beside 16 busy loops) took 3.7 s where the one without
    # OpenRouter had taken 0.8 s.
    ENDS_WITHIN_S = 15.0
    SLACK = 4

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="tolvar-quit-")
        self.env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "data"),
                        TOLVAR_AGENT_FORCE_VAULT="")
        self.env.pop("DISPLAY", None)
        self.workspace = os.path.join(self.home, "workspace")
        os.makedirs(self.workspace)
        self.model = ModelServer()
        self.keys = SilentKeyService()
        for server in (self.model, self.keys):
            threading.Thread(target=server.serve_forever, daemon=True).start()
        self.process = None
        self.page = None

    def tearDown(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.communicate(timeout=WAIT_S)
        if self.page is not None and self.page.stream is not None:
            self.page.stream.close()
        self.keys.release.set()
        for server in (self.model, self.keys):
            server.shutdown()
            server.server_close()
        shutil.rmtree(self.home)

    def start(self):
        self.process = subprocess.Popen([PROGRAM, "--headless"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=self.env)
        address = self.process.stdout.readline().strip()
        self.assertTrue(address, self.process.stderr.read() if self.process.poll() is not None else "no address")
        self.page = Page(address)
        self.page.open_events()
        return self.page

    def quit(self):
        """Seconds from SIGTERM to the end of the process, which must end well."""
        began = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        _, errors = self.process.communicate(timeout=WAIT_S * 4)
        took = time.monotonic() - began
        self.assertEqual(self.process.returncode, 0, errors)
        self.page.stream.close()
        self.process, self.page = None, None
        return took

    def quit_while_waiting(self, waiting, openrouter):
        """Seconds a quit takes while `waiting` runs wait on a question, with OpenRouter (and its silent key
        service) enabled or not."""
        page = self.start()
        page.ok("unlock_vault", {"passphrase": "correct horse battery staple"})
        page.ok("set_api_key", {"provider": "openai", "key": API_KEY})
        page.ok("set_api_key", {"provider": "openrouter", "key": "sk-or-0123456789abcdef"})
        settings = page.ok("get_settings")
        settings["providers"]["openai"]["enabled"] = True
        settings["providers"]["openai"]["base_url"] = f"http://127.0.0.1:{self.model.server_address[1]}/v1"
        settings["providers"]["openrouter"]["enabled"] = openrouter
        settings["providers"]["openrouter"]["base_url"] = f"http://127.0.0.1:{self.keys.server_address[1]}/api/v1"
        settings["fallback"]["chain"] = [{"provider": "openai", "model": "e2e-model"}]
        settings["workspace_roots"] = [self.workspace]
        page.ok("save_settings", {"settings": settings})
        self.model.turns = [tool_call_turn(f"call-{i}", "fs_write", {"path": f"note-{i}.txt", "content": "x"})
                            for i in range(waiting)]
        for channel in range(1, waiting + 1):
            session_id = page.ok("create_session", {"title": f"waits {channel}"})["id"]
            page.ok("send_message", {"sessionId": session_id, "text": "write a note", "images": [], "model": None,
                                     "onEvent": f"__CHANNEL__:{channel}"})
        asked = set()
        while len(asked) < waiting:
            kind, frame = page.next_frame()
            if kind == "channel" and frame["message"].get("type") == "approval_pending":
                asked.add(frame["channel"])
        return self.quit()

    def test_a_quit_does_not_wait_for_the_key_service(self):
        without = self.quit_while_waiting(5, openrouter=False)
        bound = max(self.ENDS_WITHIN_S, self.SLACK * without)
        for waiting in (1, 5):
            with self.subTest(waiting=waiting):
                took = self.quit_while_waiting(waiting, openrouter=True)
                print(f"quit with {waiting} run(s) waiting on a question: {took:.2f} s (five without OpenRouter: "
                      f"{without:.2f} s; key lookups {self.keys.asked})", file=sys.stderr)
                self.assertLess(took, bound)
                # The data folder is free again at once: a new start is not refused as already running.
                page = self.start()
                self.assertEqual(page.ok("app_info")["vault_state"], "locked")
                self.quit()
        self.assertEqual(os.listdir(self.workspace), [], "no question was answered")


class WithoutTheFlag(unittest.TestCase):
    def test_a_display_that_cannot_be_opened_leaves_it_headless_and_says_so(self):
        home = tempfile.mkdtemp(prefix="tolvar-e2e-")
        try:
            env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), TOLVAR_AGENT_FORCE_VAULT="",
                       DISPLAY=":4711")
            process = subprocess.Popen([PROGRAM], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True, env=env)
            page = Page(process.stdout.readline().strip())
            self.assertEqual(page.ok("app_info")["estop_latched"], False)
            process.send_signal(signal.SIGINT)
            out, errors = process.communicate(timeout=WAIT_S)
            self.assertEqual((process.returncode, out), (0, ""))
            self.assertIn("cannot open the display :4711; running headless", errors)
            self.assertNotIn(page.token, errors)
        finally:
            shutil.rmtree(home)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
