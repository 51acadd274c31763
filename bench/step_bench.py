#!/usr/bin/env python3
"""The agent's step loop against a minimal agent loop in Python (step_peer.py), measured in the same run.

Both talk to the same stand-in of an OpenAI-compatible provider on loopback (HTTP/1.1, kept alive): it
answers the first STEPS-1 chat requests of a run with a call of fs_read on a small file and the last one
with a text, each as an event stream with usage. A run of the agent is one run_probe process (the
application's own launch, run task, budgets, pricing, approvals and store); a run of the peer is one
step_peer.py process over a database of the same tables. The per-step overhead of a run is the time
between the arrival of its first and its last chat request at the stand-in, divided by the steps in
between, so process start-up and the store's opening do not count.

Each data folder holds SIZE usage rows spread over the current local month before the run, and has
served one run before (so the store's running totals for the day and the month exist, as they do in a
folder in use); every measured run starts from a fresh copy of it on tmpfs. Runs of the agent and the
peer alternate, and every round runs every size; the figure of each side is the median of PAIRS runs.

Prints, per size, both medians and their ratio (target: at most 1.5), the agent's figure against its
figure at the smallest size (target: within 10 %), and the number of TCP connections each agent run
opened to the stand-in (target: 1).

Usage: step_bench.py RUN_PROBE [--sizes 500,10000,100000] [--pairs 11] [--steps 20]
"""
import argparse
import calendar
import datetime
import http.server
import json
import os
import random
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
MODEL = "bench/model-1"
KEY = "sk-bench"
TASK = "Read notes.txt again and again until you know it by heart."
NOTES = "".join(f"line {n}: the quick brown fox jumps over the lazy dog\n" for n in range(1, 41))
RUN_TIMEOUT_S = 120


# --- The stand-in provider --------------------------------------------------------------------------

def sse(obj):
    return "data: " + (obj if isinstance(obj, str) else json.dumps(obj, separators=(",", ":"))) + "\n\n"


def chunk(step, delta=None, finish=None, usage=None):
    obj = {"id": f"gen-{step}", "object": "chat.completion.chunk", "created": 1760000000, "model": MODEL,
           "choices": [] if delta is None and finish is None else
           [{"index": 0, "delta": delta or {}, "finish_reason": finish}]}
    if usage is not None:
        obj["usage"] = usage
    return sse(obj)


def answer(step, last):
    usage = {"prompt_tokens": 1500 + 60 * step, "completion_tokens": 24, "total_tokens": 1524 + 60 * step}
    if last:
        events = [chunk(step, {"role": "assistant", "content": "I know it "}),
                  chunk(step, {"content": "by heart now."}), chunk(step, finish="stop")]
    else:
        call = {"index": 0, "id": f"call_{step}", "type": "function",
                "function": {"name": "fs_read", "arguments": ""}}
        arguments = '{"path": "notes.txt"}'
        events = [chunk(step, {"role": "assistant", "content": None, "tool_calls": [call]}),
                  chunk(step, {"tool_calls": [{"index": 0, "function": {"arguments": arguments[:9]}}]}),
                  chunk(step, {"tool_calls": [{"index": 0, "function": {"arguments": arguments[9:]}}]}),
                  chunk(step, finish="tool_calls")]
    events += [chunk(step, usage=usage), sse("[DONE]")]
    # One write for the whole reply: small writes would meet Nagle's algorithm and delayed ACKs.
    return "".join(f"{len(e.encode()):x}\r\n{e}\r\n" for e in events).encode() + b"0\r\n\r\n"


class Provider(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.lock = threading.Lock()
        self.begin_run(1)
        self.first_request = None

    def begin_run(self, steps):
        with self.lock:
            self.steps, self.arrivals, self.connections = steps, [], 0

    def per_step_ms(self):
        with self.lock:
            arrivals = list(self.arrivals)
        if len(arrivals) != self.steps:
            raise RuntimeError(f"{len(arrivals)} chat requests in a run of {self.steps} steps")
        return (arrivals[-1] - arrivals[0]) / (len(arrivals) - 1) / 1e6


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self.server.lock:
            self.server.connections += 1

    def log_message(self, *args):
        pass

    def do_POST(self):
        arrived = time.perf_counter_ns()
        body = self.rfile.read(int(self.headers.get("content-length", "0")))
        server = self.server
        with server.lock:
            server.arrivals.append(arrived)
            step = len(server.arrivals)
            last = step >= server.steps
            if server.first_request is None:
                server.first_request = json.loads(body)
        reply = answer(step, last)
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n" + reply)


# --- The data folders -------------------------------------------------------------------------------

def seed_usage(database, rows):
    """`rows` usage rows spread over the current local month up to a minute ago, tiny costs so that no
    budget is near."""
    now = time.time()
    local = datetime.datetime.fromtimestamp(now)
    month_start = datetime.datetime(local.year, local.month, 1).timestamp()
    end = now - 60
    db = sqlite3.connect(database)
    rng = random.Random(rows)
    batch = []
    for n in range(rows):
        t = month_start + (end - month_start) * n / max(rows, 1)
        ts = datetime.datetime.fromtimestamp(t, datetime.timezone.utc)
        session = f"old-session-{n // 200}"
        batch.append((str(uuid.UUID(int=rng.getrandbits(128), version=4)), ts.isoformat(), int(t * 1000),
                      session, f"old-run-{n // 20}", None, "openai", MODEL, MODEL, 1500 + n % 1000, 0, 0, 0,
                      20 + n % 50, 0, 0, 1e-6 * (1 + n % 7), "computed", None))
    db.executemany("INSERT INTO usage_events (id, ts, ts_ms, session_id, run_id, message_id, provider, "
                   "model_requested, model_actual, input_tokens, cached_input_tokens, cache_write_5m_tokens, "
                   "cache_write_1h_tokens, output_tokens, reasoning_tokens, image_count, cost_usd, "
                   "cost_source, fallback_reason) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   batch)
    db.commit()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def agent_run(probe, provider, data, workspace):
    subprocess.run([probe, "--base-url", f"http://127.0.0.1:{provider.server_port}/v1", "--provider", "openai",
                    "--model", MODEL, "--key", KEY, "--data", data, "--root", workspace, TASK],
                   check=True, stdout=subprocess.DEVNULL, timeout=RUN_TIMEOUT_S)


def peer_run(provider, data, workspace, prompt):
    subprocess.run([sys.executable, os.path.join(HERE, "step_peer.py"), "--base-url",
                    f"http://127.0.0.1:{provider.server_port}/v1", "--model", MODEL, "--key", KEY, "--data", data,
                    "--root", workspace, "--prompt", prompt, TASK],
                   check=True, stdout=subprocess.DEVNULL, timeout=RUN_TIMEOUT_S)


def measured(provider, steps, run):
    provider.begin_run(steps)
    run()
    with provider.lock:
        connections = provider.connections
    return provider.per_step_ms(), connections


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("probe")
    parser.add_argument("--sizes", default="500,10000,100000")
    parser.add_argument("--pairs", type=int, default=11)
    parser.add_argument("--steps", type=int, default=20)
    options = parser.parse_args()
    sizes = [int(s) for s in options.sizes.split(",")]

    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    folder = tempfile.mkdtemp(prefix="step-bench-", dir=base)
    provider = Provider()
    threading.Thread(target=provider.serve_forever, daemon=True).start()
    try:
        workspace = os.path.join(folder, "workspace")
        os.makedirs(workspace)
        with open(os.path.join(workspace, "notes.txt"), "w", encoding="utf-8") as f:
            f.write(NOTES)

        # The prompt and tools the agent sends, for the peer.
        first = os.path.join(folder, "first")
        provider.begin_run(1)
        agent_run(options.probe, provider, first, workspace)
        request = provider.first_request
        prompt = os.path.join(folder, "prompt.json")
        system = next(m["content"] for m in request["messages"] if m["role"] == "system")
        with open(prompt, "w", encoding="utf-8") as f:
            json.dump({"system": system, "tools": request["tools"]}, f)

        templates = {}
        for size in sizes:
            ours, theirs = os.path.join(folder, f"ours-{size}"), os.path.join(folder, f"peer-{size}")
            provider.begin_run(1)
            agent_run(options.probe, provider, ours, workspace)
            seed_usage(os.path.join(ours, "tolvar-agent.db"), size)
            provider.begin_run(1)
            peer_run(provider, theirs, workspace, prompt)
            seed_usage(os.path.join(theirs, "peer.db"), size)
            # One whole run each before the measured ones, as in a data folder in use.
            measured(provider, options.steps, lambda: agent_run(options.probe, provider, ours, workspace))
            measured(provider, options.steps, lambda: peer_run(provider, theirs, workspace, prompt))
            templates[size] = (ours, theirs)

        # Every round runs every size, so that a change of the machine's load meets all sizes alike.
        agent_ms = {size: [] for size in sizes}
        peer_ms = {size: [] for size in sizes}
        connections = set()
        copy = os.path.join(folder, "run")
        for _ in range(options.pairs):
            for size in sizes:
                ours, theirs = templates[size]
                shutil.copytree(ours, copy)
                ms, opened = measured(provider, options.steps,
                                      lambda: agent_run(options.probe, provider, copy, workspace))
                agent_ms[size].append(ms)
                connections.add(opened)
                shutil.rmtree(copy)
                shutil.copytree(theirs, copy)
                ms, _ = measured(provider, options.steps, lambda: peer_run(provider, copy, workspace, prompt))
                peer_ms[size].append(ms)
                shutil.rmtree(copy)

        for size in sizes:
            a, p = statistics.median(agent_ms[size]), statistics.median(peer_ms[size])
            print(f"{size:>7} usage rows: agent {a:6.2f} ms/step  peer {p:6.2f} ms/step  ratio {a / p:4.2f}",
                  flush=True)
        smallest = statistics.median(agent_ms[sizes[0]])
        for size in sizes[1:]:
            print(f"agent at {size} rows / at {sizes[0]} rows: {statistics.median(agent_ms[size]) / smallest:4.2f}")
        print(f"connections opened by each agent run: {sorted(connections)}")
    finally:
        provider.shutdown()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
