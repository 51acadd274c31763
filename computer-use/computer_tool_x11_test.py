#!/usr/bin/env python3
"""The computer tool end to end: the real tool over the X11 backend on an Xvfb of its own, its calls made
one after another as one run makes them (tool_probe --real-desktop --calls), with desktop_probe windows
that record every pointer and key event reaching them, and xdotool playing the user.

The screen is 1920×1200, so the tool's screenshots are 1280×800 (scale 1.5) and every coordinate the
model gives must be mapped to another physical pixel before the input goes out.

  computer_tool_x11_test.py PATH/TO/tool_probe PATH/TO/desktop_probe
"""

import base64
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
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "x11"))
import x11_backend_test as x11  # noqa: E402  (the private Xvfb and the probe's windows)

TOOL_PROBE = None
# The GTK 3 recorder runs on the system's Python, which has the GObject bindings.
GTK_RECORDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing", "desktop_probe",
                            "gtk_recorder.py")
SYSTEM_PYTHON = "/usr/bin/python3"
SIZE = (1920, 1200)
SCALE = 1.5
# The window the clicks aim at, in physical pixels: x, y, width, height.
TARGET = (300, 300, 600, 450)
HUD = (1500, 40, 320, 64)
HUD_TITLE = "Tolvar Agent HUD"
RED = (255, 0, 0)
MAGENTA = (255, 0, 255)
TAKEOVER_TEXT = ("The user moved the mouse, so the run is paused. After the user resumes, take a new screenshot "
                 "before acting.")
TAKEOVER_REASON = "You moved the mouse \u2014 agent paused."


def geometry(rect):
    x, y, w, h = rect
    return f"{w}x{h}+{x}+{y}"


class Run:
    """One run's computer tool: each call is previewed and invoked as a run does, on the same tool (its
    latest screenshot, where the agent left the pointer) and the same pause gate."""

    def __init__(self, display):
        self.process = subprocess.Popen([TOOL_PROBE, "--real-desktop", "--invoke", "--calls", "computer"],
                                        env=display.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        display.children.append(self.process)
        self.pending = b""

    def line(self, seconds=120):
        """The next line of the probe. Its lines carry whole screenshots: read here from the descriptor,
        so that no line waits in a buffer that select cannot see."""
        fd = self.process.stdout.fileno()
        while b"\n" not in self.pending:
            ready, _, _ = select.select([fd], [], [], seconds)
            if not ready:
                raise AssertionError("no answer from tool_probe")
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                raise AssertionError("tool_probe ended")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return json.loads(line)

    def call(self, **args):
        """Gives (preview or error, output or None, the run's pause reason after the call)."""
        self.send(**args)
        return self.receive()

    def send(self, **args):
        """Makes a call without waiting for its end (`receive` gives it)."""
        self.process.stdin.write(json.dumps(args) + "\n")
        self.process.stdin.flush()

    def receive(self):
        lines = []
        while True:
            line = self.line()
            if "pause_reason" in line:
                break
            lines.append(line)
        preview = lines[0]
        output = lines[1] if len(lines) > 1 else None
        return preview, output, line["pause_reason"]

    def ok(self, **args):
        preview, output, _ = self.call(**args)
        if output is None or output["is_error"]:
            raise AssertionError(f"{args}: {preview if output is None else output}")
        return preview, output

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=x11.DEADLINE)


def text_of(output):
    return output["parts"][0]["text"]


def decoded(output):
    """The output's image as (width, height, RGBA bytes), decoded by ImageMagick."""
    image = output["parts"][1]
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "shot." + image["mime"].split("/")[1])
        with open(path, "wb") as file:
            file.write(base64.b64decode(image["data_b64"]))
        size = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, text=True,
                              timeout=60, check=True).stdout.split()
        return int(size[0]), int(size[1]), x11.rgba(path)


def pixel(picture, x, y):
    width, _, data = picture
    offset = (y * width + x) * 4
    return tuple(data[offset:offset + 3])


def near(colour, expected, tolerance=48):
    """Equal but for what JPEG's compression changes."""
    return all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


class ComputerToolOnX11(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = x11.Display(False, size=SIZE)
        cls.target = cls.display.window("Target", geometry(TARGET), "ff0000", record=True)[1]
        cls.hud = cls.display.window(HUD_TITLE, geometry(HUD), "ff00ff", record=True)[1]

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def setUp(self):
        self.run_ = Run(self.display)
        # The user's pointer rests away from both windows.
        self.display.run("xdotool", "mousemove", "50", "1100", check=True)
        self.events(self.target)
        self.events(self.hud)

    def tearDown(self):
        self.run_.close()

    def events(self, window):
        """The events the recording window received since the last question."""
        window.stdin.write("\n")
        window.stdin.flush()
        return json.loads(x11.read_line(window.stdout))["events"]

    def presses(self, window):
        return [(e["event"], e["button"], tuple(e["root"]), tuple(e["at"])) for e in self.events(window)
                if e["event"] in ("press", "release")]

    def pointer(self):
        shell = dict(line.split("=", 1) for line in self.display.run("xdotool", "getmouselocation", "--shell").split())
        return int(shell["X"]), int(shell["Y"])

    def test_screenshot_is_the_whole_monitor_scaled_down(self):
        preview, output = self.run_.ok(action="screenshot")
        self.assertEqual((preview["assessment"]["class"], preview["assessment"]["grant_key"]),
                         ("read_only", "screenshot"))
        self.assertRegex(text_of(output), r'^Screenshot is 1280×800 of monitor 0 "[^"]+" \(1920×1200 at \(0, 0\)\), '
                                          r"scale 0\.667\. Give coordinates in this image's pixels\.$")
        image = output["parts"][1]
        self.assertEqual((image["mime"], image["width"], image["height"]), ("image/jpeg", 1280, 800))
        picture = decoded(output)
        self.assertEqual(picture[:2], (1280, 800))
        # Each window where its physical rectangle lands at scale 1.5, and the desktop around it.
        for name, (x, y, w, h), colour in [("target", TARGET, RED), ("HUD", HUD, MAGENTA)]:
            with self.subTest(window=name):
                for px, py in [(x + 4, y + 4), (x + w // 2, y + h // 2), (x + w - 5, y + h - 5)]:
                    self.assertTrue(near(pixel(picture, round(px / SCALE), round(py / SCALE)), colour), (px, py))
                self.assertFalse(near(pixel(picture, round((x - 8) / SCALE), round((y + h // 2) / SCALE)), colour))

    def test_clicks_land_on_the_mapped_physical_point(self):
        x0, y0 = TARGET[:2]
        cases = [
            # (zooms before the click, in the latest screenshot's pixels; the click; where it lands)
            ("full screenshot", [], (500, 400), (750, 600)),
            ("region zoom", [[200, 200, 400, 300]], (100, 50), (400, 350)),
            ("region inside a region", [[200, 200, 400, 300], [300, 225, 200, 150]], (10, 20), (610, 545)),
        ]
        for name, zooms, (cx, cy), (px, py) in cases:
            with self.subTest(name):
                self.run_.ok(action="screenshot")
                for zoom in zooms:
                    _, output = self.run_.ok(action="screenshot", region=zoom)
                    width, height, _ = picture = decoded(output)
                    # Zooms never enlarge: the region's physical pixels, all of them the target's.
                    self.assertIn(f"Screenshot is {width}×{height} of region {width}×{height} at ", text_of(output))
                    for x, y in [(0, 0), (width - 1, height - 1), (width // 2, height // 2)]:
                        self.assertTrue(near(pixel(picture, x, y), RED), (zoom, x, y))
                self.events(self.target)

                preview, output = self.run_.ok(action="left_click", coordinate=[cx, cy])
                self.assertEqual(preview["detail"]["points"], [{"x": cx, "y": cy, "phys_x": px, "phys_y": py}])
                self.assertEqual("Coordinates refer to a zoomed region screenshot." in preview["detail"]["notes"],
                                 bool(zooms))
                self.assertTrue(text_of(output).startswith(f"left_click at ({cx}, {cy}) → physical ({px}, {py})"),
                                text_of(output))
                landed = [("press", 1, (px, py), (px - x0, py - y0)), ("release", 1, (px, py), (px - x0, py - y0))]
                self.assertEqual(self.presses(self.target), landed)
                self.assertEqual(self.pointer(), (px, py))

    def test_typing_with_enter_reaches_the_focused_window(self):
        text = "Grüße, X11\tok\n"
        recorder = subprocess.Popen([x11.PROBE, "record-keys", str(len(text)), "120"], env=self.display.env,
                                    stdout=subprocess.PIPE, text=True)
        self.display.children.append(recorder)
        window = json.loads(x11.read_line(recorder.stdout))["ready"]
        x11.wait_for("the recorder's focus",
                     lambda: str(window) == self.display.run("xdotool", "getwindowfocus").strip())

        preview, output = self.run_.ok(action="type", text=text)
        self.assertEqual(preview["detail"]["text"], text)
        self.assertTrue(text_of(output).startswith(f"typed {len(text)} characters (ending with Enter)\nScreenshot is "),
                        text_of(output))
        self.assertEqual(json.loads(x11.read_line(recorder.stdout, 120))["text"], text)
        recorder.wait(timeout=x11.DEADLINE)
        self.assertEqual(x11.xinput_down(self.display, "Virtual core XTEST keyboard"), [])

    def test_a_held_key_types_once(self):
        # The server repeats a held key quickly here, ten times over within the hold if it may.
        self.display.run("xset", "r", "rate", "100", "50", check=True)
        self.addCleanup(self.display.run, "xset", "r", "rate")
        recorder = subprocess.Popen([x11.PROBE, "record-keys", "2", "120"], env=self.display.env,
                                    stdout=subprocess.PIPE, text=True)
        self.display.children.append(recorder)
        window = json.loads(x11.read_line(recorder.stdout))["ready"]
        x11.wait_for("the recorder's focus",
                     lambda: str(window) == self.display.run("xdotool", "getwindowfocus").strip())

        _, output = self.run_.ok(action="hold_key", combo="shift+a", ms=1000)
        self.assertTrue(text_of(output).startswith("hold_key Shift+A for 1000 ms\n"), text_of(output))
        # Two characters end the recording: the held key's one and this bar, not a repeat.
        self.run_.ok(action="type", text="|")
        self.assertEqual(json.loads(x11.read_line(recorder.stdout, 120))["text"], "A|")
        recorder.wait(timeout=x11.DEADLINE)

    def test_actions_aimed_at_the_hud_are_refused_before_any_input(self):
        # The HUD's middle, (1660, 72) physical, is (1106.67, 48) in the screenshot; (1100, 48) maps back
        # to (1650, 72).
        refusal = "refused: physical (1650, 72) is inside the Tolvar Agent HUD, the user's control panel"
        cases = [
            {"action": "left_click", "coordinate": [1100, 48]},
            {"action": "double_click", "coordinate": [1100, 48]},
            {"action": "mouse_move", "coordinate": [1100, 48]},
            {"action": "scroll", "coordinate": [1100, 48], "direction": "down", "amount": 3},
            # The drag starts far from the HUD: the refusal comes before the pointer reaches the start.
            {"action": "left_click_drag", "start_coordinate": [100, 700], "coordinate": [1100, 48]},
        ]
        self.run_.ok(action="screenshot")
        for args in cases:
            with self.subTest(args["action"]):
                before = self.pointer()
                preview, output, paused = self.run_.call(**args)
                self.assertEqual(preview["assessment"]["hard_guard"], "the target is inside the Tolvar Agent HUD")
                self.assertEqual(output, {"parts": [{"type": "text", "text": refusal}], "is_error": True})
                self.assertIsNone(paused)
                self.assertEqual(self.events(self.hud), [])
                self.assertEqual(self.events(self.target), [])
                self.assertEqual(self.pointer(), before)
                self.assertEqual(x11.xinput_down(self.display, "Virtual core XTEST pointer"), [])

    def test_input_without_a_point_is_judged_where_the_pointer_rests(self):
        # The user left the pointer on the HUD, (1660, 72) physical: a click, scroll or press "at the
        # cursor" would land there, so it is refused as one aimed at the HUD is.
        refusal = "refused: physical (1660, 72) is inside the Tolvar Agent HUD, the user's control panel"
        cases = [
            {"action": "left_click"},
            {"action": "right_click", "text": "shift"},
            {"action": "scroll", "direction": "up"},
            {"action": "left_mouse_down"},
            {"action": "left_click_drag", "coordinate": [100, 700]},
        ]
        self.run_.ok(action="screenshot")
        self.display.run("xdotool", "mousemove", "1660", "72", check=True)
        self.events(self.hud)
        for args in cases:
            with self.subTest(args["action"]):
                preview, output, paused = self.run_.call(**args)
                self.assertEqual(preview["assessment"]["hard_guard"], "the target is inside the Tolvar Agent HUD")
                self.assertEqual(output, {"parts": [{"type": "text", "text": refusal}], "is_error": True})
                self.assertIsNone(paused)
                self.assertEqual(self.events(self.hud), [])
                self.assertEqual(self.pointer(), (1660, 72))
                self.assertEqual(x11.xinput_down(self.display, "Virtual core XTEST pointer"), [])
                self.assertEqual(x11.xinput_down(self.display, "Virtual core XTEST keyboard"), [])
        # Resting on the target instead, the same click goes ahead where the pointer is.
        self.display.run("xdotool", "mousemove", "400", "400", check=True)
        self.events(self.target)
        _, output = self.run_.ok(action="left_click")
        self.assertTrue(text_of(output).startswith("left_click at the cursor on monitor 0 "), text_of(output))
        self.assertEqual(self.presses(self.target),
                         [("press", 1, (400, 400), (100, 100)), ("release", 1, (400, 400), (100, 100))])

    def test_a_release_over_the_hud_lets_go_of_the_button(self):
        # The button goes down on the target; the user then moves the pointer onto the HUD. Letting go
        # only gives control back: it is neither refused for where the pointer is nor for the user's move,
        # and the button is up afterwards.
        self.run_.ok(action="screenshot")
        self.run_.ok(action="mouse_move", coordinate=[300, 300])
        self.run_.ok(action="left_mouse_down")
        self.assertEqual(len(x11.xinput_down(self.display, "Virtual core XTEST pointer")), 1)
        self.display.run("xdotool", "mousemove", "1660", "72", check=True)
        preview, output, paused = self.run_.call(action="left_mouse_up")
        self.assertIsNone(preview["assessment"]["hard_guard"])
        self.assertFalse(output["is_error"], output)
        self.assertTrue(text_of(output).startswith("left_mouse_up\n"), text_of(output))
        self.assertIsNone(paused)
        self.assertEqual(x11.xinput_down(self.display, "Virtual core XTEST pointer"), [])
        # The press went to the target, and so does its release (the window that took the press holds the
        # pointer until the release).
        self.assertEqual([e[:2] for e in self.presses(self.target)], [("press", 1), ("release", 1)])
        self.assertEqual(self.presses(self.hud), [])

    def test_the_user_moving_the_mouse_pauses_the_run(self):
        # The agent leaves the pointer at (300, 300) in the screenshot, (450, 450) physical; the user then
        # moves it by the offset. The guard's threshold is 8 pixels, strictly exceeded.
        cases = [((8, 0), False), ((0, -8), False), ((6, 6), True), ((-400, 300), True)]
        for (dx, dy), pauses in cases:
            with self.subTest(offset=(dx, dy)):
                run = Run(self.display)
                try:
                    run.ok(action="screenshot")
                    run.ok(action="mouse_move", coordinate=[300, 300])
                    self.assertEqual(self.pointer(), (450, 450))
                    self.display.run("xdotool", "mousemove", str(450 + dx), str(450 + dy), check=True)
                    self.events(self.target)

                    _, output, paused = run.call(action="left_click", coordinate=[500, 400])
                    landed = [("press", 1, (750, 600), (450, 300)), ("release", 1, (750, 600), (450, 300))]
                    if not pauses:
                        self.assertFalse(output["is_error"], output)
                        self.assertIsNone(paused)
                        self.assertEqual(self.presses(self.target), landed)
                        continue
                    self.assertEqual(output, {"parts": [{"type": "text", "text": TAKEOVER_TEXT}], "is_error": True})
                    self.assertEqual(paused, TAKEOVER_REASON)
                    self.assertEqual(self.presses(self.target), [])
                    self.assertEqual(self.pointer(), (450 + dx, 450 + dy))
                    # The guard forgot where the agent left the pointer: the next control call goes ahead
                    # (a run resumed by the user makes it only after a new screenshot).
                    _, output, paused = run.call(action="left_click", coordinate=[500, 400])
                    self.assertFalse(output["is_error"], output)
                    self.assertEqual(paused, TAKEOVER_REASON)
                    self.assertEqual(self.presses(self.target), landed)
                finally:
                    run.close()


def ideographs(count):
    return "".join(chr(c) for c in range(0x4e00, 0x4e00 + count))


def mixed_with_many_scripts(count, seed):
    """ASCII mixed with characters off the layout from a wide pool: about 250 different ones in 1000."""
    rnd = random.Random(seed)
    ascii_part = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:!?'\"()+-*/=_@#$%&\t\n"
    pool = ideographs(200) + "".join(chr(c) for c in range(0x3b1, 0x3ca)) + "".join(chr(c) for c in range(0x430, 0x450))
    pool += "".join(chr(c) for c in range(0x5d0, 0x5eb)) + "äöüßéèêàçñÅøæœ€£¥©"
    return "".join(rnd.choice(pool) if rnd.random() < 0.4 else rnd.choice(ascii_part) for _ in range(count))


class TypingIntoASlowProgram(unittest.TestCase):
    """The `type` action into programs that read behind: what arrives is what the result says was typed,
    unchanged; a text that needs more keys than the keyboard has for characters off its layout is typed
    as far as they reach, and the result says how far and why. On an Xvfb of its own, without a window
    manager."""

    @classmethod
    def setUpClass(cls):
        cls.display = x11.Display(False, size=SIZE)

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    # The backend test's recording window, on this class's display.
    recorder = x11.Common.recorder
    recorded = x11.Common.recorded

    def test_a_program_taking_30_ms_per_key_reads_exactly_what_the_result_says(self):
        cases = [("300 ideographs", ideographs(300), False), ("1000 mixed", mixed_with_many_scripts(1000, 7), False),
                 ("300 ideographs under load", ideographs(300), True)]
        stopped = re.compile(r"stopped after typing (\d+) characters: the keyboard has keys for (\d+) different "
                             r"characters that its layout lacks, and the text needs more\. The rest of the text, "
                             r"\u00ab(.*)\u00bb, was not typed; type it in a further call", re.S)
        for name, text, load in cases:
            with self.subTest(name), contextlib.ExitStack() as stack:
                if load:
                    stack.enter_context(x11.Load())
                # A backend of its own, with every slot free; it stays until the program has read all.
                run = Run(self.display)
                stack.callback(run.close)
                recorder = self.recorder(0, lag_ms=30)
                _, output, _ = run.call(action="type", text=text)
                self.assertTrue(output["is_error"], output)
                found = stopped.fullmatch(text_of(output))
                self.assertIsNotNone(found, text_of(output))
                typed, slots = int(found.group(1)), int(found.group(2))
                self.assertGreater(typed, 0)
                rest = text[typed:typed + 20].replace("\n", "\u23ce") + ("\u2026" if len(text) > typed + 20 else "")
                self.assertEqual(found.group(3), rest)
                if text == ideographs(300):
                    self.assertEqual(typed, slots)
                self.assertEqual(self.recorded(recorder, typed), text[:typed])
                self.assertEqual(x11.xinput_down(self.display, "Virtual core XTEST keyboard"), [])


def three_messages():
    """Three messages of 200 different characters off the layout each: the same Russian and Greek letters,
    then 86 ideographs of their own."""
    cyrillic = "".join(chr(c) for c in range(0x430, 0x450)) + "".join(chr(c) for c in range(0x410, 0x430)) + "ёЁ"
    greek = "".join(chr(c) for c in range(0x3b1, 0x3ca) if c != 0x3c2)
    greek += "".join(chr(c) for c in range(0x391, 0x3aa) if c != 0x3a2)
    return [cyrillic + greek + "".join(chr(c) for c in range(0x5000 + 100 * k, 0x5000 + 100 * k + 86))
            for k in range(3)]


class TypingAfterACrashAndIntoStoppedPrograms(unittest.TestCase):
    """A run killed while its keys for characters off the layout are written leaves them to the next run;
    a program that is stopped or far behind reads exactly what each call's result says was typed, however
    many calls come while it does not read. On an Xvfb of its own, without a window manager."""

    @classmethod
    def setUpClass(cls):
        cls.display = x11.Display(False, size=SIZE)

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    recorder = x11.Common.recorder
    recorded = x11.Common.recorded

    def gtk_recorder(self, count):
        if subprocess.run([SYSTEM_PYTHON, "-c", "import gi; gi.require_version('Gtk', '3.0')"],
                          capture_output=True, timeout=60).returncode != 0:
            self.skipTest("GTK 3's bindings for Python are missing (scripts/install-deps.sh installs them)")
        self.assertEqual(count, 0)
        recorder = subprocess.Popen([SYSTEM_PYTHON, GTK_RECORDER, "240"], env=self.display.env,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.display.children.append(recorder)
        window = json.loads(x11.read_line(recorder.stdout, 180))["ready"]
        x11.wait_for("the GTK recorder's focus",
                     lambda: str(window) == self.display.run("xdotool", "getwindowfocus").strip())
        return recorder

    def typed(self, output, text):
        """How much of `text` the call's result says was typed, checking the result's form."""
        message = text_of(output).split("\n")[0]
        if not output["is_error"]:
            self.assertEqual(message, f"typed {len(text)} characters")
            return len(text)
        found = re.fullmatch(
            r"stopped after typing (\d+) characters: (the keyboard has keys for 152 different characters that its "
            r"layout lacks, and the text needs more|the keys free for characters that the keyboard layout lacks "
            r"all hold characters that the window \"(key|gtk) recorder\" has not shown that it has read; it has "
            r"not answered for \d+ s)\. The rest of the text, \u00ab(.*)\u00bb, was not typed; type it in a "
            r"further call", message, re.S)
        self.assertIsNotNone(found, message)
        typed = int(found.group(1))
        self.assertEqual(found.group(4), text[typed:typed + 20] + ("\u2026" if len(text) > typed + 20 else ""))
        return typed

    def test_a_killed_run_leaves_its_keys_to_the_next(self):
        keymap = self.display.run("xmodmap", "-pke")
        word = "ёжик €你好"
        for round_ in range(2):
            with self.subTest(round=round_):
                victim = Run(self.display)
                recorder = self.recorder(0)
                _, output, _ = victim.call(action="type", text=ideographs(300))
                typed = self.typed(output, ideographs(300))
                self.assertEqual(typed, 152)
                victim.process.kill()
                victim.process.wait(timeout=x11.DEADLINE)
                self.assertEqual(self.recorded(recorder, typed), ideographs(typed))
                self.assertNotEqual(self.display.run("xmodmap", "-pke"), keymap)
                run = Run(self.display)
                try:
                    for _ in range(2):
                        recorder = self.recorder(len(word))
                        _, output = run.ok(action="type", text=word)
                        self.assertEqual(self.typed(output, word), len(word))
                        self.assertEqual(self.recorded(recorder), word)
                finally:
                    run.close()
        self.assertEqual(self.display.run("xmodmap", "-pke"), keymap)

    def test_a_stopped_program_reads_exactly_what_each_call_says(self):
        # (the program, the calls' texts, the characters that can arrive: the 152 slots, and in each later
        # message the 114 Russian and Greek letters the first one put on them)
        cases = [
            ("Xlib, two calls of 300 ideographs", self.recorder, [ideographs(300), ideographs(600)[300:]], 152,
             False),
            ("Xlib, three messages", self.recorder, three_messages(), 152 + 2 * 114, False),
            ("GTK 3, three messages", self.gtk_recorder, three_messages(), 152 + 2 * 114, False),
            ("Xlib, three messages under load", self.recorder, three_messages(), 152 + 2 * 114, True),
        ]
        for name, make_recorder, messages, arriving, load in cases:
            with self.subTest(name), contextlib.ExitStack() as stack:
                if load:
                    stack.enter_context(x11.Load())
                run = Run(self.display)
                stack.callback(run.close)
                recorder = make_recorder(0)
                os.kill(recorder.pid, signal.SIGSTOP)
                try:
                    arrived = ""
                    for message in messages:
                        _, output, _ = run.call(action="type", text=message)
                        arrived += message[:self.typed(output, message)]
                finally:
                    os.kill(recorder.pid, signal.SIGCONT)
                self.assertEqual(len(arrived), arriving)
                self.assertEqual(self.recorded(recorder, len(arrived)), arrived)

    def test_a_text_typed_again_goes_as_fast_as_the_first_time(self):
        # 300 different ideographs, twice in one run and once more in a run started after the first was
        # killed: the keys hold the text's own characters from the typing before, which must not make
        # the next one go a character per call.
        text = ideographs(300)

        def terminal(count):
            program = x11.Terminal(self.display)
            self.addCleanup(program.close)
            return program

        programs = [("Xlib", lambda count: self.recorder(count, ping=False), lambda p, n: self.recorded(p, n)),
                    ("GTK 3", self.gtk_recorder, lambda p, n: self.recorded(p, n)),
                    ("xterm", terminal, lambda p, n: p.typed(n))]
        for name, make_program, arrived in programs:
            with self.subTest(name):
                run = Run(self.display)
                program = make_program(0)
                for typing in range(3):
                    if typing == 2:
                        run.process.kill()
                        run.process.wait(timeout=x11.DEADLINE)
                        run = Run(self.display)
                    done, calls = 0, 0
                    while done < len(text) and calls < 10:
                        _, output, _ = run.call(action="type", text=text[done:])
                        done += self.typed(output, text[done:])
                        calls += 1
                    self.assertEqual(done, len(text), f"typing {typing + 1}: {calls} calls")
                run.close()
                self.assertEqual(arrived(program, 3 * len(text)), 3 * text)

    def test_a_program_250_ms_behind_reads_exactly_what_each_call_says(self):
        run = Run(self.display)
        self.addCleanup(run.close)
        recorder = self.recorder(0, lag_ms=250)
        arrived = ""
        for message in [ideographs(160), ideographs(184)[160:]]:
            _, output, _ = run.call(action="type", text=message)
            arrived += message[:self.typed(output, message)]
        self.assertEqual(self.recorded(recorder, len(arrived)), arrived)


class TwoRunsTyping(unittest.TestCase):
    """Two programs typing on one display, each with its own computer tool: at one instant, each result
    says what it typed and why it stopped, and every character that arrives is one its result counts;
    taking turns, both type all. On an Xvfb of its own, without a window manager."""

    @classmethod
    def setUpClass(cls):
        cls.display = x11.Display(False, size=SIZE)

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    recorder = x11.Common.recorder
    recorded = x11.Common.recorded

    def runs(self):
        runs = [Run(self.display), Run(self.display)]
        for run in runs:
            self.addCleanup(run.close)
        return runs

    def typed(self, output, text):
        """How much of `text` the call's result says was typed, checking the result's form."""
        message = text_of(output)
        if not output["is_error"]:
            self.assertEqual(message.split("\n")[0], f"typed {len(text)} characters")
            return len(text)
        found = re.fullmatch(
            r"stopped after typing (\d+) characters: another program is typing with the keys free for characters "
            r"that the keyboard layout lacks\. The rest of the text, \u00ab(.*)\u00bb, was not typed; type it in a "
            r"further call", message, re.S)
        self.assertIsNotNone(found, message)
        typed = int(found.group(1))
        self.assertEqual(found.group(2), text[typed:typed + 20] + ("\u2026" if len(text) > typed + 20 else ""))
        return typed

    def test_typing_at_one_instant_each_result_says_what_it_typed(self):
        for round_ in range(3):
            with self.subTest(round=round_):
                texts = ["".join(chr(c) for c in range(0xac00 + 100 * round_, 0xac00 + 100 * round_ + 60)),
                         "".join(chr(c) for c in range(0x4e00 + 100 * round_, 0x4e00 + 100 * round_ + 60))]
                recorder = self.recorder(0)
                runs = self.runs()
                for run, text in zip(runs, texts):
                    run.send(action="type", text=text)
                counts = [self.typed(run.receive()[1], text) for run, text in zip(runs, texts)]
                arrived = self.recorded(recorder, sum(counts))
                self.assertEqual("".join(c for c in arrived if c >= "\uac00"), texts[0][:counts[0]])
                self.assertEqual("".join(c for c in arrived if c < "\uac00"), texts[1][:counts[1]])
                self.assertEqual(x11.xinput_down(self.display, "Virtual core XTEST keyboard"), [])

    def test_a_run_shut_out_says_that_another_program_is_typing(self):
        # The other program holds every spare keycode and never gives any back: the call types what the
        # layout carries, waits as long as a call waits, and says why it stopped.
        holder = self.display.backend(options=("--give-back-ms", "600000"))
        self.addCleanup(holder.close)
        recorder = self.recorder(152)
        self.assertEqual(holder.type_as_the_tool(x11.distinct_off_the_layout(152))[0], 152)
        self.assertEqual(self.recorded(recorder), x11.distinct_off_the_layout(152))
        run = Run(self.display)
        self.addCleanup(run.close)
        text = "ok " + x11.distinct_off_the_layout(3, start=200)
        recorder = self.recorder(0)
        _, output, _ = run.call(action="type", text=text)
        self.assertTrue(output["is_error"], output)
        self.assertEqual(self.typed(output, text), 3)
        self.assertEqual(self.recorded(recorder, 3), "ok ")

    def test_taking_turns_both_type_all(self):
        # The first fills every spare keycode; each then waits while the other is idle for a moment.
        runs = self.runs()
        texts = [x11.distinct_off_the_layout(152), x11.distinct_off_the_layout(40, start=152),
                 x11.distinct_off_the_layout(40, start=192)]
        for run, text in zip([runs[0], runs[1], runs[0]], texts):
            with self.subTest(text=text[:3]):
                recorder = self.recorder(len(text))
                _, output = run.ok(action="type", text=text)
                self.assertEqual(self.typed(output, text), len(text))
                self.assertEqual(self.recorded(recorder), text)


if __name__ == "__main__":
    TOOL_PROBE = sys.argv.pop(1)
    x11.PROBE = sys.argv.pop(1)
    for tool in ["Xvfb", "xdotool", "xinput", "convert", "identify"]:
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (scripts/install-deps.sh installs it)")
    # Where the test hangs, should it ever, before CTest's time-out kills it without a word.
    faulthandler.dump_traceback_later(x11.TEST_LIMIT - 20, exit=True)
    unittest.main(verbosity=2)
