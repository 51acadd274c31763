#!/usr/bin/env python3
"""What the pages and the emergency stop wait on the database: `tolvar-agent --headless` over a data
folder on disk, another process (the sqlite3 program) holding the database's write lock where a scenario
says so, pages of the main window on loopback, runs against a stand-in of an OpenAI-compatible model
server on loopback.

  - stop: the emergency stop (its round trip, and its "estop" event at the page), its release and
    app_info, pressed 0.5 s after a page's store command while the lock is held: list_sessions while four
    runs write their last messages (lock 6 s), create_session with no run (lock 3 s and 6 s); and, with no
    other process at all, 20 ms after a list_sessions asked 20 ms after a page began to read a chat of
    100,000 messages (medians and max of --rounds). Target: within 300 ms.
  - reads: with the lock held 12 s while the pages' writes wait for it, list_sessions and load_session of
    a chat of 1,000 messages. Target: within the busy limit (5 s), at once as the goal.
  - memory: load_session of a chat of 179 MiB (100,000 messages) read by a page that waits 2 s after the
    reply's first bytes, then reads the rest; one such page, and three at once. Printed: the resident
    memory before, its peak meanwhile and a second after the pages closed, as growth over the figure
    before. Targets: at most 64 MiB more meanwhile (one page), within 64 MiB of before after.
  - damaged: load_session of a chat of 100 messages whose 6th row does not read back, and of one of 3,000
    whose 2,991st does not: the status and the answer. Target: the store's error, the same for both.
  - pressure: with the lock held 30 s and 16 of the page's writes waiting for it (create_session), and then
    with 16 pages reading a chat of 24 MiB at 250 KB/s each, list_sessions and a page of load_session (50
    messages) 1, 10 and 20 s in: their statuses and times; and when each write answered after it was
    asked. Targets: 200 within 1 s; each write within the busy limit (5 s) and its last pause.
  - sends: four send_message into one chat, and then into four chats, while the lock is held 30 s, with a
    usage_summary asked 1 s in: when each answered after it was asked; then 16 sends into 16 chats waiting
    out a 12 s lock, with key_status, set_api_key and unlock_vault asked 1 s in: their statuses, times and
    answers. Targets: each send and the usage_summary within 5.5 s of its asking; the key and vault
    commands answered (200), not refused.
  - steady: a page reading a chat of 24 MiB (whole) at 100 KB/s, and one that reads 1 MiB of it and stops:
    what the first got, and when the second was cut. Targets: all of it, its last chunk included; the one
    that stops within 20 s.
  - log: the database's write-ahead log while four pages read a chat of 10 MiB at 500 KB/s each and
    four runs store answers of 256 kB, each 0.5 s after the last, then once the readers are done while the runs
    go on for 10 s, and 10 s after the runs ended too. Target: back under 4 MiB (the README's bound)
    once the readers are done.
  - quit: SIGTERM while 1 and 5 runs wait on questions (approvals) and another process holds the lock:
    the time to the process's end, and whether a new start on the same data folder succeeds after it.
    Target: within 6 s, and it does.

The load average is printed beside the figures. Data folders go under --dir (default: the system's
temporary folder; it must be on a disk, not tmpfs, for the figures to mean what they say).

Usage: store_wait_bench.py TOLVAR_AGENT [--rounds 15] [--dir DIR]
                           [--only stop|reads|memory|damaged|pressure|sends|steady|log|quit]
"""
import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stream_bench import (KEY, ModelServer, Page, answer_text, chunk, load_average, memory_kib,  # noqa: E402
                          slow_answer, streamed_answer, use_model, wait_for, write_lock_held)

WAIT_S = 120
MIB = 1 << 20


def raw_request(page, command, args):
    body = json.dumps(args)
    return (f"POST /ipc/{command} HTTP/1.1\r\nHost: {page.host}\r\nOrigin: {page.origin}\r\n"
            f"Authorization: Bearer {page.token}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n{body}").encode()


def post(page, command, args=None):
    """The status and body of `command`, as a page reads them (the body whole, chunked or not)."""
    connection = http.client.HTTPConnection(page.host, timeout=WAIT_S)
    connection.request("POST", f"/ipc/{command}", body=json.dumps(args or {}), headers=page.headers())
    reply = connection.getresponse()
    try:
        body = reply.read()
    except http.client.IncompleteRead as cut:
        body = cut.partial + b" [the reply broke off]"
    connection.close()
    return reply.status, body


class Agent:
    """tolvar-agent --headless over the data folder in `home` (kept between starts), with a model server."""

    def __init__(self, program, home, model=None):
        self.program = program
        self.home = home
        self.model = model
        self.process = None
        self.pages = []
        self.log = os.path.join(home, "stderr.log")

    def start(self, pages=1, configure=True, ask_always=False):
        env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "data"),
                   TOLVAR_AGENT_FORCE_VAULT="")
        env.pop("DISPLAY", None)
        self.started_at = time.monotonic()
        with open(self.log, "a") as log:
            self.process = subprocess.Popen([self.program, "--headless"], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=log, text=True, env=env)
        address = self.process.stdout.readline().strip()
        if not address:
            self.process.wait(timeout=WAIT_S)
            return False
        self.pages = [Page(address) for _ in range(pages)]
        for page in self.pages:
            page.open_events()
        if configure and self.model is not None:
            use_model(self.pages[0], self.model, ask_always)
        return True

    def database(self):
        return os.path.join(self.home, "data", "com.ostrel.tolvaragent", "tolvar-agent.db")

    def stop(self):
        """SIGTERM; the seconds until the process ended."""
        asked = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=WAIT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        return time.monotonic() - asked


class Lock:
    """Another process (the sqlite3 program) holding the database's write lock until let go."""

    def __init__(self, database):
        self.holder = subprocess.Popen(["sqlite3", "-batch", database], stdin=subprocess.PIPE, text=True)
        self.holder.stdin.write(".timeout 20000\nBEGIN IMMEDIATE;\nINSERT INTO settings (key, json) VALUES "
                                "('bench-hold', '{}');\n")
        self.holder.stdin.flush()
        wait_for(lambda: write_lock_held(database), "the other process's lock")
        self.taken = time.monotonic()

    def let_go(self):
        if self.holder.stdin.closed:
            return
        self.holder.stdin.close()
        self.holder.wait()

    def let_go_at(self, seconds):
        timer = threading.Timer(max(0.0, self.taken + seconds - time.monotonic()), self.let_go)
        timer.start()
        return timer


def in_thread(fn):
    """Runs `fn` on a thread; the returned function waits for it and gives its result."""
    result = {}

    def run():
        start = time.monotonic()
        try:
            result["value"] = fn()
        except Exception as error:  # noqa: BLE001 - reported with the figures
            result["value"] = f"failed: {error}"
        result["ms"] = (time.monotonic() - start) * 1000

    thread = threading.Thread(target=run, daemon=True)
    thread.start()

    def join():
        thread.join(WAIT_S)
        return result.get("ms"), result.get("value")

    return join


def the_stop(page):
    """The stop's round trip and its event's arrival, app_info, the release's round trip and event (ms)."""
    events = len(page.estop_events())
    asked = time.monotonic()
    stop_ms, _ = page.timed("emergency_stop")
    wait_for(lambda: len(page.estop_events()) > events, "the stop's event")
    event_ms = (page.estop_events()[events] - asked) * 1000
    info_ms, _ = page.timed("app_info")
    asked = time.monotonic()
    resume_ms, _ = page.timed("resume_after_estop")
    wait_for(lambda: len(page.estop_events()) > events + 1, "the release's event")
    resume_event_ms = (page.estop_events()[events + 1] - asked) * 1000
    return {"stop": stop_ms, "event": event_ms, "app_info": info_ms, "resume": resume_ms,
            "resume_event": resume_event_ms}


def stop_figures(figures):
    return (f"emergency_stop {figures['stop']:.1f} ms (event {figures['event']:.1f} ms), app_info "
            f"{figures['app_info']:.1f} ms, resume_after_estop {figures['resume']:.1f} ms (event "
            f"{figures['resume_event']:.1f} ms)")


def message_json(k, size):
    text = f"message {k} " + "x" * max(0, size - 90)
    return json.dumps({"id": f"m{k:06}", "role": "user" if k % 2 == 0 else "assistant",
                       "parts": [{"type": "text", "text": text}]}, separators=(",", ":"))


def fill_chat(database, session_id, count, size, damaged=None):
    """Stores a chat of `count` messages of about `size` bytes each; the row `damaged` (1-based) holds a
    message that does not read back."""
    connection = sqlite3.connect(database, timeout=30)
    stamp = "2026-01-01T00:00:00+00:00"
    connection.execute("INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?, ?, ?, ?)",
                       (session_id, session_id, stamp, stamp))
    rows = []
    for k in range(count):
        text = message_json(k, size)
        if damaged is not None and k + 1 == damaged:
            text = text.replace('"role":"user"', '"role":"User"').replace('"role":"assistant"', '"role":"Assistant"')
        rows.append((f"{session_id}-m{k}", session_id, k + 1, "user", text, stamp))
    connection.executemany("INSERT INTO messages (id, session_id, seq, role, json, created_at) VALUES (?, ?, ?, ?, ?, ?)",
                           rows)
    connection.commit()
    connection.close()


def new_home(args, name):
    return tempfile.mkdtemp(prefix=f"tolvar-store-wait-{name}-", dir=args.dir)


def prepared(args, name, chats):
    """A data folder made by the program, with `chats` (session id, count, size, damaged) stored in it."""
    home = new_home(args, name)
    agent = Agent(args.program, home)
    if not agent.start(configure=False):
        raise RuntimeError("the program did not start")
    agent.stop()
    for chat in chats:
        fill_chat(agent.database(), *chat)
    return home


def started(args, name, chats, pages=1):
    """The program started on a data folder prepared with `chats`, with `pages` pages."""
    agent = Agent(args.program, prepared(args, name, chats))
    agent.start(pages=pages)
    return agent


def with_model(args, name):
    """The program started on a new data folder with a stand-in model server as its model; both to be ended."""
    model = ModelServer()
    threading.Thread(target=model.serve_forever, daemon=True).start()
    agent = Agent(args.program, new_home(args, name), model)
    agent.start()
    return agent, model


def stop_scenarios(args):
    print("the stop while a page's store command waits (target: within 300 ms):")
    agent, model = with_model(args, "stop")
    home = agent.home
    page = agent.pages[0]
    try:
        page.ok("watch_runs", {"onEvent": "__CHANNEL__:1"})
        sessions = [page.ok("create_session", {"title": f"bench {k}"})["id"] for k in range(4)]
        # Four runs whose answers end while the lock is held: their last messages wait for it.
        finished = page.finished_runs()
        sent = model.sent()
        model.bodies.extend(slow_answer(40, 0.01) for _ in sessions)
        for k, session_id in enumerate(sessions):
            page.ok("send_message", {"sessionId": session_id, "text": "go on", "images": [], "model": None,
                                     "onEvent": f"__CHANNEL__:{k + 2}"})
        lock = Lock(agent.database())
        release = lock.let_go_at(6)
        pieces = len(slow_answer(40, 0.01)[0])
        wait_for(lambda: model.sent() >= sent + 4 * pieces, "the four answers")
        time.sleep(0.2)
        asked = in_thread(lambda: page.timed("list_sessions")[0])
        time.sleep(0.5)
        figures = the_stop(page)
        list_ms, _ = asked()
        release.join()
        wait_for(lambda: page.finished_runs() >= finished + 4, "the four runs' end")
        print(f"  lock 6 s, four runs writing, list_sessions asked 0.5 s before: {stop_figures(figures)}; "
              f"list_sessions {list_ms:.0f} ms")
        for hold_s in (3, 6):
            lock = Lock(agent.database())
            release = lock.let_go_at(hold_s)
            asked = in_thread(lambda: page.timed("create_session", {"title": "while locked"})[0])
            time.sleep(0.5)
            figures = the_stop(page)
            create_ms, _ = asked()
            release.join()
            print(f"  lock {hold_s} s, no run, create_session asked 0.5 s before: {stop_figures(figures)}; "
                  f"create_session {create_ms:.0f} ms")
    finally:
        agent.stop()
        model.shutdown()
        shutil.rmtree(home, ignore_errors=True)

    home = prepared(args, "stop-long", [("long", 100000, 1800, None)])
    agent = Agent(args.program, home)
    agent.start()
    page = agent.pages[0]
    try:
        rounds = {"stop": [], "event": [], "resume": [], "app_info": []}
        for _ in range(args.rounds):
            opened = in_thread(lambda: post(page, "load_session", {"sessionId": "long"}))
            time.sleep(0.02)
            listed = in_thread(lambda: page.timed("list_sessions")[0])
            time.sleep(0.02)
            figures = the_stop(page)
            for key in rounds:
                rounds[key].append(figures[key])
            listed()
            status, body = opened()[1]
            if status != 200:
                raise RuntimeError(f"load_session answered {status}")
        med = statistics.median
        print(f"  no lock, 20 ms after list_sessions, 40 ms after a page began to read 100,000 messages "
              f"({len(body) / MIB:.0f} MiB), {args.rounds} rounds: emergency_stop median "
              f"{med(rounds['stop']):.1f} ms, max {max(rounds['stop']):.1f} ms (event median "
              f"{med(rounds['event']):.1f} ms, max {max(rounds['event']):.1f}); resume_after_estop median "
              f"{med(rounds['resume']):.1f} ms, max {max(rounds['resume']):.1f} ms; app_info median "
              f"{med(rounds['app_info']):.1f} ms, max {max(rounds['app_info']):.1f} ms")
    finally:
        agent.stop()
        shutil.rmtree(home, ignore_errors=True)


def reads_scenario(args):
    print("the reads with the lock held 12 s while writes wait for it (target: within the busy limit, 5 s):")
    agent = started(args, "reads", [("chat", 1000, 1800, None)], pages=2)
    writer, reader = agent.pages
    try:
        lock = Lock(agent.database())
        release = lock.let_go_at(12)
        writes = []

        def keep_writing():
            # A page's writes one after the other, each waiting for the lock, while it is held.
            while not lock.holder.stdin.closed:
                writes.append(post(writer, "create_session", {"title": "while locked"})[0])

        writing = threading.Thread(target=keep_writing, daemon=True)
        writing.start()
        for at in (1, 4, 7):
            time.sleep(max(0.0, lock.taken + at - time.monotonic()))
            listed = in_thread(lambda: reader.timed("list_sessions")[0])
            loaded = in_thread(lambda: post(reader, "load_session", {"sessionId": "chat"}))
            list_ms, _ = listed()
            load_ms, (status, body) = loaded()
            print(f"  {at} s into the lock: list_sessions {list_ms:.0f} ms, load_session {load_ms:.0f} ms "
                  f"({status}, {len(body) / MIB:.1f} MiB)")
        release.join()
        writing.join(WAIT_S)
        print(f"  meanwhile the page's create_session answered {', '.join(map(str, writes))}")
    finally:
        agent.stop()
        shutil.rmtree(agent.home, ignore_errors=True)


def slow_read(page, session_id, wait_s, first_bytes):
    """Asks for the chat on a socket of its own, reads the reply's first bytes, waits, reads the rest."""
    connection = socket.create_connection((page.host.split(":")[0], int(page.host.split(":")[1])))
    connection.sendall(raw_request(page, "load_session", {"sessionId": session_id}))
    total = len(connection.recv(first_bytes))
    first_bytes_in.set()
    time.sleep(wait_s)
    while True:
        data = connection.recv(1 << 20)
        if not data:
            break
        total += len(data)
    connection.close()
    return total


first_bytes_in = threading.Event()


def memory_scenario(args):
    print("memory of a chat of 100,000 messages read by pages that wait 2 s "
          "(targets: at most +64 MiB meanwhile, within 64 MiB after):")
    home = prepared(args, "memory", [("big", 100000, 1880, None)])
    try:
        for readers in (1, 3):
            agent = Agent(args.program, home)
            agent.start()
            page = agent.pages[0]
            try:
                pid = agent.process.pid
                # The program's own first use of the store and the bridge, before the figure.
                page.ok("list_sessions")
                time.sleep(1.0)
                before = memory_kib(pid, "VmRSS") * 1024
                with open(f"/proc/{pid}/clear_refs", "w") as clear_refs:
                    clear_refs.write("5")
                peak = [before]
                sampling = threading.Event()

                def sample():
                    while not sampling.is_set():
                        peak[0] = max(peak[0], memory_kib(pid, "VmRSS") * 1024)
                        time.sleep(0.01)

                sampler = threading.Thread(target=sample, daemon=True)
                sampler.start()
                joins = [in_thread(lambda: slow_read(page, "big", 2.0, 65536)) for _ in range(readers)]
                sizes = [join()[1] for join in joins]
                sampling.set()
                sampler.join()
                time.sleep(1.0)
                after = memory_kib(pid, "VmRSS") * 1024
                hwm = memory_kib(pid, "VmHWM") * 1024
                print(f"  {readers} page{'s' if readers > 1 else ' '}: replies of {sizes[0] / MIB:.0f} MiB; "
                      f"before {before / MIB:.1f} MiB, peak +{(max(peak[0], hwm) - before) / MIB:.1f} MiB, "
                      f"a second after +{(after - before) / MIB:.1f} MiB")
            finally:
                agent.stop()
    finally:
        shutil.rmtree(home, ignore_errors=True)


def paced_read(page, session_id, rate, stop_after=None, pause_s=20):
    """Asks for the whole chat on a socket of its own and reads it at `rate` bytes a second (or reads
    `stop_after` bytes, then nothing for `pause_s`, then what is left at once); gives the bytes read,
    whether the reply ended with its last chunk, and the seconds from the request to its end."""
    connection = socket.create_connection((page.host.split(":")[0], int(page.host.split(":")[1])))
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    asked = time.monotonic()
    connection.sendall(raw_request(page, "load_session", {"sessionId": session_id}))
    received = bytearray()
    step = max(1, rate // 20)
    while True:
        if stop_after is not None and len(received) >= stop_after:
            # A reader cut meanwhile finds what the system still held for it, and the end without the
            # reply's last chunk.
            time.sleep(pause_s)
            stop_after, rate = None, 1 << 40
        try:
            data = connection.recv(step)
        except OSError:
            break
        if not data:
            break
        received += data
        if stop_after is None:
            time.sleep(max(0.0, asked + len(received) / rate - time.monotonic()))
    closed_after = time.monotonic() - asked
    connection.close()
    return len(received), received.endswith(b"\r\n0\r\n\r\n"), closed_after


def page_reads(page, at):
    listed = in_thread(lambda: post(page, "list_sessions")[0])
    paged = in_thread(lambda: post(page, "load_session", {"sessionId": "chat", "limit": 50})[0])
    list_ms, list_status = listed()
    page_ms, page_status = paged()
    print(f"  {at}: list_sessions {list_status} in {list_ms:.0f} ms, a page of load_session {page_status} "
          f"in {page_ms:.0f} ms")


def pressure_scenario(args):
    print("the pages' reads while 16 writes wait out a 30 s lock, and while 16 pages read a long chat slowly "
          "(targets: 200 within 1 s; each write within 5 s of its asking):")
    agent = started(args, "pressure", [("chat", 12000, 2100, None)], pages=2)
    writer, reader = agent.pages
    try:
        lock = Lock(agent.database())
        release = lock.let_go_at(30)
        writes = [in_thread(lambda: post(writer, "create_session", {"title": "while locked"})[0]) for _ in range(16)]
        for at in (1, 10, 20):
            time.sleep(max(0.0, lock.taken + at - time.monotonic()))
            page_reads(reader, f"{at} s into the lock")
        answers = [write() for write in writes]
        print(f"  the writes answered {sorted(set(status for _, status in answers))} after "
              f"{min(ms for ms, _ in answers) / 1000:.2f} to {max(ms for ms, _ in answers) / 1000:.2f} s")
        release.join()
        lock.let_go()
        readers = [in_thread(lambda: paced_read(reader, "chat", 250_000)) for _ in range(16)]
        for at in (1, 10, 20):
            time.sleep(max(0.0, lock.taken + 30 + at - time.monotonic()))
            page_reads(writer, f"{at} s into the 16 slow readers")
        for read in readers:
            read()
    finally:
        agent.stop()
        shutil.rmtree(agent.home, ignore_errors=True)


def sends_scenario(args):
    print("sends while another process holds the lock (targets: each send and usage_summary within 5.5 s of "
          "its asking; the key and vault commands answered while 16 sends wait):")
    agent, model = with_model(args, "sends")
    home = agent.home
    page = agent.pages[0]

    def send(session_id, channel):
        return post(page, "send_message", {"sessionId": session_id, "text": "while locked", "images": [],
                                           "model": None, "onEvent": f"__CHANNEL__:{channel}"})

    def seconds(answers):
        return ", ".join(f"{ms / 1000:.2f}" for ms, _ in sorted(answers, key=lambda answer: answer[0]))

    def statuses(answers):
        return sorted(set(status for _, (status, _) in answers))

    try:
        chats = [page.ok("create_session", {"title": f"bench {k}"})["id"] for k in range(16)]
        for name, targets in (("one chat", [chats[0]] * 4), ("four chats", chats[:4])):
            lock = Lock(agent.database())
            release = lock.let_go_at(30)
            sends = [in_thread(lambda s=s, k=k: send(s, k + 2)) for k, s in enumerate(targets)]
            time.sleep(max(0.0, lock.taken + 1 - time.monotonic()))
            usage = in_thread(lambda: post(page, "usage_summary", {"sessionId": chats[0]}))
            answers = [sent() for sent in sends]
            usage_ms, (usage_status, _) = usage()
            lock.let_go()
            release.cancel()
            print(f"  four sends into {name} under a 30 s lock: {statuses(answers)} after {seconds(answers)} s; "
                  f"usage_summary asked 1 s in: {usage_status} after {usage_ms / 1000:.2f} s")
        lock = Lock(agent.database())
        release = lock.let_go_at(12)
        sends = [in_thread(lambda s=s, k=k: send(s, k + 2)) for k, s in enumerate(chats)]
        time.sleep(max(0.0, lock.taken + 1 - time.monotonic()))
        for command, command_args in (("key_status", {}), ("set_api_key", {"provider": "openai", "key": KEY}),
                                      ("unlock_vault", {"passphrase": "correct horse battery staple"})):
            asked = time.monotonic()
            status, body = post(page, command, command_args)
            shown = body[:80].decode(errors="replace")
            print(f"  16 sends waiting out a 12 s lock, {command}: {status} in "
                  f"{(time.monotonic() - asked) * 1000:.0f} ms: {shown}")
        answers = [sent() for sent in sends]
        release.join()
        print(f"  meanwhile the 16 sends answered {statuses(answers)} after {seconds(answers)} s")
    finally:
        agent.stop()
        model.shutdown()
        shutil.rmtree(home, ignore_errors=True)


def steady_scenario(args):
    print("a chat of 24 MiB read at 100 KB/s, and a reader that stops after 1 MiB "
          "(targets: all of it; the one that stops cut within 20 s):")
    agent = started(args, "steady", [("chat", 12000, 2100, None)])
    page = agent.pages[0]
    try:
        stopping = in_thread(lambda: paced_read(page, "chat", 100_000, stop_after=MIB))
        size, whole, seconds = paced_read(page, "chat", 100_000)
        print(f"  at 100 KB/s: {size / MIB:.2f} MiB, {'with' if whole else 'WITHOUT'} its last chunk, "
              f"in {seconds:.0f} s")
        _, (size, whole, _) = stopping()
        print(f"  the reader that stopped for 20 s after 1 MiB: {size / MIB:.2f} MiB, "
              f"{'with its last chunk (not cut)' if whole else 'cut (no last chunk)'}")
    finally:
        agent.stop()
        shutil.rmtree(agent.home, ignore_errors=True)


def log_scenario(args):
    print("the write-ahead log beside four slow readers and four runs (target: under 4 MiB once the readers "
          "are done):")
    model = ModelServer()
    threading.Thread(target=model.serve_forever, daemon=True).start()
    agent = Agent(args.program, prepared(args, "log", [("chat", 5000, 2000, None)]), model)
    agent.start(pages=4)
    log = agent.database() + "-wal"

    def log_mib():
        return os.path.getsize(log) / MIB if os.path.exists(log) else 0.0

    running = threading.Event()
    running.set()

    def runs(page):
        session_id = page.ok("create_session", {"title": "log"})["id"]
        channel = 10
        while running.is_set():
            finished = page.finished_runs()
            channel += 1
            with model.lock:
                model.bodies.append(streamed_answer(answer_text(256_000), 4000))
            page.ok("send_message", {"sessionId": session_id, "text": "go on", "images": [], "model": None,
                                     "onEvent": f"__CHANNEL__:{channel}"})
            wait_for(lambda: page.finished_runs() > finished, "a run's end")
            time.sleep(0.5)

    try:
        before = log_mib()
        writers = [in_thread(lambda page=page: runs(page)) for page in agent.pages]
        readers = [in_thread(lambda: paced_read(agent.pages[0], "chat", 500_000)) for _ in range(4)]
        largest = before
        done = threading.Event()

        def watch():
            nonlocal largest
            while not done.is_set():
                largest = max(largest, log_mib())
                time.sleep(0.2)

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        sizes = [reader()[1] for reader in readers]
        done.set()
        watcher.join()
        after = []
        for wait in (2, 8):
            time.sleep(wait)
            after.append(log_mib())
        running.clear()
        for writer in writers:
            writer()
        time.sleep(10)
        print(f"  before {before:.1f} MiB; while the readers read ({sizes[0][0] / MIB:.1f} MiB each, "
              f"{sum(1 for size in sizes if size[1])} of 4 whole): up to {largest:.1f} MiB; 2 and 10 s after "
              f"they were done, the runs going on: {after[0]:.1f} and {after[1]:.1f} MiB; 10 s after the runs "
              f"ended: {log_mib():.1f} MiB")
    finally:
        running.clear()
        agent.stop()
        model.shutdown()
        shutil.rmtree(agent.home, ignore_errors=True)


def damaged_scenario(args):
    print("a damaged row (target: the store's error wherever it stands):")
    home = prepared(args, "damaged", [("short", 100, 500, 6), ("long", 3000, 500, 2991)])
    agent = Agent(args.program, home)
    agent.start()
    try:
        for session_id, row in (("short", "6 of 100"), ("long", "2,991 of 3,000")):
            status, body = post(agent.pages[0], "load_session", {"sessionId": session_id})
            shown = body[:160].decode(errors="replace") + (" …" if len(body) > 160 else "")
            print(f"  row {row}: HTTP {status}, {len(body):,} bytes: {shown}")
    finally:
        agent.stop()
        shutil.rmtree(home, ignore_errors=True)


def tool_call_answer(call_id):
    """An answer that asks to run a shell command: the run waits for the user's approval."""
    arguments = json.dumps({"command": "echo bench"})
    call = {"tool_calls": [{"index": 0, "id": call_id, "type": "function",
                            "function": {"name": "shell_exec", "arguments": arguments}}]}
    events = [chunk({"role": "assistant", "content": None}), chunk(call), chunk(finish="tool_calls"),
              chunk(usage={"prompt_tokens": 10, "completion_tokens": 10, "total_tokens": 20}), "data: [DONE]\n\n"]
    return "".join(events).encode()


def quit_scenario(args):
    print("quitting (SIGTERM) while runs wait on questions and another process holds the lock "
          "(target: ends within 6 s, a new start succeeds after):")
    for runs in (1, 5):
        model = ModelServer()
        threading.Thread(target=model.serve_forever, daemon=True).start()
        home = new_home(args, "quit")
        agent = Agent(args.program, home, model)
        try:
            agent.start(ask_always=True)
            page = agent.pages[0]
            sessions = [page.ok("create_session", {"title": f"bench {k}"})["id"] for k in range(runs)]
            model.bodies.extend(tool_call_answer(f"call_{k}") for k in range(runs))
            for k, session_id in enumerate(sessions):
                page.ok("send_message", {"sessionId": session_id, "text": "run it", "images": [], "model": None,
                                         "onEvent": f"__CHANNEL__:{k + 2}"})
            wait_for(lambda: page.asked() >= runs, "the runs' questions")
            lock = Lock(agent.database())
            ended_s = agent.stop()
            with open(agent.log) as log:
                lines = log.read().splitlines()
            lost = [line for line in lines if "not stored" in line or "were not stored" in line]
            restarted = Agent(args.program, home)
            started = restarted.start(configure=False)
            if started:
                restarted.stop()
            lock.let_go()
            print(f"  {runs} run{'s' if runs > 1 else ' '} waiting: ended {ended_s:.2f} s after SIGTERM; "
                  f"{len(lost)} line(s) of what was not stored; a new start "
                  f"{'succeeded' if started else 'was refused'}")
            for line in lost[:3]:
                print(f"    {line[:200]}")
        finally:
            if agent.process.poll() is None:
                agent.stop()
            model.shutdown()
            shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--only", choices=["stop", "reads", "memory", "damaged", "pressure", "sends", "steady",
                                                      "log", "quit"])
    args = parser.parse_args()
    print(f"load average {load_average()} before")
    for name, scenario in (("stop", stop_scenarios), ("reads", reads_scenario), ("memory", memory_scenario),
                           ("damaged", damaged_scenario), ("pressure", pressure_scenario),
                           ("sends", sends_scenario), ("steady", steady_scenario), ("log", log_scenario),
                           ("quit", quit_scenario)):
        if args.only in (None, name):
            scenario(args)
    print(f"load average {load_average()} after")


if __name__ == "__main__":
    sys.exit(main())
