#!/usr/bin/env python3
"""The desktop window's E-STOP while a long chat is read in it: the program with its windows (WebKitGTK) on
an X server of its own, a chat of 100,000 stored messages (bench_write_chats, the benchmarks' history)
opened in the main window, the input given as a user gives it (xdotool: the web view animates each move).
The E-STOP is clicked every 2 s, then released through the program's command (the page learns it from the
event); each time, how long from the click until the program engaged the stop (the time its audit row
gives, to the millisecond, against the wall clock just before the click).
Four phases:

  - idle: the chat open at its end, nothing moving;
  - the wheel: turned up, five notches 20 ms apart again and again (a fast hand), for WHEEL_S;
  - Home: pressed every 100 ms (a key held) for HOME_S, the list climbing to the chat's first message;
  - idle again, the chat open where Home left it.

And twenty clicks on the list's scroll bar (its track, near the top) at the chat's end, the pointer resting
on the bar first as a user's does: whether each leaves the end. Prints per phase the median and the
slowest stop with the load average, and the most the web process held (proportional set size); the targets
(every stop within 300 ms and within 2 times the slowest of the idle phases below load 16, within 3 times the
slowest idle stop at load 16 and over; every click on the track leaves the end) are printed as met or
missed.

Usage: desktop_stop_bench.py <tolvar-agent> <bench_write_chats> [messages]   (an X server and a D-Bus
session of its own: the bench_desktop_stop target gives both)
"""
import datetime
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app", "main"))
import desktop_test as desk  # noqa: E402  (the program with windows, its page through AT-SPI)
from end_to_end_test import Page  # noqa: E402

WINDOW = "Tolvar Agent"
WHEEL_S = float(os.environ.get("WHEEL_S", 120))
HOME_S = float(os.environ.get("HOME_S", 90))
STOP_EVERY_S = 2.0
TRACK_CLICKS = int(os.environ.get("TRACK_CLICKS", 20))


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def xdo(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True)


def web_process_mib(pid):
    """The proportional set size of the program's largest web process, in MiB."""
    largest = 0.0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/comm") as comm:
                name = comm.read().strip()
            # The name as the kernel keeps it: its first 15 characters.
            if int(fields[1]) != pid or not name.startswith("WebKitWebProc"):
                continue
            with open(f"/proc/{entry}/smaps_rollup") as smaps:
                for line in smaps:
                    if line.startswith("Pss:"):
                        largest = max(largest, int(line.split()[1]) / 1024)
        except (OSError, IndexError, ValueError):
            continue
    return largest


def pressed(page, name):
    """Presses the button; false when the accessibility bus lost it meanwhile."""
    try:
        page.press(WINDOW, name)
        return True
    except AssertionError:
        return False


def engaged_at(program):
    """The wall-clock times (seconds) of the program's engaged stops, in order, from their audit rows."""
    path = os.path.join(program.home, "data", "com.ostrel.tolvaragent", "tolvar-agent.db")
    database = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=desk.WAIT_S)
    try:
        rows = database.execute("SELECT detail FROM audit_log WHERE kind = 'estop' ORDER BY rowid").fetchall()
    finally:
        database.close()
    return [datetime.datetime.fromisoformat(json.loads(detail)["at"]).timestamp() for (detail,) in rows]


class Stops:
    """Clicks the E-STOP and releases the stop through the command once it is engaged; the times from each
    click until the program engaged it are read from the audit rows in the end (`settle`)."""

    def __init__(self, program, main, estop):
        self.program, self.main, self.estop = program, main, estop
        self.first = len(engaged_at(program))
        self.clicked, self.times = [], []

    def click(self):
        xdo("mousemove", *self.estop)
        self.clicked.append(time.time())
        xdo("click", 1)
        while not self.main.ok("app_info")["estop_latched"]:
            if time.time() - self.clicked[-1] > desk.WAIT_S:
                raise AssertionError("the stop never latched")
            time.sleep(0.02)
        self.main.ok("resume_after_estop")
        time.sleep(0.3)

    def settle(self):
        # The rows are written off the stop's own path: wait for the last.
        def written():
            rows = engaged_at(self.program)[self.first:]
            return rows if len(rows) >= len(self.clicked) else None

        rows = desk.poll("the stops' audit rows", written)
        self.times = [(at - clicked) * 1000 for at, clicked in zip(rows, self.clicked)]

    def figures(self):
        if not self.times:
            return "no stops"
        return (f"{len(self.times)} stops, median {statistics.median(self.times):.0f} ms, "
                f"slowest {max(self.times):.0f} ms")


def main():
    program_path, writer = sys.argv[1], sys.argv[2]
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 100000
    desk.PROGRAM = program_path
    home = tempfile.mkdtemp(prefix="desktop-stop-bench-")
    subprocess.run([writer, os.path.join(home, "data"), str(size)], check=True, capture_output=True)
    program = desk.Program(home).start("--print-address")
    missed = []
    try:
        main_page = Page(program.process.stdout.readline().strip())
        page = desk.AccessiblePage(program.process.pid)
        desk.poll("the main window", lambda: desk.window_named(WINDOW))
        title = f"bench {size}"
        desk.poll("the chat in the list", lambda: page.buttons(WINDOW, title))
        page.press(WINDOW, title)
        box = desk.poll("the message list", lambda: page.extents(WINDOW, "log", "Messages"))[0]
        button = desk.poll("the E-STOP", lambda: page.buttons(WINDOW, "■ E-STOP"))[0]
        estop = (button["x"] + button["width"] // 2, button["y"] + button["height"] // 2)
        middle = (box["x"] + box["width"] // 2, box["y"] + box["height"] // 2)
        beside = (box["x"] + 4, box["y"] + box["height"] // 2)
        time.sleep(3)
        print(f"{size} messages in the desktop window (WebKitGTK); load average {load()} before")
        phases = {}

        def still(name):
            stops = Stops(program, main_page, estop)
            for _ in range(10):
                stops.click()
                time.sleep(1)
            stops.settle()
            phases[name] = (stops, load())

        still("idle")

        def reading(name, seconds, grab, step):
            stops = Stops(program, main_page, estop)
            # READ_ALOUD=1: an assistive technology reads the page meanwhile (the list's nodes, twice a
            # second), as a screen reader following the view does.
            reader = None
            if os.environ.get("READ_ALOUD"):
                reader = subprocess.Popen(["sh", "-c", f"while :; do /usr/bin/python3 {desk.AccessiblePage.SCRIPT} "
                                           f"{program.process.pid} '{WINDOW}' count paragraph '' >/dev/null; "
                                           "sleep 0.5; done"])
            grab()
            start = last_stop = time.monotonic()
            while time.monotonic() - start < seconds:
                step()
                if time.monotonic() - last_stop >= STOP_EVERY_S:
                    stops.click()
                    last_stop = time.monotonic()
                    grab()
            if reader is not None:
                reader.kill()
                reader.wait()
            stops.settle()
            phases[name] = (stops, load())
            if os.environ.get("BENCH_SHOTS"):
                subprocess.run(["import", "-window", "root", os.path.join(os.environ["BENCH_SHOTS"], f"{name}.png")])

        largest = web_process_mib(program.process.pid)
        reading("wheel", WHEEL_S, lambda: xdo("mousemove", *middle), lambda: xdo("click", "--repeat", 5,
                                                                                  "--delay", 20, 4))
        largest = max(largest, web_process_mib(program.process.pid))
        reading("home", HOME_S, lambda: xdo("mousemove", *beside, "click", 1),
                lambda: (xdo("key", "Home"), time.sleep(0.1)))
        largest = max(largest, web_process_mib(program.process.pid))
        # Home's climb goes on to the chat's first message after the last press: idle once it is there.
        time.sleep(float(os.environ.get("CLIMB_S", 20)))
        still("idle after")

        idle_worst = max(max(phases[name][0].times) for name in ("idle", "idle after"))
        for name, (stops, at) in phases.items():
            print(f"  {name:10}: {stops.figures()} (load average {at})")
            if name.startswith("idle"):
                continue
            loaded = float(at.split()[0]) >= 16
            bound = 3 * idle_worst if loaded else min(300, 2 * idle_worst)
            if stops.times and max(stops.times) > bound:
                missed.append(f"{name}: a stop latched after {max(stops.times):.0f} ms (bound {bound:.0f} ms)")
        print(f"  the web process held at most {largest:.0f} MiB")

        # The scroll bar's track at the chat's end: the pointer rests on the bar (GTK's overlay bar widens
        # under it), then presses near its top; the view leaves the end and stays.
        track = (box["x"] + box["width"] - 6, box["y"] + 40)
        # Whether "↓ Newest" is offered, asked again while the page changes under the question (the climb of
        # Home goes on to the first message after the last press, and pages keep coming meanwhile).
        def newest_offered():
            return desk.poll("the page still", lambda: (n := page.count(WINDOW, "push_button", "↓ Newest")) >= 0
                             and (n > 0,))[0]

        # At the chat's end, following it: no "↓ Newest" offered, three times in a row.
        def back_to_end():
            seen = []

            def still():
                offered = newest_offered()
                if offered:
                    pressed(page, "↓ Newest")
                seen.append(not offered)
                time.sleep(0.3)
                return seen[-3:] == [True] * 3

            desk.poll("the chat's end in view", still)

        left = 0
        for _ in range(TRACK_CLICKS):
            back_to_end()
            xdo("mousemove", "--sync", *track)
            time.sleep(0.5)
            xdo("click", 1)
            time.sleep(1.5)
            away = newest_offered()
            left += away
            if not away and os.environ.get("BENCH_SHOTS"):
                subprocess.run(["import", "-window", "root", os.path.join(os.environ["BENCH_SHOTS"],
                                                                           f"track-{left}.png")])
        print(f"  the track clicked at the chat's end left it {left} of {TRACK_CLICKS} times")
        if left < TRACK_CLICKS:
            missed.append(f"the track left the end {left} of {TRACK_CLICKS} times")
        print(f"load average {load()} after")
    finally:
        _, _, errors = program.end()
    # TOLVAR_LOG=desktop=debug: how many clicks the window took as stops itself, before the page saw them.
    taken = errors.count("engaged the stop")
    if taken:
        print(f"  the window took {taken} of the clicks on the E-STOP itself")
    if missed:
        print("missed: " + "; ".join(missed))
        sys.exit(1)


if __name__ == "__main__":
    main()
