#!/usr/bin/env python3
"""A streamed answer through the program's bridge: its memory and the bytes it puts on the pages' streams,
as ratios to the answer's own size.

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

The load average is printed beside the figures.

Usage: stream_bench.py TOLVAR_AGENT [--answer-mib 16] [--small-kb 300] [--delta 25] [--rounds 3]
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
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def streamed_answer(text, piece):
    pieces = [chunk({"role": "assistant", "content": ""})]
    pieces += [chunk({"content": text[at:at + piece]}) for at in range(0, len(text), piece)]
    pieces += [chunk(finish="stop"), chunk(usage={"prompt_tokens": 10, "completion_tokens": 10, "total_tokens": 20}),
               "data: [DONE]\n\n"]
    return "".join(pieces).encode()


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
                with self.lock:
                    self.bytes += len(data)
                if FINISHED in tail + data:
                    self.finished.set()
                tail = data[-len(FINISHED):]
        except (OSError, http.client.HTTPException):
            return

    def stream_bytes(self):
        with self.lock:
            return self.bytes


def memory_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field}")


def load_average():
    with open("/proc/loadavg") as loadavg:
        return loadavg.read().split()[0]


def one_run(program, text, piece, pages):
    """Runs one answer through a fresh program; its memory figures and each page's bytes."""
    home = tempfile.mkdtemp(prefix="tolvar-stream-bench-")
    model = ModelServer()
    threading.Thread(target=model.serve_forever, daemon=True).start()
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), TOLVAR_AGENT_FORCE_VAULT="")
    env.pop("DISPLAY", None)
    process = subprocess.Popen([program, "--headless"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True, env=env)
    try:
        address = process.stdout.readline().strip()
        sender = Page(address)
        others = [Page(address) for _ in range(pages - 1)]
        for page in [sender] + others:
            page.open_events()
        sender.ok("unlock_vault", {"passphrase": "correct horse battery staple"})
        sender.ok("set_api_key", {"provider": "openai", "key": KEY})
        settings = sender.ok("get_settings")
        settings["providers"]["openai"]["enabled"] = True
        settings["providers"]["openai"]["base_url"] = f"http://127.0.0.1:{model.server_address[1]}/v1"
        settings["fallback"]["chain"] = [{"provider": "openai", "model": "bench-model"}]
        sender.ok("save_settings", {"settings": settings})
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
        process.terminate()
        try:
            process.wait(timeout=WAIT_S)
        except subprocess.TimeoutExpired:
            process.kill()
        model.shutdown()
        model.server_close()
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--answer-mib", type=int, default=16)
    parser.add_argument("--small-kb", type=int, default=300)
    parser.add_argument("--delta", type=int, default=25)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    print(f"load average {load_average()} before")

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

    small = answer_text(args.small_kb * 1000)
    runs = [one_run(args.program, small, args.delta, 2) for _ in range(args.rounds)]
    sending = statistics.median(r["bytes"][0] for r in runs)
    watching = statistics.median(r["bytes"][1] for r in runs)
    print(f"bytes on the stream, an answer of {len(small):,} bytes in pieces of {args.delta} "
          f"(medians of {args.rounds}):")
    print(f"  sending page  {sending:>12,.0f} bytes, {sending / len(small):.2f} per byte of the answer")
    print(f"  watching page {watching:>12,.0f} bytes, {watching / len(small):.2f} per byte of the answer "
          f"({watching / sending:.2f}x the sending page)")
    print(f"load average {load_average()} after")


if __name__ == "__main__":
    sys.exit(main())
