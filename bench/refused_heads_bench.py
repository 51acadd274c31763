#!/usr/bin/env python3
"""What requests refused from their heads leave in the memory of `tolvar-agent --headless`: requests with a
target of 60 KB from this user without a token, each on a connection of its own, whose body's framing
libsoup cannot read (`Transfer-Encoding: gzip`, answered 501; `Content-Length: abc`, answered 400), against
the same number that the program's admission refuses once libsoup has read them (`Content-Length: +2`, a
length another reader could read otherwise, 400). Each group is measured by the program's resident memory
before it and 35 s after its last request, past the 30 s in which the program gives freed memory back to
the system.

Printed: each group's growth in MiB and in bytes a request, and the load average beside them (target: the
unreadable framing's group under 8 MiB).

Usage: refused_heads_bench.py TOLVAR_AGENT [--requests 4000] [--settle 35]
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stream_bench import load_average, memory_kib  # noqa: E402

TARGET = "/ipc/app_info?" + "a" * (60 * 1024)
TARGET_MIB = 8
WAIT_S = 60


def request(host, framing):
    """A request without a token, its target of 60 KB, with the framing's header lines."""
    lines = [f"POST {TARGET} HTTP/1.1", f"Host: {host}", f"Origin: http://{host}", "Content-Type: application/json",
             *framing]
    return ("\r\n".join(lines) + "\r\n\r\n{}").encode()


def answer_of(port, raw):
    """The status line of the answer to `raw`, sent on a connection of its own."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT_S) as connection:
        connection.sendall(raw)
        received = b""
        try:
            while chunk := connection.recv(65536):
                received += chunk
        except ConnectionResetError:
            pass
    return received.split(b"\r\n", 1)[0].decode("latin-1")


def group(process, port, requests, count, settle):
    """The growth of the program's resident memory in KiB from before `count` rounds of `requests` to
    `settle` seconds after them, and the status lines answered."""
    before = memory_kib(process.pid, "VmRSS")
    answered = set()
    for _ in range(count):
        for raw in requests:
            answered.add(answer_of(port, raw))
    time.sleep(settle)
    return memory_kib(process.pid, "VmRSS") - before, answered


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--requests", type=int, default=4000)
    parser.add_argument("--settle", type=float, default=35)
    args = parser.parse_args()

    home = tempfile.mkdtemp(prefix="tolvar-refused-heads-bench-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), TOLVAR_AGENT_FORCE_VAULT="")
    env.pop("DISPLAY", None)
    process = subprocess.Popen([args.program, "--headless"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True, env=env)
    try:
        host = urllib.parse.urlsplit(process.stdout.readline().strip()).netloc
        port = int(host.split(":")[1])
        own = [request(host, ["Content-Length: +2"])]
        unreadable = [request(host, ["Transfer-Encoding: gzip"]), request(host, ["Content-Length: abc"])]
        # The allocator's arenas and libsoup's first buffers are made before anything is measured.
        for raw in own + unreadable:
            for _ in range(50):
                answer_of(port, raw)
        print(f"at start: {memory_kib(process.pid, 'VmRSS') / 1024:.1f} MiB", flush=True)
        figures = []
        for name, requests in (("refused by the admission (Content-Length: +2)", own),
                               ("unreadable framing (Transfer-Encoding: gzip, Content-Length: abc)", unreadable)):
            grown, answered = group(process, port, requests, args.requests, args.settle)
            sent = args.requests * len(requests)
            figures.append(grown)
            print(f"{sent} requests {name}, answered {sorted(answered)}: {grown / 1024:+.1f} MiB "
                  f"{args.settle:.0f} s after, {grown * 1024 / sent:+.0f} B a request; load {load_average()}",
                  flush=True)
        print(f"the unreadable framing's group: {figures[1] / 1024:+.1f} MiB (target: under {TARGET_MIB} MiB); "
              f"the admission's own refusals: {figures[0] / 1024:+.1f} MiB")
    finally:
        process.terminate()
        process.wait(timeout=WAIT_S)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
