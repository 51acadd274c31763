#!/usr/bin/env python3
"""The X11 desktop backend against a real X server and the tools users know.

Each test class starts an Xvfb of its own (with -noreset, so that the state one client leaves is still
there for the next) and, in the window-manager variant, openbox. desktop_probe drives the backend as the
application opens it; xdotool, wmctrl, xinput, xrandr, xprop and ImageMagick's import say what the
display really holds.

  x11_backend_test.py PATH/TO/desktop_probe
"""

import contextlib
import faulthandler
import json
import os
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PROBE = None
WIDTH, HEIGHT = 1280, 800
# A call's failure when another program changed the keyboard map while the window had not read every key of
# the text: how many characters it had read, and how many it may read as other characters.
MAP_CHANGED = re.compile(r"input failed: the keyboard map changed under the text (?:after (\d+) characters|before any "
                         r"of it was read): another program changed it while .+ had not yet read the (\d+) characters "
                         r"typed (?:after them|of it), which it may read as other characters(?:; the rest of the text "
                         r"was not typed)?\. Look at what arrived before typing the rest again", re.S)
# Bounds for waiting on the X server and the window manager; polling ends as soon as the state is there.
DEADLINE = int(os.environ.get("X11_TEST_DEADLINE", "30"))
# How long a window may go without taking a further character of a text it is still short of.
STALL = 120
# CTest's time-out of the test, in seconds: programs that record for as long as a test may run live as long.
TEST_LIMIT = float(os.environ.get("TOLVAR_TIME_LIMIT", "600"))


def wait_for(what, predicate, seconds=DEADLINE):
    """Polls `predicate` until it gives a true value, which it returns; fails after `seconds`."""
    end = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def read_line(stream, seconds=DEADLINE):
    ready, _, _ = select.select([stream], [], [], seconds)
    if not ready:
        raise AssertionError("no answer from the probe")
    line = stream.readline()
    if not line:
        raise AssertionError("the probe ended")
    return line


class Display:
    """A private Xvfb, optionally with openbox, and helpers to run programs on it."""

    def __init__(self, window_manager, size=(WIDTH, HEIGHT)):
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-noreset", "-ac", "-nolisten", "tcp",
             "-screen", "0", f"{size[0]}x{size[1]}x24"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as numbers:
            number = read_line(numbers).strip()
        self.env = dict(os.environ, DISPLAY=f":{number}")
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env["XDG_SESSION_TYPE"] = "x11"
        self.children = []
        self.wm = None
        if window_manager:
            self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # The check window comes first; the client list once openbox manages windows.
            wait_for("openbox", lambda: "window id" in self.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK")
                     and "WINDOW" in self.run("xprop", "-root", "_NET_CLIENT_LIST_STACKING"))

    def close(self):
        for child in self.children:
            if child.poll() is None:
                child.kill()
                child.wait()
        if self.wm:
            self.wm.kill()
            self.wm.wait()
        self.server.kill()
        self.server.wait()

    def run(self, *args, check=False):
        done = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=60)
        if check and done.returncode != 0:
            raise AssertionError(f"{args}: {done.stderr}")
        return done.stdout

    def window(self, title, geometry, color="4080c0", user=None, record=False):
        """Maps a window of the probe and returns its id once it is viewable (and managed). A recording
        window answers each line written to the child's stdin with the events it received."""
        command = [PROBE, "window", title, "--geometry", geometry, "--color", color]
        if record:
            command.append("--record")
        if user:
            command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] + command
        child = subprocess.Popen(command, env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True)
        self.children.append(child)
        try:
            # Long enough for openbox to work off the keyboard-map changes of a long mixed-script text.
            window = json.loads(read_line(child.stdout, 180))["window"]
            if self.wm:
                wait_for(f"openbox to manage {title}", lambda: title in self.run("wmctrl", "-l"), 120)
        except BaseException:
            child.kill()
            child.wait()
            raise
        return window, child

    def focus(self, window):
        """Gives `window` the input focus once it is shown: a program may tell its window's id before it
        maps it, and the focus goes only to a window shown."""
        wait_for(f"window {window} shown", lambda: "IsViewable" in self.run("xwininfo", "-id", str(window)), 120)
        self.run("xdotool", "windowfocus", "--sync", str(window), check=True)

    def close_window(self, child):
        child.stdin.close()
        child.wait(timeout=DEADLINE)

    def backend(self, user=None, close_wait_ms=0, options=()):
        return Backend(self, user, close_wait_ms=close_wait_ms, options=options)


class Backend:
    """desktop_probe's backend mode: one command per line, one JSON answer per line. Closing waits
    `close_wait_ms` at most for programs to read the last keys typed (None: as long as the application
    does); the tests read what was typed before they close."""

    def __init__(self, display, user=None, env=None, close_wait_ms=0, options=()):
        command = [PROBE, "backend", *options]
        if close_wait_ms is not None:
            command += ["--close-wait-ms", str(close_wait_ms)]
        if user:
            command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] + command
        self.process = subprocess.Popen(command, env=env or display.env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        display.children.append(self.process)

    def call(self, *words, seconds=DEADLINE):
        self.process.stdin.write(" ".join(str(w) for w in words) + "\n")
        self.process.stdin.flush()
        return json.loads(read_line(self.process.stdout, seconds))

    def ok(self, *words, seconds=DEADLINE):
        answer = self.call(*words, seconds=seconds)
        if "error" in answer:
            raise AssertionError(f"{words[0]}: {answer['error']}")
        return answer["ok"]

    def prepare(self, text):
        return self.ok("prepare", text.encode().hex(), seconds=300)

    def type(self, text, chunk=None):
        """Types `text` in one call, or as the computer tool does: readied as a whole, then in calls of
        `chunk` characters."""
        if chunk:
            room = self.prepare(text)
            if room["typeable"] != len(text):
                raise AssertionError(f"only {room['typeable']} of {len(text)} characters typeable: {room}")
        step = chunk or len(text)
        for at in range(0, len(text), step):
            self.ok("type", text[at:at + step].encode().hex(), seconds=300)

    def type_as_the_tool(self, text, wait_limit=30):
        """Types `text` as the computer tool's `type` action does: readied as a whole, asked again while
        waiting would let more of it be typed (up to `wait_limit` seconds), then typed in calls of 24
        characters as far as it can be. Gives (how many were typed, why no more)."""
        end = time.monotonic() + wait_limit
        while True:
            room = self.prepare(text)
            if room["typeable"] >= len(text) or room["retry_after_ms"] == 0 or time.monotonic() > end:
                break
            time.sleep(room["retry_after_ms"] / 1000)
        typeable = room["typeable"]
        for at in range(0, typeable, 24):
            self.ok("type", text[at:min(at + 24, typeable)].encode().hex(), seconds=300)
        self.await_reading(wait_limit)
        return typeable, room["shortfall"]

    def await_reading(self, wait_limit=30):
        """Waits as the tool does before it answers, until the window has read what was typed of the text
        (up to `wait_limit` seconds); fails with the reason when the keyboard map changed under it."""
        end = time.monotonic() + wait_limit
        while time.monotonic() < end:
            retry_ms = self.ok("read")["retry_after_ms"]
            if retry_ms == 0:
                break
            time.sleep(retry_ms / 1000)

    def type_beside_map_changes(self, text):
        """Types `text` as `type_as_the_tool` does, where another program may change the keyboard map
        meanwhile, but waits for the window to read what was typed for as long as the backend says it reads
        on, not 30 s at most: a change after an answer that came before the window had read goes unseen, as
        the README says. Gives (how many characters the answer says were typed exactly, how many after them
        may have arrived as other characters, the answer's reason when it stopped early)."""
        room = self.prepare(text)
        typeable = room["typeable"]
        failure = None
        for at in range(0, typeable, 24):
            failure = self.call("type", text[at:min(at + 24, typeable)].encode().hex(), seconds=300).get("error")
            if failure:
                break
        while not failure:
            read = self.call("read")
            failure = read.get("error")
            if failure or read["ok"]["retry_after_ms"] == 0:
                break
            time.sleep(read["ok"]["retry_after_ms"] / 1000)
        if not failure:
            return typeable, 0, room["shortfall"]
        changed = MAP_CHANGED.fullmatch(failure)
        if not changed:
            raise AssertionError(failure)
        return int(changed.group(1) or 0), int(changed.group(2)), failure

    def type_in_calls(self, text, calls, done=0, wait_limit=30):
        """Types the rest of `text` after its first `done` characters as the tool does, in at most `calls`
        calls, each of which must type something (else it fails with the reason); gives how many
        characters of `text` are typed then."""
        for _ in range(calls):
            if done >= len(text):
                break
            count, shortfall = self.type_as_the_tool(text[done:], wait_limit=wait_limit)
            if count == 0:
                raise AssertionError(f"a call typed nothing: {shortfall}")
            done += count
        return done

    def close(self):
        """Ends the backend, which writes the keyboard map back as it found it."""
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(timeout=DEADLINE)


class Load:
    """Two busy loops while it is open, as other work on the machine (CI's has two cores)."""

    def __enter__(self):
        self.loops = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(2)]
        return self

    def __exit__(self, *exc):
        for loop in self.loops:
            loop.kill()
            loop.wait()


def rgba(path, crop=None):
    args = ["convert", path]
    if crop:
        args += ["-crop", crop, "+repage"]
    return subprocess.run(args + ["rgba:-"], capture_output=True, timeout=60, check=True).stdout


def xinput_down(display, device):
    """The keys and buttons that an input device holds, as xinput reports them."""
    return sorted(line.strip() for line in display.run("xinput", "query-state", device).splitlines()
                  if line.strip().endswith("=down"))


def autorepeating_keys(display):
    """The per-key autorepeat mask that `xset q` shows."""
    lines = display.run("xset", "q").splitlines()
    for at, line in enumerate(lines):
        if "auto repeating keys:" in line:
            # Eight keycodes' bytes a line, on four lines.
            return "".join([line.split(":", 1)[1].strip()] + [more.strip() for more in lines[at + 1:at + 4]])
    raise AssertionError("xset q shows no autorepeat mask")


@contextlib.contextmanager
def starved(display, still=0.005, every=0.02):
    """Holds the X server still for `still` seconds at a time, every `every` seconds, while the context lasts,
    as a loaded machine does: a key whose press and release it then handles further apart than its
    autorepeat delay repeats, unless the key's autorepeat is off between them."""
    done = threading.Event()

    def starve():
        while not done.wait(every):
            display.server.send_signal(signal.SIGSTOP)
            time.sleep(still)
            display.server.send_signal(signal.SIGCONT)
    thread = threading.Thread(target=starve)
    thread.start()
    try:
        yield
    finally:
        done.set()
        thread.join()
        display.server.send_signal(signal.SIGCONT)


def keyboard_groups(display, *lock):
    """The keyboard's XKB groups: their number, the group in force and the locked one, after locking
    `lock` (`"--lock", "1"`) when given."""
    return json.loads(display.run(PROBE, "keyboard-groups", *lock, check=True))


def greek_and_cyrillic():
    """Every Greek and Cyrillic letter, small and capital: 114 characters off the layout, six times the
    spare keycodes of the server's default map."""
    letters = [c for c in range(0x3b1, 0x3ca) if c != 0x3c2] + [c for c in range(0x391, 0x3aa) if c != 0x3a2]
    letters += list(range(0x430, 0x450)) + list(range(0x410, 0x430))
    return "".join(map(chr, letters))


def mixed_text(count, seed):
    rnd = random.Random(seed)
    alphabet = ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:!?'\"()[]{}<>+-*/=_@#$%^&|~`\\\t\n"
                "äöüßéèêàçñÅøæœ€£¥©αβγδεζηθλμπσωΩΔабвгдежзийклмнопЖЩЯשלוםعربي日本語中文字한국어😀🎉🚀✓→∑∞≠")
    return "".join(rnd.choice(alphabet) for _ in range(count))


def distinct_off_the_layout(count, start=0):
    """`count` different characters that no key of the layout carries, from the `start`th on: Russian and
    Greek letters, then ideographs."""
    pool = [c for c in range(0x410, 0x450)] + [c for c in range(0x3b1, 0x3ca) if c != 0x3c2]
    pool += [c for c in range(0x391, 0x3aa) if c != 0x3a2]
    pool += list(range(0x4e00, 0x4e00 + start + count))
    return "".join(map(chr, pool[start:start + count]))


class OwnDisplay:
    """An X server of the class's own (with openbox where WINDOW_MANAGER), and the recorders of what
    arrives in its windows."""

    WINDOW_MANAGER = False

    @classmethod
    def setUpClass(cls):
        cls.display = Display(cls.WINDOW_MANAGER)

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def recorder(self, count, lag_ms=0, map_at_first_key=False, ping=True, remote=False, seconds=240, reading=None,
                 grab=False, clipboard=False):
        """A recording window with the input focus that takes `lag_ms` over each key press and ends
        once `count` characters arrived (0: as many as `recorded` is told) or `seconds` have passed; read
        its text with `recorded`. It answers pings in turn with the keys, unless `ping` is false; with
        `remote`, its window says it runs on another host. `reading` ("one-per-wake", "reader-thread")
        says how it reads its events; with `grab` it grabs the keyboard and leaves the focus where it is;
        with `clipboard` it reads the clipboard before each key press, whose owner answers after
        `lag_ms`. Its window id is its `window`."""
        command = [PROBE, "record-keys", str(count), str(seconds)]
        if lag_ms:
            command += ["--lag-ms", str(lag_ms)]
        if map_at_first_key:
            command.append("--map-at-first-key")
        if not ping:
            command.append("--no-ping")
        if remote:
            command.append("--remote")
        if reading:
            command.append(f"--{reading}")
        if grab:
            command.append("--grab")
        if clipboard:
            command.append("--clipboard")
        recorder = subprocess.Popen(command, env=self.display.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    text=True)
        self.display.children.append(recorder)
        # A window manager maps the window once it has taken in the keyboard map changes before.
        window = json.loads(read_line(recorder.stdout, 180))["ready"]
        recorder.window = window
        if not grab:
            wait_for("the recorder's focus", lambda: str(window) == self.display.run(
                "xdotool", "getwindowfocus").strip())
        return recorder

    def recorded(self, recorder, count=None):
        """What the recorder read; `count` tells one started with a count of 0 how much to wait for."""
        if count is not None:
            recorder.stdin.write(f"{count}\n")
            recorder.stdin.flush()
        typed = json.loads(read_line(recorder.stdout, 300))["text"]
        recorder.wait(timeout=DEADLINE)
        return typed

    def record(self, text, lag_ms=0, chunk=None):
        """Types `text` through the backend into a recording window that takes `lag_ms` over each key
        press; gives what the window read."""
        recorder = self.recorder(len(text), lag_ms)
        self.backend.type(text, chunk)
        return self.recorded(recorder)

    def record_starved(self, text):
        """Types `text` as `record` does on a display whose autorepeat delay is 1 ms and which is held still
        now and then meanwhile (`starved`), with the autorepeat of one key of the text turned off by the
        user; every key's autorepeat must be as the user left it afterwards. Gives what the window read."""
        keycode = next(line.split()[1] for line in self.display.run("xmodmap", "-pke").splitlines()
                       if line.split()[3:4] == ["e"])
        self.display.run("xset", "r", "rate", "1", "100", "-r", keycode, check=True)
        self.addCleanup(self.display.run, "xset", "r", "rate", "r", keycode)
        repeating = autorepeating_keys(self.display)
        with starved(self.display):
            typed = self.record(text)
        self.assertEqual(autorepeating_keys(self.display), repeating)
        return typed


class Common(OwnDisplay):
    """The checks that hold with and without a window manager."""

    def setUp(self):
        self.backend = self.display.backend()
        self.addCleanup(self.backend.close)

    def test_cursor_agrees_with_xdotool_both_ways(self):
        for x, y, expected in [(0, 0, (0, 0)), (123, 456, (123, 456)), (WIDTH - 1, HEIGHT - 1, (WIDTH - 1, HEIGHT - 1)),
                               (5000, -20, (WIDTH - 1, 0))]:
            with self.subTest(move=(x, y)):
                self.backend.ok("move", x, y)
                shell = dict(line.split("=", 1) for line in
                             self.display.run("xdotool", "getmouselocation", "--shell").split())
                self.assertEqual((int(shell["X"]), int(shell["Y"])), expected)
                self.assertEqual(tuple(self.backend.ok("cursor")), expected)
        for x, y in [(10, 20), (700, 555)]:
            with self.subTest(xdotool=(x, y)):
                self.display.run("xdotool", "mousemove", str(x), str(y), check=True)
                self.assertEqual(self.backend.ok("cursor"), [x, y])

    def test_typing_arrives_exactly(self):
        texts = ["Hé+€\tÅ", mixed_text(300, seed=5)]
        # Under openbox the long text has a display of its own (WithOpenboxLongText).
        if not self.WINDOW_MANAGER:
            texts.append(mixed_text(4000, seed=23))
        for text in texts:
            with self.subTest(length=len(text)):
                self.assertEqual(self.record_starved(text), text)

    def test_a_slow_program_reads_every_character_it_was_typed(self):
        # The program takes its time over each key press and meanwhile Xlib reads ahead, the notices of
        # keyboard map changes among what it reads: no character may change under it, however far
        # behind it falls. The text comes in the computer tool's calls of 24 characters.
        text = greek_and_cyrillic() * 2
        self.assertEqual(self.record(text, lag_ms=8, chunk=24), text)

    def test_the_keyboard_map_is_as_before_once_the_backend_closes(self):
        keymap = self.display.run("xmodmap", "-pke")
        groups = keyboard_groups(self.display)["groups"]
        text = greek_and_cyrillic() + "é€"
        self.assertEqual(self.record(text, chunk=24), text)
        # Written rows stay while the backend lives, in more groups than the layout has.
        self.assertNotEqual(self.display.run("xmodmap", "-pke"), keymap)
        self.assertGreater(keyboard_groups(self.display)["groups"], groups)
        self.backend.ok("release_all")
        self.assertNotEqual(self.display.run("xmodmap", "-pke"), keymap)
        self.backend.close()
        self.assertEqual(self.display.run("xmodmap", "-pke"), keymap)
        self.assertEqual(keyboard_groups(self.display)["groups"], groups)

    def test_a_held_key_does_not_repeat(self):
        # Quick autorepeat, so that a held key would repeat many times over within the hold.
        self.display.run("xset", "r", "rate", "100", "50", check=True)
        self.addCleanup(self.display.run, "xset", "r", "rate")
        repeating = autorepeating_keys(self.display)
        for release in ["release", "release_all"]:
            with self.subTest(release):
                recorder = self.recorder(2)
                self.backend.ok("key", "shift", "down")
                self.backend.ok("key", "a", "down")
                self.assertNotEqual(autorepeating_keys(self.display), repeating)
                time.sleep(1.0)
                if release == "release":
                    self.backend.ok("key", "a", "up")
                    self.backend.ok("key", "shift", "up")
                else:
                    self.backend.ok("release_all")
                self.assertEqual(autorepeating_keys(self.display), repeating)
                # Two characters end the recording: the held key's one and this bar, not a repeat.
                self.backend.type("|")
                self.assertEqual(self.recorded(recorder), "A|")

    def test_typing_ignores_the_layout_in_force(self):
        # The user types Russian: the keys of the first layout are struck in its group all the same, and
        # the user's layout is in force again afterwards.
        self.display.run("setxkbmap", "-layout", "us,ru", check=True)
        self.addCleanup(self.display.run, "setxkbmap", "-layout", "us")
        self.assertEqual(keyboard_groups(self.display, "--lock", "1")["group"], 1)
        for text, key in [("Hello, мир! é\t1+1", None), ("q", "q"), ("Q", "Q")]:
            with self.subTest(text):
                if key is None:
                    self.assertEqual(self.record(text), text)
                    continue
                recorder = self.recorder(1)
                self.backend.ok("key", key, "down")
                self.backend.ok("key", key, "up")
                self.assertEqual(self.recorded(recorder), text)
                self.assertEqual(keyboard_groups(self.display)["locked"], 1)
        self.assertEqual(keyboard_groups(self.display)["locked"], 1)

    def test_typing_ignores_held_shift_and_caps_lock(self):
        self.backend.ok("key", "shift", "down")
        self.backend.ok("key", "capslock", "down")
        self.backend.ok("key", "capslock", "up")
        try:
            self.assertEqual(self.record("aB1!é"), "aB1!é")
            self.assertIn("Caps Lock:   on", self.display.run("xset", "q"))
        finally:
            self.backend.ok("key", "capslock", "down")
            self.backend.ok("key", "capslock", "up")
            self.backend.ok("release_all")

    def test_release_all_leaves_nothing_held(self):
        keymap = self.display.run("xmodmap", "-pke")
        repeating = autorepeating_keys(self.display)
        for key in ["ctrl", "shift", "alt", "super", "a", "é", "€", "f5", "pagedown"]:
            self.backend.ok("key", key, "down")
        for button in ["left", "right", "middle"]:
            self.backend.ok("button", button, "down")
        self.assertGreaterEqual(len(xinput_down(self.display, "Virtual core XTEST keyboard")), 9)
        self.assertEqual(len(xinput_down(self.display, "Virtual core XTEST pointer")), 3)
        self.assertNotEqual(self.display.run("xmodmap", "-pke"), keymap)

        self.backend.ok("release_all")
        self.assertEqual(xinput_down(self.display, "Virtual core XTEST keyboard"), [])
        self.assertEqual(xinput_down(self.display, "Virtual core XTEST pointer"), [])
        self.assertEqual(autorepeating_keys(self.display), repeating)
        self.backend.close()
        self.assertEqual(self.display.run("xmodmap", "-pke"), keymap)

    def test_wheel_clicks_buttons_four_to_seven(self):
        # xinput cannot see a click that is over, so the wheel is checked through its failure-free path and
        # that it leaves no button down.
        for direction in ["up", "down", "left", "right"]:
            self.backend.ok("wheel", direction, 3)
        self.assertEqual(xinput_down(self.display, "Virtual core XTEST pointer"), [])

    def listed(self):
        return [w for w in self.backend.ok("windows") if w["title"] in ("Alpha", "Beta", "Gamma")]

    def test_capture_equals_import_and_the_hud_is_painted_over(self):
        alpha, alpha_child = self.display.window("Alpha", "300x200+100+150", "ff8000")
        hud, hud_child = self.display.window("Tolvar Agent HUD", "320x64+800+40", "ff00ff")
        try:
            with tempfile.TemporaryDirectory() as folder:
                ours = os.path.join(folder, "ours.png")
                theirs = os.path.join(folder, "theirs.png")
                self.assertEqual(self.backend.ok("capture", 0, ours), {"width": WIDTH, "height": HEIGHT})
                self.display.run("import", "-window", "root", theirs, check=True)
                self.assertEqual(rgba(ours), rgba(theirs))

                self.backend.ok("hud", hud)
                self.backend.ok("capture", 0, ours)
                frame = next(w for w in self.backend.ok("windows") if w["title"] == "Tolvar Agent HUD")
                ours_pixels = rgba(ours)
                magenta = bytes([0xff, 0x00, 0xff, 0xff])
                self.assertEqual(
                    [i for i in range(0, len(ours_pixels), 4) if ours_pixels[i:i + 4] == magenta], [])
                self.assertIn(magenta, rgba(theirs))
                # Black where the HUD is, frame and all; everything else as import sees it.
                box = f"{frame['width']}x{frame['height']}+{frame['x']}+{frame['y']}"
                covered = rgba(ours, box)
                self.assertEqual(len(covered), frame["width"] * frame["height"] * 4)
                self.assertEqual({covered[i:i + 4] for i in range(0, len(covered), 4)}, {bytes([0, 0, 0, 0xff])})
                self.display.run("import", "-window", "root", theirs, check=True)
                theirs_pixels = rgba(theirs)
                for y in range(0, HEIGHT, 7):
                    if frame["y"] <= y < frame["y"] + frame["height"]:
                        continue
                    row = slice(y * WIDTH * 4, (y + 1) * WIDTH * 4)
                    self.assertEqual(ours_pixels[row], theirs_pixels[row], f"row {y}")
                self.backend.ok("hud", 0)
        finally:
            self.display.close_window(alpha_child)
            self.display.close_window(hud_child)

    def test_elevation_is_another_users_foreground_window(self):
        nobody = "65534"  # nobody and nogroup
        cases = [
            # (who owns the window, who runs the backend, elevated)
            ("root", nobody, True),
            (nobody, nobody, False),
            (nobody, "root", False),
        ]
        for owner, runner, elevated in cases:
            with self.subTest(owner=owner, runner=runner):
                window, child = self.display.window("Gamma", "200x120+300+300",
                                                    user=None if owner == "root" else owner)
                other, other_child = self.display.window("Beta", "200x120+700+300")
                try:
                    self.activate(window)
                    backend = self.display.backend(user=None if runner == "root" else runner)
                    front = backend.ok("foreground")
                    self.assertEqual(front["title"], "Gamma")
                    self.assertEqual(front["elevated"], elevated)
                    beta = next(w for w in backend.ok("windows") if w["title"] == "Beta")
                    self.assertIsNone(beta["elevated"])
                finally:
                    self.display.close_window(child)
                    self.display.close_window(other_child)


class WithoutWindowManager(Common, unittest.TestCase):
    WINDOW_MANAGER = False

    def activate(self, window):
        self.display.run("xdotool", "windowraise", str(window), check=True)
        self.display.run("xdotool", "windowfocus", "--sync", str(window), check=True)

    def test_window_list_follows_the_stacking_order_and_the_focus(self):
        alpha, alpha_child = self.display.window("Alpha", "300x200+100+150")
        beta, beta_child = self.display.window("Beta", "250x100+600+300")
        try:
            self.activate(alpha)
            listed = self.listed()
            self.assertEqual([w["title"] for w in listed], ["Alpha", "Beta"])
            self.assertEqual([w["foreground"] for w in listed], [True, False])
            self.assertEqual([(w["x"], w["y"], w["width"], w["height"]) for w in listed],
                             [(100, 150, 300, 200), (600, 300, 250, 100)])
            self.assertEqual({w["app_name"] for w in listed}, {"desktop_probe"})
            self.assertEqual(self.backend.ok("foreground")["title"], "Alpha")
            self.display.run("xdotool", "windowunmap", "--sync", str(alpha), check=True)
            self.assertEqual([w["title"] for w in self.listed()], ["Beta"])
        finally:
            self.display.close_window(alpha_child)
            self.display.close_window(beta_child)

    def test_monitors_from_xrandr_primary_first_with_the_dpi_scale(self):
        half = WIDTH // 2
        self.display.run("xrandr", "--setmonitor", "left", f"{half}/160x{HEIGHT}/200+0+0", "screen", check=True)
        self.display.run("xrandr", "--setmonitor", "*right", f"{half}/160x{HEIGHT}/200+{half}+0", "none",
                         check=True)
        subprocess.run(["xrdb", "-merge"], input="Xft.dpi: 144\n", env=self.display.env, text=True, check=True,
                       timeout=60)
        try:
            listed = self.display.run("xrandr", "--listmonitors")
            self.assertIn("*right", listed)
            monitors = self.backend.ok("monitors")
            self.assertEqual(monitors, [
                {"index": 0, "name": "right", "x": half, "y": 0, "w": half, "h": HEIGHT, "scale": 1.5,
                 "primary": True},
                {"index": 1, "name": "left", "x": 0, "y": 0, "w": half, "h": HEIGHT, "scale": 1.5,
                 "primary": False},
            ])
            window, child = self.display.window("Alpha", "200x200+700+100", "00ff00")
            try:
                with tempfile.TemporaryDirectory() as folder:
                    ours = os.path.join(folder, "ours.png")
                    theirs = os.path.join(folder, "theirs.png")
                    self.assertEqual(self.backend.ok("capture", 0, ours), {"width": half, "height": HEIGHT})
                    self.display.run("import", "-window", "root", theirs, check=True)
                    self.assertEqual(rgba(ours), rgba(theirs, f"{half}x{HEIGHT}+{half}+0"))
            finally:
                self.display.close_window(child)
        finally:
            self.display.run("xrandr", "--delmonitor", "left")
            self.display.run("xrandr", "--delmonitor", "right")
            subprocess.run(["xrdb", "-remove"], env=self.display.env, timeout=60)
        self.assertEqual(self.backend.ok("monitors"), [
            {"index": 0, "name": "screen", "x": 0, "y": 0, "w": WIDTH, "h": HEIGHT, "scale": 1.0,
             "primary": False}])

    def test_without_a_display_input_is_refused_with_the_reason(self):
        env = {k: v for k, v in self.display.env.items() if k not in ("DISPLAY", "XDG_SESSION_TYPE")}
        backend = Backend(self.display, env=env)
        info = backend.ok("info")
        self.assertEqual((info["session"], info["screenshot"], info["input"]), ("Headless", "none", "none"))
        reason = "No display server is reachable (DISPLAY and WAYLAND_DISPLAY are unset)."
        self.assertEqual(info["notes"], [reason])
        for command in [("cursor",), ("move", 1, 1), ("key", "a", "down"), ("type", "61"), ("release_all",)]:
            with self.subTest(command=command[0]):
                self.assertEqual(backend.call(*command), {"error": reason})
        self.assertTrue(backend.call("monitors")["error"].startswith("cannot list monitors: "))
        self.assertEqual(backend.ok("windows"), [])

    def test_more_characters_than_slots_are_typed_as_far_as_the_slots_reach(self):
        # 230 ideographs, more than the 152 slots of the 19 spare keycodes, into a program that cannot answer
        # pings and is stopped: the text is typed as far as the slots reach, each character unchanged for
        # the program, and no slot struck for it goes to another character while it has not read them. Once
        # it has read them, and once its window is gone, they are free. (Without a window manager only: the
        # slots are the backend's own affair.)
        ideographs = "".join(chr(c) for c in range(0x4e00, 0x4e00 + 230))
        # The text goes where the focus is when it is readied.
        recorder = self.recorder(0, lag_ms=8, ping=False)
        room = self.backend.prepare(ideographs)
        slots = room["typeable"]
        self.assertEqual(slots, 152)
        self.assertEqual(room["shortfall"], "the keyboard has keys for 152 different characters that its layout "
                                            "lacks, and the text needs more")
        self.assertEqual(room["retry_after_ms"], 0)
        os.kill(recorder.pid, signal.SIGSTOP)
        try:
            for at in range(0, slots, 24):
                self.backend.ok("type", ideographs[at:min(at + 24, slots)].encode().hex())
            # The next one would need a slot struck for the recorder: refused before anything is struck.
            reason = ("the keys free for characters that the keyboard layout lacks all hold characters that the "
                      "window \"key recorder\" has not read: its program is stopped")
            refused = self.backend.call("type", ("|" + ideographs[slots]).encode().hex())
            self.assertEqual(refused, {"error": "input failed: " + reason})
            later = self.backend.prepare(ideographs[slots:])
            self.assertEqual(later, {"typeable": 0, "shortfall": reason, "retry_after_ms": 0})
        finally:
            os.kill(recorder.pid, signal.SIGCONT)
        self.backend.type("|")
        self.assertEqual(self.recorded(recorder, slots + 1), ideographs[:slots] + "|")
        self.assertEqual(self.backend.prepare(ideographs[slots:])["typeable"], 230 - slots)

    def test_a_killed_run_leaves_its_rows_to_the_next(self):
        # A run killed while its rows are written leaves them behind; the next run takes them over and
        # types off the layout as ever, twice in a row, round after round. A row another program wrote
        # on a spare keycode is never touched, and once every run closed the map is as it was.
        keymap = self.display.run("xmodmap", "-pke")
        groups = keyboard_groups(self.display)["groups"]
        spare = [line.split()[1] for line in keymap.splitlines() if line.strip().endswith("=")]
        self.display.run("xmodmap", "-e", f"keycode {spare[-1]} = F35", check=True)
        theirs = self.display.run("xmodmap", "-pke")
        ideographs = "".join(chr(c) for c in range(0x4e00, 0x4e00 + 300))
        word = "ёжик €你好"
        try:
            for round_ in range(2):
                with self.subTest(round=round_):
                    victim = self.display.backend()
                    recorder = self.recorder(0, lag_ms=1)
                    slots = victim.prepare(ideographs)["typeable"]
                    self.assertEqual(slots, 144)
                    for at in range(0, slots, 24):
                        victim.ok("type", ideographs[at:min(at + 24, slots)].encode().hex())
                    victim.process.kill()
                    victim.process.wait(timeout=DEADLINE)
                    self.assertEqual(self.recorded(recorder, slots), ideographs[:slots])
                    self.assertNotEqual(self.display.run("xmodmap", "-pke"), theirs)
                    for _ in range(2):
                        successor = self.display.backend()
                        recorder = self.recorder(len(word))
                        successor.type(word, chunk=24)
                        self.assertEqual(self.recorded(recorder), word)
                        successor.close()
            self.assertEqual(self.display.run("xmodmap", "-pke"), theirs)
            self.assertEqual(keyboard_groups(self.display)["groups"], groups)
        finally:
            self.display.run("xmodmap", "-e", f"keycode {spare[-1]} =")
        self.assertEqual(self.display.run("xmodmap", "-pke"), keymap)

    def test_a_running_runs_rows_are_left_alone(self):
        # Two runs at once: the rows of the one that typed first stay as they are while the other fills
        # every slot it can have, and the first types on them again. (The first does not give back what
        # has been read while the other wants rows: TwoTypistsAtOnce has that.)
        first = self.display.backend(options=("--give-back-ms", "600000"))
        self.addCleanup(first.close)
        word = "αβγδ€"
        recorder = self.recorder(len(word))
        first.type(word)
        self.assertEqual(self.recorded(recorder), word)
        written = self.display.run("xmodmap", "-pke")
        ideographs = "".join(chr(c) for c in range(0x4e00, 0x4e00 + 300))
        recorder = self.recorder(0)
        slots = self.backend.prepare(ideographs)["typeable"]
        for at in range(0, slots, 24):
            self.backend.ok("type", ideographs[at:min(at + 24, slots)].encode().hex())
        self.assertEqual(self.recorded(recorder, slots), ideographs[:slots])
        now = self.display.run("xmodmap", "-pke")
        # Compared in their first group, which holds the first run's five characters: with rows of four
        # groups written, the server shows the first group of every other key repeated.
        for before, after in zip(written.splitlines(), now.splitlines()):
            if not before.strip().endswith("="):
                self.assertEqual(after.split()[:5], before.split()[:5])
        self.assertLess(slots, 152)
        recorder = self.recorder(len(word))
        first.type(word)
        self.assertEqual(self.recorded(recorder), word)

    def test_a_text_goes_where_it_began_or_nowhere(self):
        # The focus moves to another window while a text is typed in parts and taps (a window manager that
        # handles a click late, a window that takes the focus): what is left is typed nowhere, and the
        # failure says how far the text went. Readied again while it waits, a text still goes where it
        # began; a text readied anew goes where the focus is then.
        text = "".join(chr(c) for c in range(0x3b1, 0x3b1 + 30)) + "\tnext line"
        moved = 'input failed: the input focus moved from the window "key recorder" to the window "Beta" '
        beta, beta_child = self.display.window("Beta", "300x200+700+100", record=True)
        self.addCleanup(self.display.close_window, beta_child)

        def beta_keys():
            beta_child.stdin.write("\n")
            beta_child.stdin.flush()
            events = json.loads(read_line(beta_child.stdout))["events"]
            return sum(1 for e in events if e["event"] == "key_press")

        def to_beta():
            self.display.run("xdotool", "windowfocus", "--sync", str(beta), check=True)

        cases = [
            # (what, the steps before the focus moves, the steps after, the failure, what arrived first)
            ("a part", [("prepare",), ("type", text[:24])], [("type", text[24:30])],
             "after 24 characters of the text; the rest was not typed", text[:24]),
            ("a tap", [("prepare",), ("type", text[:24]), ("type", text[24:30])], [("key", "tab", "down")],
             "after 30 characters of the text; the rest was not typed", text[:30]),
            ("readied again", [("prepare",)], [("prepare",), ("type", text[:24])],
             "before any of the text was typed; none of it was typed", ""),
        ]
        def step(words):
            if words[0] == "prepare":
                room = self.backend.prepare(text)
                self.assertEqual(room["typeable"], len(text))
                return {"ok": room}
            if words[0] == "type":
                return self.backend.call("type", words[1].encode().hex())
            return self.backend.call(*words)

        for what, before, after, failure, arrived in cases:
            with self.subTest(what):
                recorder = self.recorder(0)
                beta_keys()
                for words in before:
                    self.assertNotIn("error", step(words))
                to_beta()
                answers = [step(words) for words in after]
                self.assertEqual(answers[-1], {"error": moved + failure})
                self.assertEqual(beta_keys(), 0)
                self.backend.ok("release_all")
                # A text readied now goes to the window with the focus.
                self.backend.type("ok", chunk=24)
                self.assertEqual(beta_keys(), 2)
                self.display.run("xdotool", "windowfocus", "--sync", str(recorder.window), check=True)
                self.backend.type("|")
                self.assertEqual(self.recorded(recorder, len(arrived) + 1), arrived + "|")

    def test_a_program_that_loads_its_keyboard_map_at_its_first_key_reads_every_chunk(self):
        # Xlib loads the map, then asks for notices of its changes: rows written in between never reach
        # it. Everything a text needs is written before its first key, so the three chunks of each text
        # arrive whole, ten times over, each time on rows newly written.
        letters = [chr(c) for c in range(0x3b1, 0x3ca) if c != 0x3c2] + [chr(c) for c in range(0x430, 0x450)]
        letters += [chr(c) for c in range(0x5d0, 0x5eb)] + [chr(c) for c in range(0x4e00, 0x4e00 + 80)]
        for run in range(10):
            with self.subTest(run=run):
                new = letters[run * 15:(run + 1) * 15]
                text = "".join(f"{c}{n % 10}x" for n, c in enumerate(new)) + "Done, really done: ok" + "".join(new)
                self.assertGreater(len(text), 48)
                recorder = self.recorder(len(text), map_at_first_key=True)
                self.backend.type(text, chunk=24)
                self.assertEqual(self.recorded(recorder), text)

    def test_closing_waits_for_a_program_still_reading(self):
        # The backend ends right after typing, as the program may: the rows stay until a program that
        # takes its time over each key has read them (the application waits up to 10 s).
        backend = self.display.backend(close_wait_ms=None)
        text = mixed_text(400, seed=44)
        recorder = self.recorder(len(text), lag_ms=8)
        backend.type(text, chunk=24)
        backend.close()
        self.assertEqual(self.recorded(recorder), text)

    def test_describes_an_x11_session(self):
        info = self.backend.ok("info")
        self.assertEqual((info["session"], info["screenshot"], info["input"], info["takeover_guard"]),
                         ("X11", "full", "full", True))
        self.assertTrue(info["backend"].startswith("X11: "))


class WithOpenbox(Common, unittest.TestCase):
    WINDOW_MANAGER = True

    def activate(self, window):
        self.display.run("xdotool", "windowactivate", "--sync", str(window), check=True)
        wait_for("the active window", lambda: self.display.run("xdotool", "getactivewindow").strip() == str(window))

    def test_window_list_matches_wmctrl_and_the_active_window(self):
        alpha, alpha_child = self.display.window("Alpha", "300x200+100+150")
        beta, beta_child = self.display.window("Beta", "250x100+600+300")
        try:
            self.activate(alpha)
            listed = self.listed()
            self.assertEqual([w["title"] for w in listed], ["Alpha", "Beta"])
            self.assertEqual([w["foreground"] for w in listed], [True, False])
            self.assertEqual(self.display.run("xdotool", "getactivewindow", "getwindowname").strip(), "Alpha")
            # wmctrl prints each client's origin plus its offset inside the frame, and the client's size;
            # the backend gives the frame. _NET_FRAME_EXTENTS relates the two.
            for line in self.display.run("wmctrl", "-l", "-G").splitlines():
                fields = line.split(None, 7)
                window_id, (x, y, w, h), title = int(fields[0], 16), map(int, fields[2:6]), fields[7]
                extents = self.display.run("xprop", "-id", str(window_id), "_NET_FRAME_EXTENTS")
                left, right, top, bottom = map(int, extents.split("=")[1].split(","))
                ours = next(o for o in listed if o["title"] == title)
                self.assertEqual((ours["x"], ours["y"], ours["width"], ours["height"]),
                                 (x - 2 * left, y - 2 * top, w + left + right, h + top + bottom), title)
            self.assertEqual(len(self.display.run("wmctrl", "-l").splitlines()), len(self.backend.ok("windows")))

            self.activate(beta)
            self.assertEqual([w["title"] for w in self.listed()], ["Beta", "Alpha"])
            self.assertEqual(self.backend.ok("foreground")["title"], "Beta")
            # Minimised windows are left out. xdotool returns once the window is unmapped; the window
            # manager marks it hidden a moment later, and only that mark tells minimised from withdrawn.
            self.display.run("xdotool", "windowminimize", "--sync", str(beta), check=True)
            wait_for("Beta minimised and left out", lambda: [w["title"] for w in self.listed()] == ["Alpha"])
        finally:
            self.display.close_window(alpha_child)
            self.display.close_window(beta_child)


    def test_a_click_after_1000_characters_off_the_layout_moves_the_focus_at_once(self):
        # openbox grabs its keys anew after each change of the keyboard map, and handles no click until it
        # has taken in every change before it: 1,000 different characters off the layout are a handful of
        # changes, not one per key written, so a click on another window moves the focus there at once,
        # and what is typed next goes there. Beside busy loops too.
        for load in [False, True]:
            with self.subTest(load=load), contextlib.ExitStack() as stack:
                if load:
                    stack.enter_context(Load())
                other, other_child = self.display.window("Other", "300x200+800+100", record=True)
                stack.callback(self.display.close_window, other_child)
                recorder = self.recorder(0)
                text = distinct_off_the_layout(1000)
                self.assertEqual(self.backend.type_in_calls(text, 10), len(text))
                self.display.run("xdotool", "mousemove", "950", "200", "click", "1", check=True)
                # At once, for openbox: beside 16 busy loops it took 0.2 s alone and 1.1 s at most after the
                # text; on a busier machine 3.2 s alone. Handling a change of the map per key written, it
                # took more than two minutes after 300 characters typed with xdotool.
                wait_for("the focus on the window clicked",
                         lambda: self.display.run("xdotool", "getwindowfocus").strip() == str(other), seconds=30)
                self.backend.type("ok", chunk=24)
                other_child.stdin.write("\n")
                other_child.stdin.flush()
                events = json.loads(read_line(other_child.stdout))["events"]
                self.assertEqual(sum(1 for e in events if e["event"] == "key_press"), 2)
                self.assertEqual(self.recorded(recorder, len(text)), text)


class WithOpenboxLongText(OwnDisplay, unittest.TestCase):
    """A long text of many scripts, on a display of its own that nothing uses afterwards: openbox grabs its
    keys anew after each change of the keyboard map, and the other tests need not wait for it."""

    WINDOW_MANAGER = True
    setUp = Common.setUp

    def test_4000_mixed_script_characters_arrive_exactly(self):
        text = mixed_text(4000, seed=23)
        self.assertEqual(self.record_starved(text), text)

TTY_RECORDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "desktop_probe",
                            "tty_recorder.py")


class Terminal:
    """An xterm whose program records what is typed into it (tty_recorder.py), with the input focus."""

    def __init__(self, display):
        self.folder = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.folder.name, "typed")
        self.process = subprocess.Popen(["xterm", "-u8", "-e", sys.executable, TTY_RECORDER, self.path],
                                        env=dict(display.env, LANG="C.UTF-8"), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        display.children.append(self.process)
        self.window = wait_for("the terminal's program", lambda: self.read().split("\n", 1)[0] if "\n" in
                               self.read() else None, 120)
        display.focus(self.window)
        self.pid = self.process.pid

    def read(self):
        try:
            with open(self.path, encoding="utf-8") as file:
                return file.read()
        except FileNotFoundError:
            return ""

    def typed(self, count):
        """The first `count` characters typed into it, once they have arrived."""
        text = wait_for(f"{count} characters in the terminal",
                        lambda: (lambda t: t if len(t) >= count else None)(self.read().split("\n", 1)[1]), 120)
        return text

    def arrived(self):
        """What has arrived so far."""
        return self.read().split("\n", 1)[1]

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.folder.cleanup()


class PipedRecorder:
    """A recording program that is told on stdin how many characters to wait for and answers with what it
    read, {"text": …}, on stdout."""

    def typed(self, count):
        self.process.stdin.write(f"{count}\n")
        self.process.stdin.flush()
        text = json.loads(read_line(self.process.stdout, 300))["text"]
        self.process.wait(timeout=DEADLINE)
        return text

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


TK_RECORDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "desktop_probe",
                           "tk_recorder.tcl")


class TkRecorder(PipedRecorder):
    """A Tk window that records what is typed into it (tk_recorder.tcl), with the input focus."""

    def __init__(self, display):
        self.process = subprocess.Popen(["wish", TK_RECORDER, "240"], env=display.env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, encoding="utf-8")
        display.children.append(self.process)
        json.loads(read_line(self.process.stdout, 180))
        # The focus goes to the window that Tk titles, a wrapper of its own around its top-level.
        self.window = int(wait_for("Tk's focus", lambda: (lambda focus: focus if "key recorder" in display.run(
            "xdotool", "getwindowname", focus) else None)(display.run("xdotool", "getwindowfocus").strip())))
        self.pid = self.process.pid


GTK_RECORDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "desktop_probe",
                            "gtk_recorder.py")


class GtkEntry(PipedRecorder):
    """A GTK 3 window holding a text entry with the input focus (gtk_recorder.py --entry): the keys reach
    the entry through GTK's input method, as a user's do. Needs the system's Python with GTK's bindings."""

    def __init__(self, display):
        # It records for as long as a test may run: a GTK entry on a loaded machine took minutes over a long
        # text.
        self.process = subprocess.Popen(["/usr/bin/python3", GTK_RECORDER, str(int(TEST_LIMIT)), "--entry"],
                                        env=display.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        display.children.append(self.process)
        self.window = json.loads(read_line(self.process.stdout, 180))["ready"]
        wait_for("the entry's focus", lambda: str(self.window) == display.run("xdotool", "getwindowfocus").strip())
        self.pid = self.process.pid

    def arrived(self):
        """What the entry holds so far."""
        self.process.stdin.write("?\n")
        self.process.stdin.flush()
        return json.loads(read_line(self.process.stdout))["text"]


class Chromium:
    """A Chromium window with a text area that has the input focus and takes keys; the page sends the area's
    text back to a server of the test's own (on loopback) as it changes, and says once it has the focus.
    Chromium itself drops the keys that come before it can take them: those before it made its window
    active, and on a loaded machine some after its page said that the text area has the focus in an
    active window, with no change of the keyboard map. So it is typed into until a key arrives, and the
    text area is emptied again."""

    PAGE = (b"<!doctype html><meta charset=utf-8><title>chromium recorder</title>"
            b"<textarea id=t autofocus style='width:95vw;height:90vh'></textarea><script>"
            b"const t = document.getElementById('t'); let sent = null, focused = false;"
            b"setInterval(() => { t.focus(); if (t.value !== sent) { sent = t.value;"
            b" fetch('/text', {method: 'POST', body: sent}); }"
            b" if (!focused && document.hasFocus() && document.activeElement === t) { focused = true;"
            b" fetch('/focus', {method: 'POST', body: ''}); } }, 50);"
            b"fetch('/text', {method: 'POST', body: ''});</script>")

    def __init__(self, display):
        import http.server
        import threading
        outer = self
        self.text = None
        self.focused = False

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(Chromium.PAGE)))
                self.end_headers()
                self.wfile.write(Chromium.PAGE)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if self.path == "/focus":
                    outer.focused = True
                else:
                    outer.text = body.decode("utf-8")
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.profile = tempfile.TemporaryDirectory()
        url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.process = subprocess.Popen(
            ["chromium", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
             "--disable-extensions", "--disable-sync", "--password-store=basic", f"--user-data-dir={self.profile.name}",
             "--window-position=0,0", "--window-size=900,700", f"--app={url}"],
            env=dict(display.env, LANG="C.UTF-8"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        display.children.append(self.process)
        wait_for("the page", lambda: self.text is not None, 120)
        self.window = int(wait_for("Chromium's window", lambda: display.run(
            "xdotool", "search", "--onlyvisible", "--pid", str(self.process.pid), "--name", "chromium recorder").split()[:1],
            60)[0])
        display.run("xdotool", "windowfocus", "--sync", str(self.window), check=True)
        wait_for("the text area focused in Chromium's active window", lambda: self.focused, 120)
        end = time.monotonic() + 120
        while not self.text:
            if time.monotonic() > end:
                raise AssertionError("Chromium took none of the keys typed into it")
            display.run("xdotool", "key", "period", check=True)
            # A key that is not dropped arrives within the second, or another follows it.
            with contextlib.suppress(AssertionError):
                wait_for("a key in Chromium", lambda: self.text, 1)
        display.run("xdotool", "key", "ctrl+a", "BackSpace", check=True)
        wait_for("Chromium's text area emptied", lambda: self.text == "", 120)
        self.pid = self.process.pid

    def typed(self, count):
        return wait_for(f"{count} characters in Chromium", lambda: self.text if len(self.text) >= count else None,
                        120)

    def arrived(self):
        """What the text area held when the page last sent it (it sends every change within 50 ms)."""
        return self.text

    def processes(self):
        """Chromium's live processes: those of its session, which its helpers (zygotes, renderers, the GPU
        process) stay in, and its crash handlers, which leave it but name the profile."""
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                    arguments = cmdline.read()
            except OSError:
                continue
            # A zombie writes nothing more.
            if fields[0] != "Z" and (int(fields[3]) == self.process.pid or self.profile.name.encode() in arguments):
                pids.append(int(entry))
        return pids

    def close(self):
        # Its helpers outlive a browser that was killed by seconds, writing to the profile meanwhile: the
        # profile goes once none of them is left.
        for pid in self.processes():
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        self.process.wait()
        wait_for("Chromium's processes to end", lambda: not self.processes(), 120)
        self.server.shutdown()
        self.profile.cleanup()


class Xev:
    """xev, which prints every key event it receives, with the input focus: what it read is what
    XLookupString gave it for each key press."""

    def __init__(self, display):
        self.folder = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.folder.name, "events")
        with open(self.path, "w") as out:
            self.process = subprocess.Popen(["stdbuf", "-o0", "xev", "-event", "keyboard"],
                                            env=dict(display.env, LANG="C.UTF-8"), stdout=out,
                                            stderr=subprocess.DEVNULL)
        display.children.append(self.process)
        self.window = wait_for("xev's window", lambda: self.read_window())
        display.focus(self.window)
        self.pid = self.process.pid

    def read_window(self):
        with open(self.path, encoding="utf-8") as file:
            first = file.readline()
        return int(first.split()[3].rstrip(","), 16) if first.startswith("Outer window is") else None

    def read(self):
        """The characters of the key presses xev has printed so far."""
        with open(self.path, encoding="utf-8", errors="replace") as file:
            lines = file.read().splitlines()
        out = []
        for at, line in enumerate(lines):
            if not line.startswith("KeyPress event"):
                continue
            for detail in lines[at + 1:at + 5]:
                if "XLookupString gives" in detail and "(" in detail:
                    out.append(bytes.fromhex(detail.split("(", 1)[1].split(")", 1)[0]).decode("utf-8"))
        return "".join(out)

    def typed(self, count):
        return wait_for(f"{count} characters in xev", lambda: (lambda t: t if len(t) >= count else None)(
            self.read()), 120)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.folder.cleanup()


class ProgramsThatCannotAnswer(OwnDisplay, unittest.TestCase):
    """Typing into programs that list no _NET_WM_PING (a plain Xlib window, xterm): what they have read is
    found from their processes, so they block nobody; a program that gives no sign keeps its slots only
    until the last resort. On an Xvfb of its own, without a window manager."""

    WINDOW_MANAGER = False

    def backend(self, *options):
        backend = self.display.backend(options=options)
        self.addCleanup(backend.close)
        return backend

    def program(self, kind, **options):
        """A program that cannot answer pings, with the input focus, and a function that gives the first
        `count` characters it read. An Xlib recorder takes `options` (see `recorder`)."""
        if kind in ("xterm", "xev", "Tk"):
            program = {"xterm": Terminal, "xev": Xev, "Tk": TkRecorder}[kind](self.display)
            self.addCleanup(program.close)
            return program, program.typed
        recorder = self.recorder(0, ping=False, **options)
        return recorder, lambda count: self.recorded(recorder, count)

    def test_1000_characters_reach_them_in_at_most_seven_calls_then_a_window_beside_them_gets_its_text(self):
        # The last resort is put out of reach: only what the programs show of their reading lets typing go
        # on, as fast as they read.
        text = distinct_off_the_layout(1000)
        phrase = "Привет, мир! Γειά σου"
        for kind, load in [("Xlib", False), ("xterm", False), ("xev", False), ("Tk", False), ("Xlib", True),
                           ("xterm", True), ("Tk", True)]:
            with self.subTest(kind, load=load), contextlib.ExitStack() as stack:
                if load:
                    stack.enter_context(Load())
                backend = self.backend("--last-resort-ms", "600000")
                program, typed = self.program(kind)
                # How many calls it takes depends on the programs alone, not on how long a loaded machine
                # lets them take to read.
                self.assertEqual(backend.type_in_calls(text, 7, wait_limit=240), len(text))
                self.assertEqual(typed(len(text)), text)
                # Its slots hold characters it has read: a window that answers pings gets them at once.
                beside = self.recorder(len(phrase))
                self.assertEqual(backend.type_as_the_tool(phrase, wait_limit=0), (len(phrase), ""))
                self.assertEqual(self.recorded(beside), phrase)

    def test_a_program_stopped_and_continued_while_idle_gets_the_rest_within_three_calls(self):
        # Continued, its wait goes on in the kernel's restart of the call; the program is as idle as before.
        text = distinct_off_the_layout(450)
        for kind in ["Xlib", "xterm", "xev", "Tk"]:
            with self.subTest(kind):
                backend = self.backend("--last-resort-ms", "600000")
                program, typed = self.program(kind)
                self.assertEqual(backend.type_as_the_tool(text)[0], 152)
                # The typist looks at the program between its calls too: it is held still meanwhile, so that
                # its first look after finds the program in the restarted wait. (Should the program not have
                # read its keys within the second, it waits anew once continued, and this shows less.)
                backend.process.send_signal(signal.SIGSTOP)
                try:
                    time.sleep(1)
                    os.kill(program.pid, signal.SIGSTOP)
                    time.sleep(0.2)
                    os.kill(program.pid, signal.SIGCONT)
                    time.sleep(0.5)
                finally:
                    backend.process.send_signal(signal.SIGCONT)
                self.assertEqual(backend.type_in_calls(text, 3, done=152, wait_limit=60), len(text))
                self.assertEqual(typed(len(text)), text)

    def test_a_stopped_program_reads_an_exact_prefix_and_is_told_why_no_more(self):
        stopped = ("the keys free for characters that the keyboard layout lacks all hold characters that the "
                   "window {} has not read: its program is stopped")
        for kind in ["Xlib", "xterm"]:
            with self.subTest(kind):
                # The last resort passes before the second call: a program that shows it is stopped keeps
                # its slots against typing into itself all the same.
                backend = self.backend("--last-resort-ms", "500")
                program, typed = self.program(kind)
                # xterm is titled after the program it runs.
                name = '"key recorder"' if kind == "Xlib" else '"python3"'
                os.kill(program.pid, signal.SIGSTOP)
                try:
                    first = backend.type_as_the_tool(distinct_off_the_layout(300))
                    self.assertEqual(first, (152, "the keyboard has keys for 152 different characters that its "
                                                  "layout lacks, and the text needs more"))
                    time.sleep(1)
                    second = backend.type_as_the_tool(distinct_off_the_layout(300, start=300), wait_limit=2)
                    self.assertEqual(second, (0, stopped.format(name)))
                finally:
                    os.kill(program.pid, signal.SIGCONT)
                self.assertEqual(typed(152), distinct_off_the_layout(152))

    def recorder_with_id(self, window):
        """A recorder that cannot answer pings whose window has the id `window`: the X server gives a new
        client the lowest free client number, so clients are started, and kept, until one gets it."""
        others = []
        try:
            for _ in range(64):
                recorder = self.recorder(0, ping=False)
                if recorder.window == window:
                    return recorder
                others.append(recorder)
            raise AssertionError(f"no new window got the id {window}")
        finally:
            for other in others:
                other.kill()
                other.wait()

    def test_a_window_with_a_closed_windows_id_is_typed_into_at_once(self):
        # A stopped program received strokes on every slot and was killed; a new window of another program
        # gets its id. Typing into it goes ahead at once, whether the run saw the first window go or took
        # its rows over from a run that was killed meanwhile.
        for taken_over in [False, True]:
            with self.subTest(taken_over=taken_over):
                backend = self.display.backend()
                first = self.recorder(0, ping=False)
                os.kill(first.pid, signal.SIGSTOP)
                self.assertEqual(backend.type_as_the_tool(distinct_off_the_layout(152, start=400))[0], 152)
                if taken_over:
                    backend.process.kill()
                    backend.process.wait()
                first.kill()
                first.wait()
                second = self.recorder_with_id(first.window)
                if taken_over:
                    backend = self.display.backend()
                text = distinct_off_the_layout(152, start=600)
                self.assertEqual(backend.type_as_the_tool(text, wait_limit=0), (152, ""))
                self.assertEqual(self.recorded(second, 152), text)
                backend.close()

    def test_a_program_that_gives_no_sign_keeps_its_slots_only_until_the_last_resort(self):
        # A program relayed from another host cannot be looked at: its slots go to other characters two
        # seconds after its latest key, for itself and for others. A stopped one keeps them for itself,
        # but not against a window beside it.
        # What a call asks right after the keys is told so, unless the machine took the whole last resort
        # to ask (the backend counts from its latest key, before the call that struck it returned).
        backend = self.backend("--last-resort-ms", "2000")
        remote = self.recorder(0, ping=False, remote=True)
        self.assertEqual(backend.type_as_the_tool(distinct_off_the_layout(152))[0], 152)
        struck = time.monotonic()
        room = backend.prepare(distinct_off_the_layout(152, start=152))
        if time.monotonic() - struck < 1.5:
            self.assertEqual(room["typeable"], 0)
            self.assertRegex(room["shortfall"], r'^the keys free for characters that the keyboard layout lacks all '
                                                r'hold characters that the window "key recorder" may still be reading; '
                                                r'it cannot show how far it has read; they can go to other characters '
                                                r'in [12] s$')
            self.assertGreater(room["retry_after_ms"], 0)
        start = time.monotonic()
        self.assertEqual(backend.type_as_the_tool(distinct_off_the_layout(152, start=152)), (152, ""))
        self.assertLess(time.monotonic() - start, 15)
        self.assertEqual(self.recorded(remote, 304), distinct_off_the_layout(304))

        stopped = self.recorder(0, ping=False)
        os.kill(stopped.pid, signal.SIGSTOP)
        self.addCleanup(os.kill, stopped.pid, signal.SIGCONT)
        self.assertEqual(backend.type_as_the_tool(distinct_off_the_layout(152, start=304))[0], 152)
        struck = time.monotonic()
        phrase = "Привет, мир! Γειά σου"
        beside = self.recorder(len(phrase))
        room = backend.prepare(phrase)
        if time.monotonic() - struck < 1.5:
            self.assertRegex(room["shortfall"], r'has not read: its program is stopped; they can go to other '
                                                r'characters in [12] s$')
        self.assertEqual(backend.type_as_the_tool(phrase), (len(phrase), ""))
        self.assertEqual(self.recorded(beside), phrase)

    def test_keys_other_programs_hold_stay_down_when_a_run_starts(self):
        # Held through XTest as this program's runs press keys; a run that was killed meanwhile lets the
        # next one go only of its own.
        self.display.run("xdotool", "keydown", "ctrl", "shift", check=True)
        self.addCleanup(self.display.run, "xdotool", "keyup", "ctrl", "shift")
        held = xinput_down(self.display, "Virtual core XTEST keyboard")
        self.assertEqual(len(held), 2)
        victim = self.display.backend()
        victim.ok("key", "a", "down")
        victim.ok("key", "ж", "down")
        victim.process.kill()
        victim.process.wait()
        self.assertEqual(len(xinput_down(self.display, "Virtual core XTEST keyboard")), 4)
        # The tool's takeover guard reads the cursor before a mouse_move: that starts the run.
        for command in [("cursor",), ("type", "aж".encode().hex())]:
            with self.subTest(command[0]):
                backend = self.display.backend()
                backend.ok(*command)
                self.assertEqual(xinput_down(self.display, "Virtual core XTEST keyboard"), held)
                backend.close()

    def test_no_key_is_left_down_once_the_next_run_has_started(self):
        # Runs killed while holding keys, and while typing, at random moments; a run that was running
        # already lets go of the keys left down on spare keycodes with release_all. The autorepeat of the
        # keys they held or struck, which they turned off meanwhile, is as the user left it again.
        rnd = random.Random(59)
        text = mixed_text(3000, seed=59)
        repeating = autorepeating_keys(self.display)
        running = self.display.backend()
        running.ok("cursor")
        victim = self.display.backend()
        for key in ["é", "ж"]:
            victim.ok("key", key, "down")
        victim.process.kill()
        victim.process.wait()
        self.assertEqual(len(xinput_down(self.display, "Virtual core XTEST keyboard")), 2)
        running.ok("release_all")
        self.assertEqual(xinput_down(self.display, "Virtual core XTEST keyboard"), [])
        self.assertEqual(autorepeating_keys(self.display), repeating)
        running.close()
        for round_ in range(12):
            with self.subTest(round=round_):
                victim = self.display.backend()
                if round_ == 0:
                    for key in ["é", "ж", "shift", "a"]:
                        victim.ok("key", key, "down")
                    self.assertGreaterEqual(len(xinput_down(self.display, "Virtual core XTEST keyboard")), 4)
                else:
                    victim.ok("cursor")
                    victim.process.stdin.write(f"type {text.encode().hex()}\n")
                    victim.process.stdin.flush()
                    time.sleep(rnd.uniform(0.05, 0.6))
                victim.process.kill()
                victim.process.wait()
                successor = self.display.backend()
                successor.ok("cursor")
                self.assertEqual(xinput_down(self.display, "Virtual core XTEST keyboard"), [])
                self.assertEqual(autorepeating_keys(self.display), repeating)
                successor.close()


class ProgramsThatReadLate(OwnDisplay, unittest.TestCase):
    """Programs that cannot answer pings and whose process, asleep on its X connection with nothing unread
    on it, has not handled every key all the same: a second thread reads the events, or one event is
    handled per wake-up and the rest wait in Xlib's queue, or a clipboard read is awaited while keys queue
    up, or the keys go to another program's grab. What arrives is always the prefix that the answers name,
    and the rest follows in later calls. On an Xvfb of its own, without a window manager."""

    WINDOW_MANAGER = False
    backend = ProgramsThatCannotAnswer.backend

    def type_all(self, backend, text, calls):
        """Types `text` as the tool does, call after call, at most `calls` of them; gives how far it got."""
        done = 0
        for _ in range(calls):
            if done == len(text):
                break
            count, shortfall = backend.type_as_the_tool(text[done:], wait_limit=120)
            self.assertGreater(count, 0, shortfall)
            done += count
        return done

    def test_each_character_that_arrives_is_the_one_typed(self):
        for how, lag_ms in [("reader-thread", 30), ("reader-thread", 5), ("one-per-wake", 30), ("one-per-wake", 5),
                            ("clipboard", 20)]:
            with self.subTest(how, lag_ms=lag_ms):
                backend = self.backend()
                recorder = self.recorder(0, lag_ms=lag_ms, ping=False, reading=how if how != "clipboard" else None,
                                         clipboard=how == "clipboard")
                text = distinct_off_the_layout(300, start=lag_ms)
                done = self.type_all(backend, text, 4)
                self.assertEqual(self.recorded(recorder, done), text[:done])
                self.assertEqual(done, len(text))

    def test_keys_that_go_to_another_programs_grab_arrive_unchanged(self):
        # The window with the focus is idle; the keys go to the slow program that grabs the keyboard.
        backend = self.backend()
        idle = self.recorder(0, ping=False)
        grabbing = self.recorder(0, lag_ms=20, ping=False, grab=True)
        text = distinct_off_the_layout(300, start=100)
        done = self.type_all(backend, text, 4)
        self.assertEqual(self.recorded(grabbing, done), text[:done])
        self.assertEqual(done, len(text))
        self.assertEqual(self.recorded(idle, 0), "")


class TwoTypistsAtOnce(OwnDisplay, unittest.TestCase):
    """Two runs typing into one window at one instant, a hundred times, closing at once or not: each
    character that arrives is one its typist reported typed, unchanged. On an Xvfb of its own."""

    WINDOW_MANAGER = False

    def test_every_character_that_arrives_is_in_its_typists_reported_prefix(self):
        hangul = [chr(c) for c in range(0xac00, 0xac00 + 4000)]
        ideographs = [chr(c) for c in range(0x4e00, 0x4e00 + 4000)]
        repeating = autorepeating_keys(self.display)
        # It records for as long as the test may run.
        recorder = self.recorder(0, seconds=int(TEST_LIMIT))
        typists = [self.display.backend(), self.display.backend()]
        reported = ["", ""]
        outcomes = {}
        for round_ in range(100):
            texts = ["".join(hangul[round_ * 40:(round_ + 1) * 40]), "".join(ideographs[round_ * 40:(round_ + 1) * 40])]
            # Both ask at once, then type at once, chunk by chunk.
            for typist, text in zip(typists, texts):
                typist.process.stdin.write(f"prepare {text.encode().hex()}\n")
                typist.process.stdin.flush()
            rooms = [json.loads(read_line(typist.process.stdout))["ok"] for typist in typists]
            for at in range(0, 40, 24):
                for typist, text, room in zip(typists, texts, rooms):
                    if at < room["typeable"]:
                        chunk = text[at:min(at + 24, room["typeable"])]
                        typist.process.stdin.write(f"type {chunk.encode().hex()}\n")
                        typist.process.stdin.flush()
                for typist, room in zip(typists, rooms):
                    if at < room["typeable"]:
                        self.assertEqual(json.loads(read_line(typist.process.stdout)), {"ok": True})
            for i, (text, room) in enumerate(zip(texts, rooms)):
                reported[i] += text[:room["typeable"]]
                if room["typeable"] < len(text):
                    # Shut out by the other, or waiting for the window to answer about this typist's own.
                    self.assertIn(room["shortfall"], [
                        "another program is typing with the keys free for characters that the keyboard layout lacks",
                        "the keys free for characters that the keyboard layout lacks all hold characters that the "
                        "window \"key recorder\" has not yet shown that it has read"])
                    self.assertGreater(room["retry_after_ms"], 0)
                outcomes[room["typeable"]] = outcomes.get(room["typeable"], 0) + 1
            if round_ % 2:
                # Both close at once, as soon as they have typed.
                for typist in typists:
                    typist.process.stdin.close()
                for typist in typists:
                    typist.process.wait(timeout=DEADLINE)
                typists = [self.display.backend(), self.display.backend()]
        arrived = self.recorded(recorder, len(reported[0]) + len(reported[1]))
        self.assertEqual("".join(c for c in arrived if "\uac00" <= c <= "\ud7a3"), reported[0])
        self.assertEqual("".join(c for c in arrived if "\u4e00" <= c <= "\u9fff"), reported[1])
        self.assertEqual(len(arrived), len(reported[0]) + len(reported[1]))
        for typist in typists:
            typist.close()
        # Each turned the autorepeat of the keys it struck off and on again around each part.
        self.assertEqual(autorepeating_keys(self.display), repeating)


def layout_text(count, seed):
    """ASCII that the layouts us and de both carry without AltGr, heavy in y and z, which the two swap. None
    of it lies on a dead key of the other layout: a key read so would change the next character, which
    the answers cannot tell."""
    rnd = random.Random(seed)
    alphabet = "abcdefghijklmnopqrstuvwxyzyzyzyzYZYZ0123456789 .,-"
    return "".join(rnd.choice(alphabet) for _ in range(count))


def against_the_answers(answers, arrived):
    """Compares what arrived in a window with what the typing calls' answers say: each answer's characters
    typed exactly, each followed by as many characters of any kind as it says may have arrived otherwise,
    or fewer. Gives None when what arrived is that; "short" when it is not, but is the start of it (more
    may still come); else where it departs from what the answers say, with what arrived there.

    It never goes back over what it has passed: it keeps the places in `arrived` where the answers so far
    may end (after an answer, those within its stretch of any characters that the next answer's exact
    characters follow), so its time grows with what arrived and the stretches alone. A regular expression
    of one `.{0,N}` per answer backtracked for minutes over a text that did not match."""
    ends, typed, short = {0}, 0, False
    for number, (exact, otherwise) in enumerate(answers, 1):
        short = short or any(len(arrived) - end < len(exact) and exact.startswith(arrived[end:]) for end in ends)
        after = set()
        for end in ends:
            if arrived.startswith(exact, end):
                after.update(range(end + len(exact), min(end + len(exact) + otherwise, len(arrived)) + 1))
        if not after:
            if short:
                return "short"
            # Where it goes furthest into the exact characters before they differ.
            same, at = max((len(os.path.commonprefix([exact, arrived[end:end + len(exact)]])), end) for end in ends)
            there = at + same
            return (f"call {number} of {len(answers)} says it typed characters {typed + 1} to {typed + len(exact)} "
                    f"of the text exactly, but character {typed + same + 1} arrived otherwise (as character "
                    f"{there + 1} of the {len(arrived)} that arrived): the text there "
                    f"{exact[max(same - 20, 0):same + 40]!r}, what arrived {arrived[max(there - 20, at):there + 40]!r}")
        ends = after
        typed += len(exact)
    if len(arrived) in ends:
        return None
    if short:
        return "short"
    at = max(ends)
    return (f"{len(arrived) - at} characters arrived after all that the answers say was typed: "
            f"{arrived[at:at + 80]!r}…")


def save_departure(receiver, text, calls, arrived, departure):
    """Keeps what arrived when it departs from the answers, with the calls' course and the machine's load,
    in a file of its own under the build folder's typing_departures/; gives its path."""
    build = os.environ.get("TOLVAR_BUILD_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(PROBE)))
    folder = os.path.join(build, "typing_departures")
    os.makedirs(folder, exist_ok=True)
    stamp = time.strftime("%Y%m%d-%H%M%S")
    path = os.path.join(folder, f"{stamp}-{os.getpid()}-{re.sub(r'[^a-z]+', '-', receiver.lower())}.json")
    with open(path, "w", encoding="utf-8") as out:
        json.dump({"receiver": receiver, "departure": departure, "load": os.getloadavg(), "calls": calls,
                   "text": text, "arrived": arrived}, out, ensure_ascii=False, indent=1)
    return path


class MapChangedByAnotherProgram(OwnDisplay, unittest.TestCase):
    """Another program changes the keyboard map back to back while the backend types: each part goes out
    on the map in force, and once the map changed under keys the window had not read, the call stops and
    says so: what arrives is exactly what the answers say, and the rest follows in later calls. On an Xvfb
    of its own, without a window manager."""

    WINDOW_MANAGER = False

    def setUp(self):
        # A window that takes long over a long text is waited for as long as it reads on (see
        # type_beside_map_changes).
        self.backend = self.display.backend(options=("--patience-ms", "600000"))
        self.addCleanup(self.backend.close)
        self.addCleanup(self.display.run, "setxkbmap", "us")

    @contextlib.contextmanager
    def switcher(self, command):
        """Runs `command` on the display while the context lasts, or until its `stop`, from its first change
        of the map on: a loaded machine may start it only after a text has been typed. `command` ends once
        it has carried out the change under way when it is sent SIGTERM, and `stop` waits for that: no
        change of its lands afterwards (one already sent when a switcher is killed still does, up to a
        second later on a loaded machine)."""
        watcher = subprocess.Popen([PROBE, "map-changes"], env=self.display.env, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
        self.display.children.append(watcher)
        read_line(watcher.stdout)
        process = subprocess.Popen(command, env=self.display.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)

        def changed():
            watcher.stdin.write("\n")
            watcher.stdin.flush()
            return json.loads(read_line(watcher.stdout))["changes"] > 0

        def stop():
            if process.poll() is None:
                process.terminate()
            process.wait(timeout=120)
        process.stop = stop
        try:
            wait_for("the switcher's first change of the map", changed, 120)
            watcher.stdin.close()
            watcher.wait(timeout=DEADLINE)
            yield process
        finally:
            stop()

    def type_in_calls(self, text, switcher, calls_switched):
        """Types `text` as the tool does, call after call, the first `calls_switched` of them while the map
        keeps changing, until all of it is typed; the switcher has ended then. Gives what the answers say
        (for each call, the characters it typed exactly and how many after them may have been read
        otherwise; see against_the_answers), the characters that went out, how many calls stopped for a
        change of the map, and each call's course for the record of a departure."""
        answers, sent, stops, done, calls = [], "", 0, 0, []
        started = time.monotonic()

        def stop_switching():
            switcher.stop()
            calls.append({"switcher_ended_s": round(time.monotonic() - started, 3)})
        for call in range(calls_switched + 20):
            if call == calls_switched:
                stop_switching()
            if done == len(text):
                break
            begun = time.monotonic()
            count, otherwise, why = self.backend.type_beside_map_changes(text[done:])
            calls.append({"from": done + 1, "exact": count, "otherwise": otherwise, "answer": why,
                          "began_s": round(begun - started, 3), "answered_s": round(time.monotonic() - started, 3)})
            answers.append((text[done:done + count], otherwise))
            sent += text[done:done + count + otherwise]
            done += count
            stops += 1 if otherwise or why.startswith("input failed") else 0
            self.assertTrue(count > 0 or call < calls_switched, f"a call after the changes typed nothing: {why}")
        # The text may be typed before the switching calls are over.
        if switcher.poll() is None:
            stop_switching()
        self.assertEqual(done, len(text))
        return answers, sent, stops, calls

    def test_no_key_goes_out_computed_from_a_map_no_longer_in_force(self):
        # A raw receiver logs the key presses and the notices of map changes in the server's order: each key
        # is read with the map in force when it went out, which the count of the swaps before it gives.
        keymap = {int(line.split()[1]): line.split()[3:5] for line in self.display.run("xmodmap", "-pke").splitlines()
                  if len(line.split()) >= 5}
        y, z = (next(k for k, syms in keymap.items() if syms[0] == c) for c in "yz")
        master = self.display.run("xinput", "list", "--id-only", "Virtual core keyboard").strip()
        recorder = subprocess.Popen([PROBE, "record-keys", "0", str(int(TEST_LIMIT)), "--raw"], env=self.display.env,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.display.children.append(recorder)
        window = json.loads(read_line(recorder.stdout, 180))["ready"]
        wait_for("the recorder's focus", lambda: str(window) == self.display.run("xdotool", "getwindowfocus").strip())
        with self.switcher([PROBE, "swap-keys", str(y), str(z), "2"]) as swapper:
            _, sent, stops, _ = self.type_in_calls(layout_text(3900, seed=3), swapper, 8)
        recorder.stdin.write(f"{len(sent)}\n")
        recorder.stdin.flush()
        events = [e for e in json.loads(read_line(recorder.stdout, 300))["text"].split(";") if e]
        names = {"space": " ", "period": ".", "comma": ",", "minus": "-"}
        swapped, read = False, []
        for event in events:
            kind, fields = event[0], event[1:].split("/")
            if kind == "m" and fields[0] == master and fields[1] != "2":
                swapped = not swapped
            elif kind == "k":
                keycode, state = int(fields[0]), int(fields[1])
                keycode = {y: z, z: y}.get(keycode, keycode) if swapped else keycode
                symbol = keymap[keycode][int(state) & 1]
                # Modifier keys (Shift_L) type nothing.
                if len(symbol) == 1 or symbol in names:
                    read.append(names.get(symbol, symbol))
        self.assertEqual("".join(read), sent)
        self.assertGreater(stops, 0)

    def read_exactly_what_each_answer_says(self, name, make, text):
        """setxkbmap switches between two layouts back to back while the first calls type `text` into the
        program that `make` makes; the rest of the text follows in later calls. What arrives must be what
        the answers say."""
        # The program is closed whatever became of it: one left reading a long text slows what comes next.
        with contextlib.closing(make(self.display)) as program:
            with self.switcher(["sh", "-c", "trap 'exit 0' TERM; while :; do setxkbmap de; setxkbmap us; done"]) \
                    as switcher:
                answers, _, stops, calls = self.type_in_calls(text, switcher, 4)
            # Each answer came once the window had shown that it read the keys; what they type may still be
            # on its way (xterm's program reads them from the terminal, Chromium's page sends its text every
            # 50 ms).
            arrived, departure = self.arrival(program, answers)
            if departure:
                record = save_departure(name, text, calls, arrived, departure)
                self.fail(f"{stops} of {len(answers)} calls stopped for a change of the map; what arrived is "
                          f"not what the answers say: {departure} (kept in {record})")

    # One test for each program: a GTK entry on a loaded machine takes minutes over a long text, and each
    # has a time-out of its own.
    def test_a_gtk_entry_reads_exactly_what_each_answer_says(self):
        self.read_exactly_what_each_answer_says("GTK entry", GtkEntry, layout_text(3900, seed=7))

    def test_a_gtk_entry_reads_characters_off_the_layout_exactly_as_each_answer_says(self):
        # The switch wipes the rows written for them off the keyboard.
        self.read_exactly_what_each_answer_says("GTK entry, off the layout", GtkEntry, distinct_off_the_layout(1000))

    def test_xterm_reads_exactly_what_each_answer_says(self):
        self.read_exactly_what_each_answer_says("xterm", Terminal, layout_text(3900, seed=7))

    @unittest.skipUnless(shutil.which("chromium"), "Chromium is not installed")
    def test_chromium_reads_exactly_what_each_answer_says(self):
        self.read_exactly_what_each_answer_says("Chromium", Chromium, layout_text(3900, seed=7))

    def arrival(self, program, answers):
        """Waits until what arrived in `program` is what the answers say, or departs from it, for as long as
        it keeps taking characters. Gives what arrived and where it departs (None: nowhere)."""
        arrived, stalled = "", time.monotonic() + STALL
        while True:
            now, before = program.arrived(), arrived
            arrived = now
            departure = against_the_answers(answers, arrived)
            if departure != "short":
                return arrived, departure
            if len(arrived) != len(before):
                stalled = time.monotonic() + STALL
            elif time.monotonic() > stalled:
                return arrived, (f"only {len(arrived)} characters arrived, the start of what the answers say, and "
                                 f"no more came for {STALL} s; the last of them {arrived[-60:]!r}")
            time.sleep(0.05)


class ModifiersTheUserLeft(OwnDisplay, unittest.TestCase):
    """What the user left latched or locked (StickyKeys with Shift latched, Shift Lock, a locked third
    level, Caps Lock) changes nothing that is typed, nor what `key` gives for a character the layout lacks;
    the modifiers and StickyKeys are as the user left them afterwards. On an Xvfb of its own, without a
    window manager."""

    WINDOW_MANAGER = False

    def setUp(self):
        self.backend = self.display.backend()
        self.addCleanup(self.backend.close)
        self.addCleanup(self.state, "--sticky-keys", "off", "--two-keys", "off", "--latch", "0", "--lock", "0")

    def state(self, *change):
        return json.loads(self.display.run(PROBE, "keyboard-state", *change, check=True))

    def programs(self, chromium=False):
        """The programs typed into, each with the input focus once made: (name, maker), a maker giving a
        function that gives the first `count` characters the program read, once they have arrived."""
        def xlib():
            recorder = self.recorder(0)
            return lambda count: self.recorded(recorder, count)

        def of(kind):
            def make():
                program = kind(self.display)
                self.addCleanup(program.close)

                def typed(count):
                    text = program.typed(count)
                    program.close()
                    return text
                return typed
            return make
        programs = [("Xlib", xlib), ("GTK entry", of(GtkEntry)), ("xterm", of(Terminal))]
        if chromium and shutil.which("chromium"):
            programs.append(("Chromium", of(Chromium)))
        return programs

    def test_latched_and_locked_modifiers_change_nothing_typed_and_stay_as_the_user_left_them(self):
        # Shift is 1, Lock 2 and the third level (AltGr) 128 among the modifiers.
        text = "hello world 123 Hello <>| HELLO WORLD жук and ёж ABCDEFG"
        cases = [
            ("StickyKeys with Shift latched", ["--sticky-keys", "on", "--two-keys", "on", "--latch", "1"]),
            ("StickyKeys, nothing latched", ["--sticky-keys", "on", "--two-keys", "on"]),
            ("Shift Lock", ["--lock", "1"]),
            ("third level locked", ["--lock", "128"]),
            ("Caps Lock", ["--lock", "2"]),
        ]
        for what, change in cases:
            for name, make in self.programs():
                with self.subTest(what, program=name):
                    self.state("--sticky-keys", "off", "--two-keys", "off", "--latch", "0", "--lock", "0")
                    typed = make()
                    before = self.state(*change)
                    self.assertEqual(self.backend.type_as_the_tool(text), (len(text), ""))
                    self.assertEqual(typed(len(text)), text)
                    self.assertEqual(self.state(), before)

    def test_key_gives_a_character_the_layout_lacks_whatever_is_locked(self):
        for name, make in self.programs(chromium=True):
            for what, change in [("Caps Lock", ["--lock", "2"]), ("Shift latched", ["--latch", "1"])]:
                with self.subTest(what, program=name):
                    self.state("--latch", "0", "--lock", "0")
                    typed = make()
                    before = self.state(*change)
                    for key in ["ж", "ω"]:
                        self.backend.ok("key", key, "down")
                        self.backend.ok("key", key, "up")
                    self.assertEqual(typed(2), "жω")
                    self.assertEqual(self.state(), before)

    def test_without_xkb_shift_and_caps_lock_are_keys(self):
        # As on an X server without XKB, which has no locking of a modifier: a stroke's Shift is the Shift
        # key pressed, Caps Lock is turned off and on again by its key.
        backend = self.display.backend(options=("--without-xkb",))
        self.addCleanup(backend.close)
        text = "Hello World 123 <>| ЖУК and ёж"
        for what, change in [("nothing locked", []), ("Caps Lock", ["--lock", "2"])]:
            for name, make in self.programs():
                with self.subTest(what, program=name):
                    self.state("--latch", "0", "--lock", "0")
                    typed = make()
                    before = self.state(*change)
                    self.assertEqual(backend.type_as_the_tool(text), (len(text), ""))
                    for key in ["ω", "Ω"]:
                        backend.ok("key", key, "down")
                        backend.ok("key", key, "up")
                    self.assertEqual(typed(len(text) + 2), text + "ωΩ")
                    self.assertEqual(self.state(), before)


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    for tool in ["Xvfb", "openbox", "xdotool", "wmctrl", "xinput", "xrandr", "xprop", "xmodmap", "xset",
                 "setxkbmap", "xwininfo", "import", "xterm", "xev", "wish", "stdbuf"]:
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (scripts/install-deps.sh installs it)")
    # Where the test hangs, should it ever, before CTest's time-out kills it without a word.
    faulthandler.dump_traceback_later(TEST_LIMIT - 30, exit=True)
    unittest.main(verbosity=2)
