#!/usr/bin/env python3
"""A streamed answer through the program's bridge: its memory and the bytes it puts on the pages' streams,
as ratios to the answer's own size; and the emergency stop's round trip beside such runs.

`tolvar-agent --headless` runs over a private data folder against a stand-in of an OpenAI-compatible model
server on loopback, which answers the run's one chat request with a text streamed in pieces. Pages are
the main window's, as a browser tab holds them: each opens its event stream and reads it as fast as it
comes; the first sends the message (and hears the run on its send's channel), a second, when there is
one, watches the live runs (and hears the run through its watch).

  - Memory: an answer of 16 MiB in pieces of 1,000 bytes, with one page and with two, each in a fresh
    process. Printed: the resident memory before the run, its peak (VmHWM) and what is still resident a
    second after the run ended, and the growth over the figure before as a ratio to the answer's size
    (target: the peak's growth near the answer's size per page).
  - Bytes: an answer of 300 kB in pieces of 25 bytes (a few tokens each, as models stream), two pages.
    Printed: the bytes each page's stream carried from the send to the run's end, per byte of the
    answer (the watching page at most the sending page's figure).

  - The stop: the round trip of `emergency_stop` (and of `resume_after_estop`), idle and while four runs
    stream their answers, against `list_sessions` asked in the same rounds (target: the stop at most 2
    times list_sessions); then with another process (the sqlite3 program) holding the database's write
    lock for 3 s and for 6 s (past the store's busy limit): the stop's and the release's round trips and
    the time until their "estop" event reached the page (target: within 300 ms), `app_info` and
    `list_sessions` asked meanwhile, and when the two audit rows were written after the lock was let go.

The load average is printed beside the figures.

Usage: stream_bench.py TOLVAR_AGENT [--answer-mib 16] [--small-kb 300] [--delta 25] [--rounds 3]
                       [--stop-rounds 15] [--only memory|bytes|stop]
"""
import argparse
import http.client
import http.server
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

WAIT_S = 120
KEY = "sk-bench-0123456789abcdef"
FINISHED = b'"type":"run_finished"'
ESTOP = b'{"event":"estop"'
APPROVAL = b'{"event":"approval-requested"'


def chunk(delta=None, finish=None, usage=None):
    body = {"id": "gen-1", "object": "chat.completion.chunk", "created": 1700000000, "model": "bench-model",
            "choices": [] if usage else [{"index": 0, "delta": delta or {}, "finish_reason": finish}]}
    if usage:
        body["usage"] = usage
    return "data: " + json.dumps(body, separators=(",", ":")) + "\n\n"


def answer_text(size):
    words = []
    total = 0
    i = 0
    while total < size:
        word = f"word{i % 1000} "
        words.append(word)
        total += len(word)
        i += 1
    return "".join(words)[:size]


class ModelServer(http.server.ThreadingHTTPServer):
    """Answers each chat request with the next prepared event stream."""

    def __init__(self):
        super().__init__(("127.0.0.1", 0), ModelHandler)
        self.bodies = []
        self.lock = threading.Lock()
        self.pieces_sent = 0

    def sent(self):
        with self.lock:
            return self.pieces_sent


class ModelHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        if self.path != "/v1/chat/completions" or not self.server.bodies:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = self.server.bodies.pop(0)
        # A slow answer comes in its pieces, one every `pause` seconds: a run that goes on meanwhile.
        pieces, pause = body if isinstance(body, tuple) else ([body], 0)
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(sum(len(piece) for piece in pieces)))
        self.end_headers()
        try:
            for piece in pieces:
                self.wfile.write(piece)
                self.wfile.flush()
                with self.server.lock:
                    self.server.pieces_sent += 1
                time.sleep(pause)
        except OSError:
            pass


def answer_events(text, piece):
    pieces = [chunk({"role": "assistant", "content": ""})]
    pieces += [chunk({"content": text[at:at + piece]}) for at in range(0, len(text), piece)]
    pieces += [chunk(finish="stop"), chunk(usage={"prompt_tokens": 10, "completion_tokens": 10, "total_tokens": 20}),
               "data: [DONE]\n\n"]
    return pieces


def streamed_answer(text, piece):
    return "".join(answer_events(text, piece)).encode()


def slow_answer(pieces, pause):
    """An answer of `pieces` pieces, one every `pause` seconds."""
    return ([event.encode() for event in answer_events("word " * pieces, 5)], pause)


class Page:
    """A page of the main window: its commands, and its event stream read as fast as it comes."""

    def __init__(self, address):
        parsed = urllib.parse.urlsplit(address)
        self.host = parsed.netloc
        self.origin = f"http://{parsed.netloc}"
        self.token = urllib.parse.parse_qs(parsed.fragment)["token"][0]
        self.stream_name = None
        self.connection = None
        self.lock = threading.Lock()
        self.bytes = 0
        self.finished = threading.Event()
        self.runs_finished = 0
        self.estops = []
        self.approvals = 0

    def headers(self):
        headers = {"Host": self.host, "Origin": self.origin, "Authorization": f"Bearer {self.token}",
                   "Content-Type": "application/json"}
        if self.stream_name is not None:
            headers["X-Event-Stream"] = self.stream_name
        return headers

    def ok(self, command, args=None):
        connection = http.client.HTTPConnection(self.host, timeout=WAIT_S)
        connection.request("POST", f"/ipc/{command}", body=json.dumps(args or {}), headers=self.headers())
        reply = connection.getresponse()
        body = reply.read()
        connection.close()
        if reply.status != 200:
            raise RuntimeError(f"{command}: {reply.status} {body[:200]!r}")
        return json.loads(body)

    def open_events(self):
        self.connection = http.client.HTTPConnection(self.host, timeout=WAIT_S * 4)
        self.connection.request("POST", "/ipc/events", body="{}", headers=self.headers())
        reply = self.connection.getresponse()
        assert reply.status == 200, reply.status
        self.stream_name = reply.getheader("X-Event-Stream")
        threading.Thread(target=self.read, args=(reply,), daemon=True).start()

    def read(self, reply):
        tail = b""
        try:
            while True:
                data = reply.read1(1 << 16)
                if not data:
                    return
                now = time.monotonic()
                seen = tail + data
                with self.lock:
                    self.bytes += len(data)
                    # Counted in what arrived now, with the tail of what came before (a marker may be cut).
                    self.runs_finished += seen.count(FINISHED) - tail.count(FINISHED)
                    self.estops += [now] * (seen.count(ESTOP) - tail.count(ESTOP))
                    self.approvals += seen.count(APPROVAL) - tail.count(APPROVAL)
                if FINISHED in seen:
                    self.finished.set()
                tail = data[-max(len(FINISHED), len(ESTOP), len(APPROVAL)):]
        except (OSError, http.client.HTTPException):
            return

    def stream_bytes(self):
        with self.lock:
            return self.bytes

    def finished_runs(self):
        with self.lock:
            return self.runs_finished

    def estop_events(self):
        with self.lock:
            return list(self.estops)

    def asked(self):
        """How many approval requests the stream carried."""
        with self.lock:
            return self.approvals

    def timed(self, command, args=None):
        """The round trip of `command` in milliseconds, and its answer."""
        start = time.monotonic()
        answer = self.ok(command, args)
        return (time.monotonic() - start) * 1000, answer


def memory_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field}")


def load_average():
    with open("/proc/loadavg") as loadavg:
        return loadavg.read().split()[0]


def use_model(page, model, ask_always=False):
    """Through `page`: the vault unlocked, and OpenAI's bench-model at the loopback `model` as the only one in
    the chain; every call asked about when `ask_always`."""
    page.ok("unlock_vault", {"passphrase": "correct horse battery staple"})
    page.ok("set_api_key", {"provider": "openai", "key": KEY})
    settings = page.ok("get_settings")
    settings["providers"]["openai"]["enabled"] = True
    settings["providers"]["openai"]["base_url"] = f"http://127.0.0.1:{model.server_address[1]}/v1"
    settings["fallback"]["chain"] = [{"provider": "openai", "model": "bench-model"}]
    if ask_always:
        settings["approvals"]["global"] = "ask_always"
    page.ok("save_settings", {"settings": settings})


class Started:
    """tolvar-agent --headless over a fresh data folder, its model provider the loopback server, with its
    pages' streams open; ended with end()."""

    def __init__(self, program, pages):
        self.home = tempfile.mkdtemp(prefix="tolvar-stream-bench-")
        self.model = ModelServer()
        threading.Thread(target=self.model.serve_forever, daemon=True).start()
        env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "data"),
                   TOLVAR_AGENT_FORCE_VAULT="")
        env.pop("DISPLAY", None)
        self.process = subprocess.Popen([program, "--headless"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True, env=env)
        address = self.process.stdout.readline().strip()
        self.pages = [Page(address) for _ in range(pages)]
        for page in self.pages:
            page.open_events()
        use_model(self.pages[0], self.model)

    def database(self):
        return os.path.join(self.home, "data", "com.ostrel.tolvaragent", "tolvar-agent.db")

    def end(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=WAIT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
        self.model.shutdown()
        self.model.server_close()
        shutil.rmtree(self.home, ignore_errors=True)


def one_run(program, text, piece, pages):
    """Runs one answer through a fresh program; its memory figures and each page's bytes."""
    started = Started(program, pages)
    try:
        process, model = started.process, started.model
        sender, others = started.pages[0], started.pages[1:]
        session_id = sender.ok("create_session", {"title": "bench"})["id"]
        for page in [sender] + others:
            page.ok("watch_runs", {"onEvent": "__CHANNEL__:1"})
        model.bodies.append(streamed_answer(text, piece))
        time.sleep(0.5)
        rss_before = memory_kib(process.pid, "VmRSS")
        # The peak from here on: the start's own is not the run's.
        try:
            with open(f"/proc/{process.pid}/clear_refs", "w") as clear_refs:
                clear_refs.write("5")
        except OSError as error:
            print(f"  (the peak includes the start: {error})")
        bytes_before = [page.stream_bytes() for page in [sender] + others]
        sender.ok("send_message", {"sessionId": session_id, "text": "answer at length", "images": [],
                                   "model": None, "onEvent": "__CHANNEL__:2"})
        for page in [sender] + others:
            if not page.finished.wait(WAIT_S):
                raise RuntimeError("the run did not finish")
        crossed = [page.stream_bytes() - before for page, before in zip([sender] + others, bytes_before)]
        time.sleep(1.0)
        return {"before": rss_before, "peak": memory_kib(process.pid, "VmHWM"),
                "after": memory_kib(process.pid, "VmRSS"), "bytes": crossed}
    finally:
        started.end()


def wait_for(condition, what, limit=WAIT_S):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what} did not happen")
        time.sleep(0.005)


def write_lock_held(database):
    """Whether another connection holds the database's write lock now."""
    import sqlite3
    connection = sqlite3.connect(database, timeout=0, isolation_level=None)
    try:
        connection.execute("BEGIN IMMEDIATE")
        connection.execute("ROLLBACK")
        return False
    except sqlite3.OperationalError:
        return True
    finally:
        connection.close()


def audit_rows(database):
    import sqlite3
    connection = sqlite3.connect(database, timeout=10)
    try:
        return connection.execute("SELECT COUNT(*) FROM audit_log WHERE kind IN ('estop', 'estop_resume')").fetchone()[0]
    finally:
        connection.close()


def stop_round_trips(program, rounds):
    """The stop's round trips idle, during four runs and with the database locked by another process."""
    started = Started(program, 1)
    page = started.pages[0]
    try:
        sessions = [page.ok("create_session", {"title": f"bench {k}"})["id"] for k in range(4)]
        page.ok("watch_runs", {"onEvent": "__CHANNEL__:1"})
        idle = {"list_sessions": [], "emergency_stop": [], "resume_after_estop": []}
        for _ in range(rounds):
            # Idle: the audit rows of the round before are written by now.
            time.sleep(0.1)
            for command in idle:
                idle[command].append(page.timed(command)[0])
        busy = {"list_sessions": [], "emergency_stop": []}
        channel = 2
        for _ in range(rounds):
            # Four runs, each streaming its answer for some seconds (a piece every 10 ms).
            sent = started.model.sent()
            finished = page.finished_runs()
            started.model.bodies.extend(slow_answer(400, 0.01) for _ in sessions)
            for session_id in sessions:
                channel += 1
                page.ok("send_message", {"sessionId": session_id, "text": "go on", "images": [], "model": None,
                                         "onEvent": f"__CHANNEL__:{channel}"})
            wait_for(lambda: started.model.sent() >= sent + 4 * 20, "four runs streaming")
            busy["list_sessions"].append(page.timed("list_sessions")[0])
            busy["emergency_stop"].append(page.timed("emergency_stop")[0])
            wait_for(lambda: page.finished_runs() >= finished + 4, "the four runs' end")
            page.ok("resume_after_estop")
        med = statistics.median
        print(f"the stop's round trip (medians of {rounds}):")
        print(f"  idle:            emergency_stop {med(idle['emergency_stop']):6.2f} ms, resume_after_estop "
              f"{med(idle['resume_after_estop']):6.2f} ms; list_sessions {med(idle['list_sessions']):6.2f} ms; "
              f"ratio {med(idle['emergency_stop']) / med(idle['list_sessions']):.2f} (target at most 2)")
        print(f"  during four runs: emergency_stop {med(busy['emergency_stop']):6.2f} ms (max "
              f"{max(busy['emergency_stop']):.1f}); list_sessions {med(busy['list_sessions']):6.2f} ms (max "
              f"{max(busy['list_sessions']):.1f}); ratio "
              f"{med(busy['emergency_stop']) / med(busy['list_sessions']):.2f} (target at most 2)")

        database = started.database()
        for hold_s in (3, 6):
            rows_before = audit_rows(database)
            holder = subprocess.Popen(["sqlite3", "-batch", database], stdin=subprocess.PIPE, text=True)
            holder.stdin.write(".timeout 10000\nBEGIN IMMEDIATE;\nINSERT INTO settings (key, json) VALUES "
                               "('bench-hold', '{}');\n")
            holder.stdin.flush()
            wait_for(lambda: write_lock_held(database), "the other process's lock")
            held_at = time.monotonic()
            let_go = []

            def let_go_of_the_lock():
                holder.stdin.close()
                holder.wait()
                let_go.append(time.monotonic())

            release = threading.Timer(hold_s, let_go_of_the_lock)
            release.start()
            events = len(page.estop_events())
            asked = time.monotonic()
            stop_ms, _ = page.timed("emergency_stop")
            wait_for(lambda: len(page.estop_events()) > events, "the stop's event")
            stop_event_ms = (page.estop_events()[events] - asked) * 1000
            app_info_ms, _ = page.timed("app_info")
            list_ms, _ = page.timed("list_sessions")
            asked = time.monotonic()
            resume_ms, _ = page.timed("resume_after_estop")
            wait_for(lambda: len(page.estop_events()) > events + 1, "the release's event")
            resume_event_ms = (page.estop_events()[events + 1] - asked) * 1000
            release.join()
            try:
                wait_for(lambda: audit_rows(database) >= rows_before + 2, "the two audit rows", limit=10)
                rows = f"both audit rows written {(time.monotonic() - let_go[0]) * 1000:.0f} ms after the lock was let go"
            except RuntimeError:
                rows = f"{audit_rows(database) - rows_before} of the 2 audit rows written"
            print(f"  with the write lock held {hold_s} s by another process: emergency_stop {stop_ms:.1f} ms, its "
                  f"event at the page after {stop_event_ms:.1f} ms; resume_after_estop {resume_ms:.1f} ms, its event "
                  f"after {resume_event_ms:.1f} ms (target: within 300 ms); app_info {app_info_ms:.1f} ms, "
                  f"list_sessions {list_ms:.1f} ms meanwhile; {rows}")
    finally:
        started.end()


def memory(args):
    big = answer_text(args.answer_mib << 20)
    mib = 1 << 20
    print(f"memory, an answer of {len(big) / mib:.0f} MiB in pieces of 1,000 bytes "
          f"(medians of {args.rounds} fresh processes; growth over the figure before / the answer's size):")
    for pages in (1, 2):
        runs = [one_run(args.program, big, 1000, pages) for _ in range(args.rounds)]
        before = statistics.median(r["before"] for r in runs) * 1024
        peak = statistics.median(r["peak"] for r in runs) * 1024
        after = statistics.median(r["after"] for r in runs) * 1024
        print(f"  {pages} page{'s' if pages > 1 else ' '}: before {before / mib:6.1f} MiB, peak {peak / mib:6.1f} MiB "
              f"(+{(peak - before) / len(big):.2f}x, {(peak - before) / len(big) / pages:.2f}x per page), "
              f"a second after {after / mib:6.1f} MiB (+{(after - before) / len(big):.2f}x)")


def bytes_on_streams(args):
    small = answer_text(args.small_kb * 1000)
    runs = [one_run(args.program, small, args.delta, 2) for _ in range(args.rounds)]
    sending = statistics.median(r["bytes"][0] for r in runs)
    watching = statistics.median(r["bytes"][1] for r in runs)
    print(f"bytes on the stream, an answer of {len(small):,} bytes in pieces of {args.delta} "
          f"(medians of {args.rounds}):")
    print(f"  sending page  {sending:>12,.0f} bytes, {sending / len(small):.2f} per byte of the answer")
    print(f"  watching page {watching:>12,.0f} bytes, {watching / len(small):.2f} per byte of the answer "
          f"({watching / sending:.2f}x the sending page)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--answer-mib", type=int, default=16)
    parser.add_argument("--small-kb", type=int, default=300)
    parser.add_argument("--delta", type=int, default=25)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--stop-rounds", type=int, default=15)
    parser.add_argument("--only", choices=["memory", "bytes", "stop"])
    args = parser.parse_args()
    print(f"load average {load_average()} before")
    if args.only in (None, "memory"):
        memory(args)
    if args.only in (None, "bytes"):
        bytes_on_streams(args)
    if args.only in (None, "stop"):
        stop_round_trips(args.program, args.stop_rounds)
    print(f"load average {load_average()} after")


if __name__ == "__main__":
    sys.exit(main())
