#!/usr/bin/env python3
"""Four thousand "Test connection" calls of the main window's page against five providers that accept and
never answer, each call answered at once (202) with its answer to follow on the page's reply channel: the
program asks each provider once, its threads, descriptors and memory stay bounded, and the emergency stops
and resumes of the page answer meanwhile. Prints the figures.

Usage: long_commands_test.py <tolvar-agent>
"""

import http.client
import http.server
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from end_to_end_test import Page

PROGRAM = None
# Only keeps a broken program from hanging the test; nothing depends on how fast it answers.
WAIT_S = 60
CALLS = 4000
SENDERS = 8
PROVIDERS = ("openrouter", "openai", "anthropic", "gemini", "ollama")
# What the calls may add to the program: a task (a thread) and a connection per provider at most, the
# answers waiting to be shared, and what a busy bridge holds anyway.
MORE_THREADS_AT_MOST = 40
MORE_DESCRIPTORS_AT_MOST = 64
MORE_MEMORY_AT_MOST_MIB = 64
# A stop or resume is answered in milliseconds. The bound is a second or, on a machine so loaded that calls
# without any load already stall now and then, this many times the slowest of them.
ANSWERED_WITHIN_S = 1.0
SLACK = 10


class SilentProvider(http.server.ThreadingHTTPServer):
    """Accepts every request and answers none until released: a provider that hangs."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), SilentHandler)
        self.paths, self.release = [], threading.Event()


class SilentHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.paths.append(self.path)
        self.server.release.wait(WAIT_S * 4)
        self.close_connection = True

    def log_message(self, *_):
        pass


def figures(pid):
    """(threads, descriptors, resident MiB) of the process now."""
    with open(f"/proc/{pid}/status") as status:
        text = status.read()
    threads = int(re.search(r"^Threads:\s+(\d+)", text, re.M).group(1))
    resident = int(re.search(r"^VmRSS:\s+(\d+) kB", text, re.M).group(1)) / 1024
    return threads, len(os.listdir(f"/proc/{pid}/fd")), resident


class LongCommands(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="tolvar-long-")
        self.provider = SilentProvider()
        threading.Thread(target=self.provider.serve_forever, daemon=True).start()
        env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "data"),
                   TOLVAR_AGENT_FORCE_VAULT="")
        env.pop("DISPLAY", None)
        # Under AddressSanitizer freed memory is held back for a while (256 MiB by default), which would
        # pass for growth; a small quarantine keeps the figure about what the program holds.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=8"]))
        self.process = subprocess.Popen([PROGRAM, "--headless"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=env)
        self.main = Page(self.process.stdout.readline().strip())

    def tearDown(self):
        self.provider.release.set()
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate(timeout=WAIT_S)
        self.provider.shutdown()
        self.provider.server_close()
        shutil.rmtree(self.home)

    def post(self, command, args, headers=None):
        """(status, seconds) of one call on a connection of its own, timed from the connect."""
        started = time.monotonic()
        connection = http.client.HTTPConnection(self.main.host, timeout=WAIT_S)
        try:
            connection.request("POST", f"/ipc/{command}", body=args, headers={**self.main.headers(), **(headers or {})})
            response = connection.getresponse()
            response.read()
        finally:
            connection.close()
        return response.status, time.monotonic() - started

    def test_connection_tests_against_hung_providers_stay_bounded_and_stops_answer(self):
        self.main.ok("unlock_vault", {"passphrase": "correct horse battery staple"})
        settings = self.main.ok("get_settings")
        for provider in PROVIDERS:
            if provider != "ollama":
                self.main.ok("set_api_key", {"provider": provider, "key": f"sk-long-{provider}-0123456789"})
            settings["providers"][provider]["enabled"] = True
            settings["providers"][provider]["base_url"] = f"http://127.0.0.1:{self.provider.server_address[1]}/v1"
        self.main.ok("save_settings", {"settings": settings})

        # The page's event stream, which every call names: the answers come on its reply channels.
        self.main.open_events()
        baseline = sorted(self.post(command, b"{}")[1] for _ in range(20)
                          for command in ("emergency_stop", "resume_after_estop"))
        limit = max(ANSWERED_WITHIN_S, SLACK * baseline[-1])
        before = figures(self.process.pid)

        statuses, stops, done = [], [], threading.Event()

        def send(first):
            for n in range(first, CALLS, SENDERS):
                provider = PROVIDERS[n % len(PROVIDERS)]
                status, _ = self.post("test_connection", f'{{"provider":"{provider}"}}'.encode(),
                                      {"X-Reply-Channel": str(n + 1)})
                statuses.append(status)

        def stop_and_resume():
            while not done.is_set():
                for command in ("emergency_stop", "resume_after_estop"):
                    status, seconds = self.post(command, b"{}")
                    stops.append((seconds, command, status))
                time.sleep(0.01)

        stopper = threading.Thread(target=stop_and_resume)
        stopper.start()
        senders = [threading.Thread(target=send, args=(first,)) for first in range(SENDERS)]
        started = time.monotonic()
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join()
        sent_in = time.monotonic() - started
        # What the calls left behind, the program's threads given a moment to end.
        time.sleep(1)
        after = figures(self.process.pid)
        done.set()
        stopper.join()

        stops.sort()
        print(f"{CALLS} connection tests in {sent_in:.1f} s; provider asked {len(self.provider.paths)} times; "
              f"threads {before[0]} -> {after[0]}, descriptors {before[1]} -> {after[1]}, "
              f"resident {before[2]:.0f} -> {after[2]:.0f} MiB; {len(stops)} stops and resumes meanwhile: "
              f"median {stops[len(stops) // 2][0]:.4f} s, slowest {stops[-1][0]:.4f} s (bound {limit:.3f} s)",
              file=sys.stderr)
        self.assertEqual(sorted(set(statuses)), [202])
        self.assertEqual(len(statuses), CALLS)
        self.assertEqual(len(self.provider.paths), len(PROVIDERS), self.provider.paths)
        self.assertLessEqual(after[0] - before[0], MORE_THREADS_AT_MOST)
        self.assertLessEqual(after[1] - before[1], MORE_DESCRIPTORS_AT_MOST)
        self.assertLessEqual(after[2] - before[2], MORE_MEMORY_AT_MOST_MIB)
        self.assertEqual({status for _, _, status in stops}, {200})
        self.assertLess(stops[-1][0], limit, f"slowest: {stops[-5:]}")

        self.provider.release.set()
        self.process.send_signal(signal.SIGTERM)
        _, errors = self.process.communicate(timeout=WAIT_S)
        self.assertEqual(self.process.returncode, 0, errors)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
