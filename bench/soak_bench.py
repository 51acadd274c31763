#!/usr/bin/env python3
"""A long session: `tolvar-agent --headless` over a data folder on disk for --minutes (default 30) while
runs answer, pages read and another process holds the database's write lock now and then; its memory
over that time, and the store's write-ahead log once slow readers are done.

What goes on meanwhile, each on threads of its own, drawn from one seeded random source:
  - four runs at once, one per page, each 1 to 2 s after the last, against a stand-in of an
    OpenAI-compatible model server on loopback: answers of 1 to 8 kB in pieces of 200 bytes, one in a
    hundred a long one of 256 kB to 1 MB, and one in four first asking for a file of the workspace
    (fs_read, allowed by the default policy); a new chat every 20 runs;
  - a page's short reads every 0.3 s: list_sessions, a page of load_session (50 messages) of a chat
    the runs write, usage_summary, daily_costs, app_info;
  - every 150 s four pages reading a chat of 10 MiB (5,000 messages) whole at 250 KB/s each, about
    40 s; the write-ahead log's size is taken while they read and 10 s after they are done;
  - every 120 s another process (the sqlite3 program) holding the write lock for 3 to 12 s.

Every 5 s the program's resident memory, its threads, the malloc arenas of glibc (each thread arena
is a 64 MiB-aligned heap of its own in the process's maps; the figure is their count and what of them
is resident), the database and its write-ahead log are taken; a line is printed each minute.

Printed at the end: the resident memory after the first 5 minutes and at the end (each the median of
the samples over the 30 s before, when no slow readers read: what the program holds, not what a long
answer in flight holds for a moment), and their ratio (target: the end within 10 % of the figure at 5
minutes); the arenas then; the write-ahead log 10 s
after each group of slow readers was done (target: under the bound the README names, 4 MiB); the runs
finished and the load average beside them.

Usage: soak_bench.py TOLVAR_AGENT [--minutes 30] [--first 5] [--seed 89] [--dir DIR]
"""
import argparse
import http.server
import json
import os
import random
import shutil
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stream_bench import answer_events, chunk, load_average, memory_kib  # noqa: E402
from store_wait_bench import Agent, Lock, new_home, paced_read, post, prepared  # noqa: E402

MIB = 1 << 20
HEAP_ALIGN = 64 * MIB
WAL_BOUND = 4 * MIB
LONG_CHAT = "long"


class SoakModel(http.server.ThreadingHTTPServer):
    """Answers from what the request holds, so that runs at once need no order: a request whose last
    message is a tool result gets text; a user message asking `[tool]` first gets a call of fs_read; the
    text's size is the user message's `[size N]`."""

    daemon_threads = True

    def __init__(self, workspace_file):
        super().__init__(("127.0.0.1", 0), SoakHandler)
        self.workspace_file = workspace_file


class SoakHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        request = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        messages = request.get("messages", [])
        last = messages[-1] if messages else {}
        asked = next((m for m in reversed(messages) if m.get("role") == "user"), {})
        asked_text = asked.get("content") if isinstance(asked.get("content"), str) else json.dumps(asked)
        size = int(asked_text.split("[size ")[1].split("]")[0]) if "[size " in asked_text else 2000
        if last.get("role") != "tool" and "[tool]" in asked_text:
            call = {"tool_calls": [{"index": 0, "id": f"call_{random.getrandbits(48):x}", "type": "function",
                                    "function": {"name": "fs_read",
                                                 "arguments": json.dumps({"path": self.server.workspace_file})}}]}
            events = [chunk({"role": "assistant", "content": None}), chunk(call), chunk(finish="tool_calls"),
                      chunk(usage={"prompt_tokens": 100, "completion_tokens": 20, "total_tokens": 120}),
                      "data: [DONE]\n\n"]
        else:
            events = answer_events(("lorem ipsum dolor sit amet " * (size // 27 + 1))[:size], 200)
        body = "".join(events).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass


def arenas(pid):
    """glibc's malloc arenas in the process: their count and resident KiB. The main arena is the [heap]
    mapping; each thread arena is a heap mapped at a 64 MiB-aligned address, its used part read-write and
    the rest of the 64 MiB reserved (---p)."""
    regions = []
    with open(f"/proc/{pid}/smaps") as smaps:
        current = None
        for line in smaps:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5 and ":" in fields[3]:
                start, end = (int(part, 16) for part in fields[0].split("-"))
                current = {"start": start, "end": end, "perms": fields[1], "anonymous": len(fields) == 5,
                           "main": fields[-1] == "[heap]", "rss": 0}
                regions.append(current)
            elif fields[0] == "Rss:" and current is not None:
                current["rss"] = int(fields[1])
    count, rss = 0, 0
    for k, region in enumerate(regions):
        if region["main"]:
            count += 1
            rss += region["rss"]
        if not region["anonymous"] or region["perms"] != "rw-p" or region["start"] % HEAP_ALIGN:
            continue
        reserved = regions[k + 1] if k + 1 < len(regions) else None
        whole = region["end"] - region["start"] == HEAP_ALIGN
        if whole or (reserved and reserved["perms"] == "---p" and reserved["start"] == region["end"]
                     and reserved["end"] - region["start"] == HEAP_ALIGN):
            count += 1
            rss += region["rss"]
    return count, rss


def threads(pid):
    return memory_kib(pid, "Threads")


def file_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


class Soak:
    def __init__(self, args):
        self.args = args
        self.random = random.Random(args.seed)
        self.random_lock = threading.Lock()
        self.end_at = None
        self.failures = []
        self.refused_locked = 0
        self.runs_finished = 0
        self.counts_lock = threading.Lock()
        self.wal_after_readers = []
        self.wal_while_readers = []

    def draw(self, fn):
        with self.random_lock:
            return fn(self.random)

    def running(self):
        return time.monotonic() < self.end_at

    def pause(self, seconds):
        time.sleep(max(0.0, min(seconds, self.end_at - time.monotonic())))

    def failed(self, what):
        with self.counts_lock:
            # A write refused after the busy limit while the other process holds the lock is as meant.
            if "database is locked" in what:
                self.refused_locked += 1
            elif len(self.failures) < 20:
                self.failures.append(what)

    def runs(self, page):
        """Runs one after the other on `page`, a new chat every 20."""
        channel = 10
        session_id = None
        done = 0
        while self.running():
            if done % 20 == 0:
                status, body = post(page, "create_session", {"title": f"soak {done}"})
                if status != 200:
                    self.failed(f"create_session {status} {body[:120]!r}")
                    self.pause(1.0)
                    continue
                session_id = json.loads(body)["id"]
            size = self.draw(lambda r: r.randint(256_000, 1_000_000) if r.random() < 0.01 else r.randint(1000, 8000))
            tool = self.draw(lambda r: r.random() < 0.25)
            channel += 1
            finished = page.finished_runs()
            status, body = post(page, "send_message", {"sessionId": session_id, "images": [], "model": None,
                                                       "text": f"go on [size {size}]{' [tool]' if tool else ''}",
                                                       "onEvent": f"__CHANNEL__:{channel}"})
            if status != 200:
                self.failed(f"send_message {status} {body[:120]!r}")
                self.pause(1.0)
                continue
            deadline = time.monotonic() + 120
            while page.finished_runs() <= finished and time.monotonic() < deadline:
                time.sleep(0.02)
            if page.finished_runs() <= finished:
                self.failed("a run did not finish within 120 s")
            done += 1
            with self.counts_lock:
                self.runs_finished += 1
            self.pause(self.draw(lambda r: r.uniform(1.0, 2.0)))
        self.last_session = session_id

    def short_reads(self, page):
        sessions = []
        while self.running():
            kind = self.draw(lambda r: r.randrange(5))
            if kind == 0 or not sessions:
                status, body = post(page, "list_sessions")
                if status == 200:
                    sessions = [s["id"] for s in json.loads(body)][:40]
            elif kind == 1:
                session_id = self.draw(lambda r: r.choice(sessions))
                status, _ = post(page, "load_session", {"sessionId": session_id, "limit": 50})
            elif kind == 2:
                session_id = self.draw(lambda r: r.choice(sessions))
                status, _ = post(page, "usage_summary", {"sessionId": session_id})
            elif kind == 3:
                status, _ = post(page, "daily_costs", {"days": 30})
            else:
                status, _ = post(page, "app_info")
            if status != 200 and kind != 2:
                self.failed(f"short read {kind}: {status}")
            self.pause(0.3)

    def slow_readers(self, page, database):
        """A group of four every 150 s from the first minute on, each reading for about 40 s: none reads in
        the 30 s before the figures taken after the first 5 minutes and at the end."""
        start = self.end_at - self.args.minutes * 60
        group = 0
        while start + 60 + 150 * group + 90 <= self.end_at:
            self.pause(start + 60 + 150 * group - time.monotonic())
            group += 1
            readers = [threading.Thread(target=paced_read, args=(page, LONG_CHAT, 250_000), daemon=True)
                       for _ in range(4)]
            for reader in readers:
                reader.start()
            self.pause(20)
            self.wal_while_readers.append(file_size(database + "-wal"))
            for reader in readers:
                reader.join(300)
            time.sleep(10)
            self.wal_after_readers.append(file_size(database + "-wal"))

    def locks(self, database):
        self.pause(90)
        while self.running() and self.end_at - time.monotonic() > 30:
            hold = self.draw(lambda r: r.uniform(3, 12))
            lock = Lock(database)
            time.sleep(hold)
            lock.let_go()
            self.pause(120)


def take_sample(pid, database, start, runs):
    count, arena_rss = arenas(pid)
    return {"at": time.monotonic() - start, "rss": memory_kib(pid, "VmRSS"), "threads": threads(pid),
            "arenas": count, "arena_rss": arena_rss, "db": file_size(database), "wal": file_size(database + "-wal"),
            "runs": runs, "load": load_average()}


def held_before(samples, at, key):
    return statistics.median(sample[key] for sample in samples if at - 30 <= sample["at"] <= at)


def sample_line(sample):
    return (f"  {sample['at'] / 60:5.1f} min: RSS {sample['rss'] / 1024:6.1f} MiB, {sample['threads']:3d} threads, "
            f"{sample['arenas']:2d} arenas holding {sample['arena_rss'] / 1024:5.1f} MiB, database "
            f"{sample['db'] / MIB:5.1f} MiB, log {sample['wal'] / MIB:5.1f} MiB, runs {sample['runs']}, load "
            f"{sample['load']}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--first", type=float, default=5)
    parser.add_argument("--seed", type=int, default=89)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    print(f"load average {load_average()} before; a soak of {args.minutes:g} minutes")

    home = prepared(args, "soak", [(LONG_CHAT, 5000, 2000, None)])
    workspace = os.path.join(home, "workspace")
    os.makedirs(workspace, exist_ok=True)
    workspace_file = os.path.join(workspace, "notes.txt")
    with open(workspace_file, "w") as notes:
        notes.write("a line of notes\n" * 400)
    model = SoakModel(workspace_file)
    threading.Thread(target=model.serve_forever, daemon=True).start()
    agent = Agent(args.program, home, model)
    soak = Soak(args)
    try:
        agent.start(pages=4)
        settings = agent.pages[0].ok("get_settings")
        settings["workspace_roots"] = [workspace]
        agent.pages[0].ok("save_settings", {"settings": settings})
        pid = agent.process.pid
        database = agent.database()
        start = time.monotonic()
        soak.end_at = start + args.minutes * 60
        workers = [threading.Thread(target=soak.runs, args=(page,), daemon=True) for page in agent.pages]
        workers += [threading.Thread(target=soak.short_reads, args=(agent.pages[0],), daemon=True),
                    threading.Thread(target=soak.slow_readers, args=(agent.pages[1], database), daemon=True),
                    threading.Thread(target=soak.locks, args=(database,), daemon=True)]
        for worker in workers:
            worker.start()
        samples = []
        first = None
        next_line = start
        while soak.running():
            sample = take_sample(pid, database, start, soak.runs_finished)
            samples.append(sample)
            if first is None and sample["at"] >= args.first * 60:
                first = sample
            if time.monotonic() >= next_line:
                print(sample_line(sample), flush=True)
                next_line += 60
            soak.pause(5)
        for worker in workers:
            worker.join(300)
        end = take_sample(pid, database, start, soak.runs_finished)
        samples.append(end)
        print(sample_line(end))
        first = first or samples[0]
        peak = max(sample["rss"] for sample in samples)
        # What it holds then, not what a long answer or a run in flight holds for a moment: the median of
        # the samples over the 30 s before (no slow readers read then).
        held_first = held_before(samples, first["at"], "rss")
        held_end = held_before(samples, end["at"], "rss")
        print(f"resident memory after {args.first:g} minutes {held_first / 1024:.1f} MiB, at the end "
              f"{held_end / 1024:.1f} MiB (medians of the 30 s before): {held_end / held_first:.3f} of it (target: at "
              f"most 1.10); the samples at those moments {first['rss'] / 1024:.1f} and {end['rss'] / 1024:.1f} MiB; "
              f"peak {peak / 1024:.1f} MiB; arenas {first['arenas']} then {end['arenas']} holding "
              f"{held_before(samples, first['at'], 'arena_rss') / 1024:.1f} and "
              f"{held_before(samples, end['at'], 'arena_rss') / 1024:.1f} MiB; {end['runs']} runs; load "
              f"{first['load']} then {end['load']}")
        print("write-ahead log while four pages read slowly: "
              + (", ".join(f"{size / MIB:.1f}" for size in soak.wal_while_readers) or "none") + " MiB; 10 s after "
              "they were done: " + (", ".join(f"{size / MIB:.1f}" for size in soak.wal_after_readers) or "none")
              + f" MiB (target: at most {WAL_BOUND / MIB:.0f} MiB)")
        print(f"{soak.refused_locked} writes refused with \"database is locked\" while the other process held "
              "the lock")
        if soak.failures:
            print(f"failures ({len(soak.failures)} shown): " + "; ".join(soak.failures))
    finally:
        soak.end_at = time.monotonic()
        if agent.process is not None and agent.process.poll() is None:
            agent.stop()
        model.shutdown()
        shutil.rmtree(home, ignore_errors=True)
    print(f"load average {load_average()} after")


if __name__ == "__main__":
    sys.exit(main())
