#!/usr/bin/env python3
"""tolvar-agent with windows: the time from start to the main window shown, and the idle memory.

Each run starts the program on the display it is given (an X server of its own: the cmake target wraps it
in app/desktop/with-own-display.sh) with a fresh home and data folder, and times from the start of the
process to the main window mapped and to its page drawn (the window holds more than its background
colour). The window is polled with xwininfo and ImageMagick's import every few milliseconds, so the times carry that much
of the poll's own delay. After the page has drawn the program idles a few seconds; then the resident and
proportional set sizes (/proc/<pid>/smaps_rollup) of the program's own process are read, and apart from
them those of its child processes (the web view's helpers). A first run warms the page cache and is not
counted. Prints the median, best and worst of the runs against the goals (300 ms, 30 MB); the goals are
reported, never enforced.

Usage: startup_bench.py TOLVAR_AGENT [RUNS]   (needs DISPLAY and a D-Bus session; RUNS defaults to 5)
"""
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TITLE = "Tolvar Agent"
GOAL_MS = 300
GOAL_MB = 30
IDLE_S = 5
# Only keeps a broken program from hanging the bench.
GIVE_UP_S = 60
POLL_S = 0.005


def output(*command):
    return subprocess.run(command, capture_output=True, timeout=GIVE_UP_S).stdout


def poll(what, check, process):
    give_up = time.monotonic() + GIVE_UP_S
    while True:
        value = check()
        if value:
            return value
        if process.poll() is not None:
            raise RuntimeError(f"the program ended ({process.returncode}) before {what}: {process.stderr.read()}")
        if time.monotonic() > give_up:
            raise RuntimeError(f"gave up waiting for {what}")
        time.sleep(POLL_S)


def main_window():
    found = output("xdotool", "search", "--name", f"^{re.escape(TITLE)}$").split()
    return found[0].decode() if found else None


def viewable(window):
    return b"IsViewable" in output("xwininfo", "-id", window)


def drawn(window):
    """Whether the window's pixels hold more than a few colours (a page, not the bare background)."""
    pixels = output("import", "-silent", "-window", window, "-depth", "8", "rgb:-")
    samples = {pixels[i:i + 3] for i in range(0, len(pixels) - 2, 3 * 7)}
    return len(samples) > 16


def memory_kib(pid):
    """(Rss, Pss) of one process in KiB."""
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        text = rollup.read()
    field = lambda name: int(re.search(rf"^{name}:\s+(\d+) kB", text, re.M).group(1))
    return field("Rss"), field("Pss")


def descendants(pid):
    """The process ids below pid, with their names."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                text = stat.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        parent = int(text[text.rindex(")") + 2:].split()[1])
        children.setdefault(parent, []).append((int(entry), name))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child[0])
    return found


def one_run(program):
    home = tempfile.mkdtemp(prefix="tolvar-startup-bench-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), TOLVAR_AGENT_FORCE_VAULT="")
    start = time.monotonic()
    process = subprocess.Popen([program], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True, env=env)
    try:
        window = poll("the main window", main_window, process)
        poll("the main window mapped", lambda: viewable(window), process)
        mapped_ms = (time.monotonic() - start) * 1000
        poll("the page drawn", lambda: drawn(window), process)
        drawn_ms = (time.monotonic() - start) * 1000
        time.sleep(IDLE_S)
        own = memory_kib(process.pid)
        helpers = []
        for pid, name in descendants(process.pid):
            try:
                helpers.append((name, *memory_kib(pid)))
            except (OSError, AttributeError):
                pass  # ended meanwhile, or a zombie without mappings
        return {"mapped_ms": mapped_ms, "drawn_ms": drawn_ms, "own": own, "helpers": helpers}
    finally:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
        try:
            process.communicate(timeout=GIVE_UP_S)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
        shutil.rmtree(home, ignore_errors=True)


def mib(kib):
    return kib / 1024


def summary(values, unit, goal):
    return (f"median {statistics.median(values):7.1f} {unit}   best {min(values):7.1f}   worst {max(values):7.1f}"
            f"   goal {goal} {unit}   ratio {statistics.median(values) / goal:4.2f}")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    program = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    if not os.environ.get("DISPLAY"):
        sys.exit("startup_bench: no DISPLAY (run it through the bench_startup target)")
    one_run(program)  # warms the page cache
    results = [one_run(program) for _ in range(runs)]

    print(f"tolvar-agent, {runs} runs (poll every {POLL_S * 1000:.0f} ms, idle {IDLE_S} s before memory)")
    print(f"  start to main window mapped   {summary([r['mapped_ms'] for r in results], 'ms', GOAL_MS)}")
    print(f"  start to page drawn           {summary([r['drawn_ms'] for r in results], 'ms', GOAL_MS)}")
    print(f"  own process RSS               {summary([mib(r['own'][0]) for r in results], 'MB', GOAL_MB)}")
    print(f"  own process PSS               {summary([mib(r['own'][1]) for r in results], 'MB', GOAL_MB)}")
    helper_rss = [mib(sum(h[1] for h in r["helpers"])) for r in results]
    helper_pss = [mib(sum(h[2] for h in r["helpers"])) for r in results]
    names = sorted({h[0] for r in results for h in r["helpers"]})
    print(f"  web view helpers ({', '.join(names) or 'none'}), not counted in the goal:")
    print(f"    RSS summed {statistics.median(helper_rss):7.1f} MB   PSS summed {statistics.median(helper_pss):7.1f} MB"
          " (medians)")
    for name, rss, pss in results[-1]["helpers"]:
        print(f"    last run: {name:24s} RSS {mib(rss):6.1f} MB   PSS {mib(pss):6.1f} MB")


if __name__ == "__main__":
    main()
