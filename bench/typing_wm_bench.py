#!/usr/bin/env python3
"""What typing characters off the keyboard layout costs the window manager, against `xdotool type`.

Each side types on an X server of its own (Xvfb) under openbox, into a window that records what its key
presses type (desktop_probe record-keys), beside a second window. The text is different characters that
no key of the layout carries (Russian and Greek letters, then ideographs). Every change of the keyboard
map is a notice to every client, and openbox grabs its keys anew after each one: until it has taken in
the last, it handles no click. Measured per side:

  - the time to type the text: ours as the computer tool types (readied as a whole, then parts of 24
    characters, call after call until all is typed); the peer's one `xdotool type` (12 ms between keys);
  - the notices of keyboard map changes a client of the core protocol was sent (desktop_probe
    map-changes), ours with the keys written back when the backend closes;
  - how long after the typing a click on the second window takes to move the focus there (polled with
    `xdotool getwindowfocus`), and for ours again after the backend closed;
  - how many of the characters arrived as they were typed (the recorder records for 60 s at most).

The peer changes the map twice for each character, so its text off the layout is shorter (openbox takes
minutes over a thousand); the ratios compare the same text. ASCII text, which needs no change of the map,
is typed by both too. Prints the median of the rounds and the load average.

Usage: typing_wm_bench.py DESKTOP_PROBE [--count 1000] [--peer-count 100] [--rounds 3]
"""
import argparse
import json
import os
import random
import statistics
import string
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "computer-use", "x11"))
import x11_backend_test as x11  # noqa: E402  (the private display, the probe's windows and backend)

# Only keeps a broken side from hanging the bench: openbox may take minutes over the peer's changes.
GIVE_UP_S = 600
# How long the recorder records: the peer's text may never arrive whole.
RECORD_S = 60
CLICKED = (950, 200)
OTHERS = ["Other", "Another"]


class Side:
    """One side's display: openbox, the map-change counter, the second windows and the recorder."""

    def __init__(self, count):
        self.display = x11.Display(True)
        self.count = count
        self.watcher = subprocess.Popen([x11.PROBE, "map-changes"], env=self.display.env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.display.children.append(self.watcher)
        x11.read_line(self.watcher.stdout)
        self.others = [self.display.window(title, f"300x200+{800 - 400 * i}+{100 + 350 * i}", record=True)[0]
                       for i, title in enumerate(OTHERS)]
        self.recorder = subprocess.Popen([x11.PROBE, "record-keys", "0", str(RECORD_S)], env=self.display.env,
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.display.children.append(self.recorder)
        window = json.loads(x11.read_line(self.recorder.stdout, 180))["ready"]
        x11.wait_for("the recorder's focus", lambda: self.focus() == str(window))
        self.changes()

    def focus(self):
        return self.display.run("xdotool", "getwindowfocus").strip()

    def changes(self):
        """The notices of keyboard map changes since the last question."""
        self.watcher.stdin.write("\n")
        self.watcher.stdin.flush()
        return json.loads(x11.read_line(self.watcher.stdout, GIVE_UP_S))["changes"]

    def click_to_focus(self, which):
        """Clicks the second window `which` and gives the milliseconds until the focus is there."""
        x, y = CLICKED if which == 0 else (CLICKED[0] - 400, CLICKED[1] + 350)
        self.display.run("xdotool", "mousemove", str(x), str(y), "click", "1", check=True)
        start = time.monotonic()
        x11.wait_for("the focus on the window clicked", lambda: self.focus() == str(self.others[which]), GIVE_UP_S)
        return (time.monotonic() - start) * 1000

    def arrived(self, text):
        """How many characters of `text` arrived as typed, in order."""
        self.recorder.stdin.write(f"{len(text)}\n")
        self.recorder.stdin.flush()
        typed = json.loads(x11.read_line(self.recorder.stdout, GIVE_UP_S))["text"]
        return sum(1 for a, b in zip(typed, text) if a == b)

    def close(self):
        self.display.close()


def ascii_text(count):
    rnd = random.Random(count)
    return "".join(rnd.choice(string.ascii_letters + string.digits + " .,;:!?()+-*/=") for _ in range(count))


TEXTS = {"off the layout": x11.distinct_off_the_layout, "ASCII": ascii_text}


def ours(kind, count):
    side = Side(count)
    try:
        text = TEXTS[kind](count)
        backend = side.display.backend()
        start = time.monotonic()
        done, calls = 0, 0
        while done < count:
            typed, why = backend.type_as_the_tool(text[done:])
            if typed == 0:
                raise RuntimeError(f"no more typed after {done}: {why}")
            done += typed
            calls += 1
        typing = (time.monotonic() - start) * 1000
        changes = side.changes()
        click = side.click_to_focus(0)
        arrived = side.arrived(text)
        backend.close()
        changes += side.changes()
        after_close = side.click_to_focus(1)
        return {"typing_ms": typing, "calls": calls, "changes": changes, "click_ms": click,
                "click_after_close_ms": after_close, "arrived": arrived}
    finally:
        side.close()


def peer(kind, count):
    side = Side(count)
    try:
        text = TEXTS[kind](count)
        start = time.monotonic()
        subprocess.run(["xdotool", "type", text], env=side.display.env, check=True, timeout=GIVE_UP_S)
        typing = (time.monotonic() - start) * 1000
        changes = side.changes()
        click = side.click_to_focus(0)
        return {"typing_ms": typing, "changes": changes, "click_ms": click, "arrived": side.arrived(text)}
    finally:
        side.close()


def median(rounds, key):
    return statistics.median(r[key] for r in rounds)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("probe")
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--peer-count", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    x11.PROBE = args.probe
    print(f"load average {os.getloadavg()[0]:.2f} before")
    cases = [("ours", ours, "off the layout", args.count), ("ours", ours, "off the layout", args.peer_count),
             ("xdotool", peer, "off the layout", args.peer_count), ("ours", ours, "ASCII", args.count),
             ("xdotool", peer, "ASCII", args.count)]
    results = {}
    for _ in range(args.rounds):
        for name, side, kind, count in cases:
            results.setdefault((name, kind, count), []).append(side(kind, count))
    for (name, kind, count), rounds in results.items():
        line = (f"{name:8} {count:5} characters {kind}: typed in {median(rounds, 'typing_ms'):6.0f} ms, "
                f"{median(rounds, 'changes'):4.0f} map changes, click to focus {median(rounds, 'click_ms'):6.0f} ms")
        if name == "ours":
            line += (f" (after closing {median(rounds, 'click_after_close_ms'):4.0f} ms), "
                     f"{median(rounds, 'calls'):.0f} calls")
        print(line + f", {median(rounds, 'arrived'):.0f} arrived as typed")
    for kind, count in [("off the layout", args.peer_count), ("ASCII", args.count)]:
        same = [results[("ours", kind, count)], results[("xdotool", kind, count)]]
        for key, what in [("typing_ms", "typing time"), ("changes", "map changes"), ("click_ms", "click to focus")]:
            theirs = median(same[1], key)
            ratio = f"{median(same[0], key) / theirs:.3f}" if theirs else "-"
            print(f"ratio ours / xdotool, {count} characters {kind}, {what}: {ratio}")
    print(f"load average {os.getloadavg()[0]:.2f} after")


if __name__ == "__main__":
    main()
