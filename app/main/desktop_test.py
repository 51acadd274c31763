#!/usr/bin/env python3
"""The program with windows, on an X server of its own: the main window at its size showing the page,
the HUD created hidden, the emergency-stop hotkey pressed through XTest, the one-instance lock of the
data folder, a hotkey already held by another program, the end on SIGTERM, and the end when the main
window is closed on a desktop without a tray. A screenshot of the
main window is saved as main-window.png in the given folder.

Usage: desktop_test.py <tolvar-agent> <screenshot folder>
"""

import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAM = None
SCREENSHOTS = None
# Only keeps a broken program from hanging the test; nothing depends on how fast the display answers.
WAIT_S = 90
# The desktop libraries' once-per-process caches (app/desktop's list), and libdbus's, which the tray host
# check and the accessibility bus leave behind; written into the test's folder at start.
DESKTOP_SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop", "lsan-gtk.supp")
SUPPRESSIONS = None


def poll(what, check):
    """Calls check() until it returns something true; fails after WAIT_S."""
    give_up = time.monotonic() + WAIT_S
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > give_up:
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(0.1)


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, timeout=WAIT_S)


def window_named(title):
    """The X window of that exact title (mapped or not), or None."""
    found = run("xdotool", "search", "--name", f"^{re.escape(title)}$").stdout.split()
    return found[0] if found else None


def window_info(window):
    text = run("xwininfo", "-id", window).stdout
    number = lambda name: int(re.search(rf"{name}:\s+(-?\d+)", text).group(1))
    return {"x": number("Absolute upper-left X"), "y": number("Absolute upper-left Y"),
            "width": number("Width"), "height": number("Height"),
            "map_state": re.search(r"Map State:\s+(\w+)", text).group(1)}


class Program:
    """tolvar-agent with a private home and data folder on the test's display."""

    def __init__(self, home):
        self.home = home
        self.env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                        TOLVAR_AGENT_FORCE_VAULT="", LSAN_OPTIONS=f"suppressions={SUPPRESSIONS}")
        self.process = None

    def start(self):
        self.process = subprocess.Popen([PROGRAM], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=self.env)
        return self

    def end(self, sig=signal.SIGTERM):
        self.process.send_signal(sig)
        out, errors = self.process.communicate(timeout=WAIT_S)
        return self.process.returncode, out, errors

    def estop_sources(self):
        path = os.path.join(self.home, "data", "com.ostrel.tolvaragent", "tolvar-agent.db")
        if not os.path.exists(path):
            return []
        database = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        try:
            rows = database.execute("SELECT detail FROM audit_log WHERE kind = 'estop' ORDER BY rowid").fetchall()
        except sqlite3.OperationalError:
            return []
        finally:
            database.close()
        return [json.loads(detail)["source"] for (detail,) in rows]


class WithADisplay(unittest.TestCase):
    def setUp(self):
        self.homes = []

    def tearDown(self):
        for home in self.homes:
            shutil.rmtree(home)

    def program(self):
        self.homes.append(tempfile.mkdtemp(prefix="tolvar-desktop-"))
        return Program(self.homes[-1]).start()

    def test_windows_hotkey_second_instance_and_the_end(self):
        first = self.program()
        try:
            main = poll("the main window", lambda: window_named("Tolvar Agent"))
            main_info = poll("the main window mapped",
                             lambda: (i := window_info(main))["map_state"] == "IsViewable" and i)
            self.assertEqual((main_info["width"], main_info["height"]), (1200, 820))

            hud = poll("the HUD window", lambda: window_named("Tolvar Agent HUD"))
            self.assertEqual(window_info(hud)["map_state"], "IsUnMapped")

            # The page has drawn once the window holds more than its background colour.
            shot = os.path.join(SCREENSHOTS, "main-window.png")
            crop = f"{main_info['width']}x{main_info['height']}+{main_info['x']}+{main_info['y']}"

            def drawn():
                run("import", "-window", "root", "-crop", crop, "+repage", shot)
                colours = run("identify", "-format", "%k", shot).stdout.strip()
                return colours.isdigit() and int(colours) > 16

            poll("the page drawn in the main window", drawn)

            run("xdotool", "key", "ctrl+alt+shift+x")
            poll("the emergency stop from the hotkey", lambda: first.estop_sources() == ["hotkey"])

            second = Program(first.home).start()
            out, errors = second.process.communicate(timeout=WAIT_S)
            self.assertNotEqual(second.process.returncode, 0)
            self.assertIn("Tolvar Agent is already running with the data folder", errors)
            self.assertEqual(out, "")
        except BaseException:
            if first.process.poll() is None:
                first.process.kill()
            print(first.process.communicate(timeout=WAIT_S)[1], file=sys.stderr)
            raise

        code, out, errors = first.end(signal.SIGTERM)
        self.assertEqual(code, 0, errors)
        self.assertEqual(out, "", "with windows no address goes to standard output")
        self.assertEqual(first.estop_sources(), ["hotkey", "quit"])

    def test_a_hotkey_held_by_another_program_is_a_warning(self):
        holder = self.program()
        try:
            poll("the first program's window", lambda: window_named("Tolvar Agent"))
            # The first program holds Ctrl+Alt+Shift+X now; a second one, on a data folder of its own, runs
            # without the hotkey and says why.
            other = self.program()
            poll("the second program's window",
                 lambda: len(run("xdotool", "search", "--name", "^Tolvar Agent$").stdout.split()) == 2)
            code, _, errors = other.end()
            self.assertEqual(code, 0, errors)
            self.assertRegex(errors, r"E-STOP shortcut not registered: could not register Ctrl\+Alt\+Shift\+X: ")
        finally:
            code, _, errors = holder.end()
        self.assertEqual(code, 0, errors)
        self.assertNotIn("E-STOP shortcut not registered", errors)

    def test_closing_the_main_window_without_a_tray_quits(self):
        # A window manager delivers the close request as the user's click on the title bar would.
        manager = subprocess.Popen(["openbox", "--sm-disable"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            poll("openbox", lambda: "window id" in run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK").stdout)
            program = self.program()
            poll("the main window managed", lambda: "Tolvar Agent" in run("wmctrl", "-l").stdout)
            run("wmctrl", "-F", "-c", "Tolvar Agent")
            try:
                out, errors = program.process.communicate(timeout=WAIT_S)
            except subprocess.TimeoutExpired:
                program.process.kill()
                raise
            self.assertEqual(program.process.returncode, 0, errors)
            self.assertEqual(program.estop_sources(), ["quit"])
        finally:
            manager.terminate()
            manager.wait(timeout=WAIT_S)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    SCREENSHOTS = sys.argv.pop(1)
    os.makedirs(SCREENSHOTS, exist_ok=True)
    SUPPRESSIONS = os.path.join(SCREENSHOTS, "..", "lsan-program.supp")
    with open(DESKTOP_SUPPRESSIONS) as desktop, open(SUPPRESSIONS, "w") as program:
        program.write(desktop.read() + "leak:libdbus-1.so\n")
    unittest.main()
