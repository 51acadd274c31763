#!/usr/bin/env python3
"""The program with windows, on an X server of its own: the main window at its size showing the page,
the HUD created hidden, the emergency-stop hotkey pressed through XTest, the one-instance lock of the
data folder, a hotkey already held by another program, the end on SIGTERM (also while the windows are
made), and the end when the main window is closed on a desktop without a tray. The HUD shown in the top
right corner while a computer-use run goes (a loopback model asks for a screenshot, then holds its next
reply) and hidden after it. The HUD's STOP clicked while five connection tests of the main window's page
(pressed through the accessibility bus, accessible_page.py) wait on a provider that never answers: the
stop is stored while they still wait. Both windows' stop buttons clicked while the bridge's listener is
flooded (another user's connections churning, the thread that accepts connections held still): their stop
takes the web view's own route to the program, is stored while the flood goes on, and the page learns it.
A chat of 20,000 messages opened: the window draws its end alone, and its stop pressed meanwhile is stored;
a wheel notch, ArrowUp, PageUp, Shift+Space and a click on the scroll bar's track (five times) each leave its
end, and the view stays where they left it; one and three wheel notches down, End, PageDown and Space at its end
move nothing around the list. A chat of screenshots: drawn as thumbnails decoded at their size, a picture
that is not what it says and one that is no picture as placeholders saying why, a thumbnail pressed opens the
picture at its full size, and the E-STOP stays usable over it. The tray
menu driven as a panel drives it, through a StatusNotifier host of the test's own (tray_host.py) on a
message bus of its own: the emergency stop and the resume from the tray, the program kept when its main window is closed, the window brought back by Show, and the end from
the tray's Quit. No window's token lands in a file (the web views keep no cache and no storage on disk,
the pages are served with "no-store", the windows' addresses carry no token). The keys in a gnome-keyring
of the test's own, and a shortcut refused with the same text as without a display. A screenshot of the
main window is saved as main-window.png in the given folder.

Usage: desktop_test.py <tolvar-agent> <screenshot folder>
"""

import base64
import contextlib
import ctypes
import faulthandler
import json
import os
import platform
import queue
import re
import shutil
import signal
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request
import zlib

from end_to_end_test import (ModelHandler, ModelServer, Page, PrivateKeyring, chunk, libsecret_environment, text_turn,
                             tool_call_turn)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host"))
from other_user_test import CHURN, as_stranger  # noqa: E402

PROGRAM = None
SCREENSHOTS = None
# Only keeps a broken program from hanging the test; nothing depends on how fast the display answers.
WAIT_S = 90
# The desktop libraries' once-per-process caches (app/desktop's list).
HERE = os.path.dirname(os.path.abspath(__file__))
SUPPRESSIONS = os.path.join(HERE, "..", "desktop", "lsan-gtk.supp")
# The HUD's size and its distance from the screen's top right corner, as the program is configured.
APP_CONFIG = os.path.join(HERE, "..", "host", "app_config.h")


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


def window_properties(window):
    return run("xprop", "-id", window).stdout


def hud_config():
    """(width, height, margin) of the HUD as app_config.h sets them."""
    with open(APP_CONFIG) as header:
        text = header.read()
    hud = text[text.index("kHudWindowConfig"):]
    size = re.search(r"\.size = \{\.width = (\d+), \.height = (\d+)\}", hud)
    margin = re.search(r"kHudMargin = (\d+);", text)
    return int(size.group(1)), int(size.group(2)), int(margin.group(1))


def screenshot_png(width, height):
    """A PNG of `width` × `height`: a desktop's grey with a window of lines of text on it, as a screenshot."""
    rows = []
    for y in range(height):
        row = bytearray(b"\x3b\x42\x52" * width)
        if 40 <= y < height - 40:
            row[120:(width - 120) * 3] = b"\xfa" * ((width - 160) * 3)
            if y % 12 < 7:
                for x in range(50, width - 130, 7):
                    row[x * 3:x * 3 + 12] = b"\x2e\x34\x40" * 4
        rows.append(b"\0" + bytes(row))

    def chunk_of(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk_of(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk_of(b"IDAT", zlib.compress(b"".join(rows))) + chunk_of(b"IEND", b""))


class Program:
    """tolvar-agent with a private home and data folder on the test's display; the keys in the passphrase
    vault unless `keyring` (a PrivateKeyring) is given."""

    def __init__(self, home, bus=None, keyring=None):
        self.home = home
        self.env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                        XDG_CACHE_HOME=os.path.join(home, "cache"), TOLVAR_AGENT_FORCE_VAULT="",
                        LSAN_OPTIONS=f"suppressions={SUPPRESSIONS}")
        if keyring is not None:
            # The desktop libraries' caches and GIO's leak under libsecret, in one list.
            both = os.path.join(home, "lsan.supp")
            with open(both, "w") as out:
                for name in (SUPPRESSIONS, os.path.join(HERE, "..", "..", "scripts", "lsan-glib.supp")):
                    with open(name) as part:
                        out.write(part.read())
            self.env = dict(libsecret_environment(self.env), LSAN_OPTIONS=f"suppressions={both}")
            del self.env["TOLVAR_AGENT_FORCE_VAULT"]
            bus = keyring.address
        if bus is not None:
            # No accessibility bus is started from a bus that the test ends: it would outlive the test.
            self.env.update(DBUS_SESSION_BUS_ADDRESS=bus, NO_AT_BRIDGE="1")
        self.process = None

    def start(self, *args):
        self.process = subprocess.Popen([PROGRAM, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=self.env)
        return self

    @contextlib.contextmanager
    def reported(self):
        """Kills the program and prints its standard error when the block fails."""
        try:
            yield
        except BaseException:
            if self.process.poll() is None:
                self.process.kill()
            print(self.process.communicate(timeout=WAIT_S)[1], file=sys.stderr)
            raise

    def end(self, sig=signal.SIGTERM):
        self.process.send_signal(sig)
        out, errors = self.process.communicate(timeout=WAIT_S)
        return self.process.returncode, out, errors

    def audit(self):
        """(kind, source) of the audit rows of the emergency stop, in order; the source is None on a resume."""
        path = os.path.join(self.home, "data", "com.ostrel.tolvaragent", "tolvar-agent.db")
        if not os.path.exists(path):
            return []
        database = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        try:
            rows = database.execute("SELECT kind, detail FROM audit_log WHERE kind IN ('estop', 'estop_resume') "
                                    "ORDER BY rowid").fetchall()
        except sqlite3.OperationalError:
            return []
        finally:
            database.close()
        return [(kind, json.loads(detail).get("source")) for kind, detail in rows]

    def estop_sources(self):
        return [source for kind, source in self.audit() if kind == "estop"]

    def store_messages(self, session_id, messages):
        """Stores `messages` (records as dicts, each with its id and role) at the end of the session, as runs
        store them, through the database itself: far quicker than through the program for long chats."""
        database = sqlite3.connect(os.path.join(self.home, "data", "com.ostrel.tolvaragent", "tolvar-agent.db"),
                                   timeout=WAIT_S)
        try:
            with database:
                database.executemany(
                    "INSERT INTO messages (id, session_id, seq, role, json, created_at) VALUES (?, ?, ?, ?, ?, ?)",
                    ((message["id"], session_id, seq, message["role"], json.dumps(message, separators=(",", ":")),
                      "2026-01-01T00:00:00Z") for seq, message in enumerate(messages, start=1)))
        finally:
            database.close()


class HeldModelHandler(ModelHandler):
    """Holds the request numbered `hold_at` (from 0) until the test releases it."""

    def do_POST(self):
        server = self.server
        if len(server.requests) == server.hold_at:
            server.held.set()
            server.release.wait(WAIT_S)
        super().do_POST()


class SilentToListsHandler(HeldModelHandler):
    """Also takes every GET (a connection test asks for the model list) and answers none until released:
    a provider that accepts and then says nothing. The paths of the model lists asked for are in `lists`."""

    def do_GET(self):
        if "/models" in self.path:
            self.server.lists.append(self.path)
        self.server.release.wait(WAIT_S * 2)
        self.close_connection = True

    def do_POST(self):
        try:
            super().do_POST()
        except ConnectionError:
            pass  # the emergency stop ended the run while its request was held


def computer_use_model(handler=HeldModelHandler, hold_at=1):
    """A model that asks for a screenshot, then answers in text; it holds the request numbered `hold_at`
    until released."""
    model = ModelServer()
    model.RequestHandlerClass = handler
    model.turns = [
        tool_call_turn("call-c", "computer", {"action": "screenshot"}),
        [chunk({"role": "assistant", "content": "Seen."}), chunk(finish="stop"),
         chunk(usage={"prompt_tokens": 300, "completion_tokens": 2, "total_tokens": 302})],
    ]
    model.hold_at, model.held, model.release, model.lists = hold_at, threading.Event(), threading.Event(), []
    threading.Thread(target=model.serve_forever, daemon=True).start()
    return model


class AccessiblePage:
    """The buttons of one program's windows through the accessibility bus (accessible_page.py), as a
    screen reader reaches them: a press is the page's own click, sent from the page's web view."""

    SCRIPT = os.path.join(HERE, "accessible_page.py")

    def __init__(self, pid):
        self.pid = str(pid)

    def buttons(self, window, name):
        """Each button of that name in the window: {"enabled", "x", "y", "width", "height"}."""
        done = run("/usr/bin/python3", self.SCRIPT, self.pid, window, "buttons", name)
        if done.returncode != 0:
            raise AssertionError(f"accessible_page.py buttons {name!r}: {done.stderr}")
        return json.loads(done.stdout)

    def count(self, window, role, prefix):
        """How many nodes of `role` whose name begins with `prefix` the window holds; -1 when the page
        changed while it was read."""
        done = run("/usr/bin/python3", self.SCRIPT, self.pid, window, "count", role, prefix)
        if done.returncode != 0:
            raise AssertionError(f"accessible_page.py count {role!r}: {done.stderr}")
        return int(done.stdout)

    def extents(self, window, role, prefix):
        """Each node of `role` whose name begins with `prefix` in the window: {"name", "x", "y", "width",
        "height"} on the screen; none when the page changed while it was read."""
        done = run("/usr/bin/python3", self.SCRIPT, self.pid, window, "extents", role, prefix)
        if done.returncode != 0:
            raise AssertionError(f"accessible_page.py extents {role!r}: {done.stderr}")
        return json.loads(done.stdout)

    def press(self, window, name, index=0):
        done = run("/usr/bin/python3", self.SCRIPT, self.pid, window, "press", name, str(index))
        if done.returncode != 0:
            raise AssertionError(f"accessible_page.py press {name!r}: {done.stderr}")


def configure_computer_use(main, model, workspace, providers=("openai",)):
    """Settings through the main window's token: the computer tool on, and each of `providers` enabled
    with a key (Ollama needs none) at the model's address; the fallback chain is OpenAI's model."""
    main.ok("unlock_vault", {"passphrase": "correct horse battery staple"})
    settings = main.ok("get_settings")
    for provider in providers:
        if provider != "ollama":
            main.ok("set_api_key", {"provider": provider, "key": f"sk-desktop-{provider}-0123456789"})
        settings["providers"][provider]["enabled"] = True
        settings["providers"][provider]["base_url"] = f"http://127.0.0.1:{model.server_address[1]}/v1"
    settings["fallback"]["chain"] = [{"provider": "openai", "model": "desktop-model"}]
    settings["workspace_roots"] = [workspace]
    settings["computer"]["enabled"] = True
    # A screenshot only looks: in this mode it runs without a question.
    settings["approvals"]["global"] = "auto_safe"
    main.ok("save_settings", {"settings": settings})


class HeldThread:
    """One thread of a process held still (ptrace's interrupt; the process's other threads go on) until the
    block ends, and only where it waits in one of `calls` (system calls by name): a thread held anywhere
    else may hold a lock the others need. Needs CAP_SYS_PTRACE; without it `held` is false and `why` says
    so."""

    SEIZE, INTERRUPT, DETACH, WALL = 0x4206, 0x4207, 17, 0x40000000
    CALLS = {"x86_64": {"poll": 7, "ppoll": 271, "accept4": 288}, "aarch64": {"ppoll": 73, "accept4": 242}}

    def __init__(self, pid, name, calls=("poll", "ppoll", "accept4")):
        def named(tid):
            with open(f"/proc/{pid}/task/{tid}/comm") as comm:
                return comm.read().strip() == name

        self.tid = next((int(tid) for tid in os.listdir(f"/proc/{pid}/task") if named(tid)), None)
        numbers = self.CALLS.get(platform.machine(), {})
        self.calls = {str(numbers[call]) for call in calls if call in numbers}
        self.held, self.why = False, f"no thread named {name}"
        self.libc = ctypes.CDLL(None, use_errno=True)

    def __enter__(self):
        if self.tid is None:
            return self
        for _ in range(200):
            if self.libc.ptrace(self.SEIZE, self.tid, None, None) != 0:
                self.why = f"ptrace: {os.strerror(ctypes.get_errno())}"
                return self
            self.libc.ptrace(self.INTERRUPT, self.tid, None, None)
            os.waitpid(self.tid, self.WALL)
            with open(f"/proc/{self.tid}/syscall") as syscall:
                if syscall.read().split()[0] in self.calls:
                    self.held = True
                    return self
            self.libc.ptrace(self.DETACH, self.tid, None, None)
            time.sleep(0.01)
        self.why = "the thread was never found waiting"
        return self

    def __exit__(self, *_):
        if self.held:
            self.libc.ptrace(self.DETACH, self.tid, None, None)


class TrayHost:
    """tray_host.py on a message bus of its own (dbus-daemon), its lines read as they come."""

    def __init__(self):
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    text=True)
        self.address = self.bus.stdout.readline().strip()
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "tray_host.py")],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address))
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(line.rstrip("\n")) for line in self.process.stdout],
                         daemon=True).start()

    def next_line(self):
        return self.lines.get(timeout=WAIT_S)

    def click(self, label):
        self.process.stdin.write(f"click {label}\n")
        self.process.stdin.flush()
        return self.next_line()

    def end(self):
        self.process.stdin.close()
        self.process.wait(timeout=WAIT_S)
        self.process.stdout.close()
        self.bus.terminate()
        self.bus.wait(timeout=WAIT_S)
        self.bus.stdout.close()


class WithADisplay(unittest.TestCase):
    def setUp(self):
        self.homes = []
        # The accessibility bus starts on its first use, and on a loaded machine that start can outlast
        # the wait of a program that registers there as it starts: such a program stays off the bus for
        # good, and its buttons are never found. The bus is made to answer before any program starts.
        poll("the accessibility bus", lambda: run("/usr/bin/python3", AccessiblePage.SCRIPT, "0", "", "buttons",
                                                  "").returncode == 0)

    def tearDown(self):
        for home in self.homes:
            shutil.rmtree(home)

    def program(self, *args, bus=None):
        self.homes.append(tempfile.mkdtemp(prefix="tolvar-desktop-"))
        return Program(self.homes[-1], bus).start(*args)

    def test_a_private_keyring_keeps_the_keys_and_a_shortcut_reads_as_without_a_display(self):
        model = ModelServer()
        model.turns = [text_turn("From the keyring.")]
        threading.Thread(target=model.serve_forever, daemon=True).start()
        self.addCleanup(model.server_close)
        self.addCleanup(model.shutdown)
        self.homes.append(tempfile.mkdtemp(prefix="tolvar-desktop-"))
        keyring = PrivateKeyring(self.homes[-1])
        self.addCleanup(keyring.end)
        program = Program(self.homes[-1], keyring=keyring).start("--print-address")
        with program.reported():
            main = Page(program.process.stdout.readline().strip())
            info = main.ok("app_info")
            self.assertEqual((info["secrets_backend"], info["secrets_warning"], info["vault_state"]),
                             ("secret-service", None, None))
            self.assertEqual(main.ok("set_api_key", {"provider": "openai", "key": "sk-keyring-0123456789"}),
                             {"present": True, "last4": "6789"})
            self.assertEqual(keyring.lookup("openai"), "sk-keyring-0123456789")

            settings = main.ok("get_settings")
            settings["estop_hotkey"] = "Ctrl+Ctrl+X"
            self.assertEqual(main.call("save_settings", {"settings": settings}),
                             (400, "invalid shortcut `Ctrl+Ctrl+X`: modifier `Ctrl` given twice"))
            settings["estop_hotkey"] = "Ctrl+Alt+Shift+X"
            settings["providers"]["openai"]["enabled"] = True
            settings["providers"]["openai"]["base_url"] = f"http://127.0.0.1:{model.server_address[1]}/v1"
            settings["fallback"]["chain"] = [{"provider": "openai", "model": "desktop-model"}]
            settings["computer"]["enabled"] = False
            main.ok("save_settings", {"settings": settings})
            # The window's page holds the main window's event stream: the run is followed at the model.
            # The run's events need a stream of the page that starts it.
            main.open_events()
            session_id = main.ok("create_session", {"title": "keyring"})["id"]
            main.ok("send_message", {"sessionId": session_id, "text": "hello", "images": [], "model": None,
                                     "onEvent": "__CHANNEL__:1"})
            poll("the model asked", lambda: model.requests)
            self.assertEqual(model.requests[0]["authorization"], "Bearer sk-keyring-0123456789")
        code, _, errors = program.end()
        self.assertEqual(code, 0, errors)

    def test_windows_hotkey_second_instance_and_the_end(self):
        first = self.program()
        with first.reported():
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

        code, out, errors = first.end(signal.SIGTERM)
        self.assertEqual(code, 0, errors)
        self.assertEqual(out, "", "with windows no address goes to standard output")
        self.assertEqual(first.estop_sources(), ["hotkey", "quit"])

    def test_no_token_lands_in_a_file_or_a_response_header(self):
        program = self.program("--print-address", "--hud-address")
        try:
            addresses = [program.process.stdout.readline().strip() for _ in range(2)]
            tokens = [urllib.parse.parse_qs(urllib.parse.urlsplit(a).fragment)["token"][0] for a in addresses]
            origin = addresses[0].split("/#")[0]
            main = poll("the main window mapped", lambda: (w := window_named("Tolvar Agent"))
                        and window_info(w)["map_state"] == "IsViewable" and window_info(w))
            poll("the HUD window", lambda: window_named("Tolvar Agent HUD"))
            # The page shows the program's own view (its E-STOP button, in the danger colour) only with
            # its token: the window handed it over without an address that carries it.
            shot = os.path.join(SCREENSHOTS, "main-window-token.png")
            crop = f"{main['width']}x{main['height']}+{main['x']}+{main['y']}"

            def estop_button_drawn():
                run("import", "-window", "root", "-crop", crop, "+repage", shot)
                return "#B91C1C" in run("convert", shot, "-format", "%c", "histogram:info:-").stdout.upper()

            poll("the page inside the program", estop_button_drawn)

            # Every page, file and reply is served so that no cache keeps it, and no header names a token.
            page = urllib.request.urlopen(origin + "/", timeout=WAIT_S)
            body = page.read().decode()
            responses = [page] + [urllib.request.urlopen(urllib.parse.urljoin(origin + "/", path), timeout=WAIT_S)
                                  for path in re.findall(r'(?:src|href)="([^"]*assets/[^"]+)"', body)]
            reply = urllib.request.urlopen(urllib.request.Request(
                origin + "/ipc/app_info", data=b"{}", method="POST",
                headers={"Origin": origin, "Authorization": f"Bearer {tokens[0]}",
                         "Content-Type": "application/json"}), timeout=WAIT_S)
            responses.append(reply)
            self.assertGreaterEqual(len(responses), 3, "the page, its script and its stylesheet")
            for response in responses:
                with self.subTest(response.url):
                    self.assertEqual(response.headers["Cache-Control"], "no-store")
                    for token in tokens:
                        self.assertNotIn(token, str(response.headers))
                response.read()
        except BaseException:
            if program.process.poll() is None:
                program.process.kill()
            print(program.process.communicate(timeout=WAIT_S)[1], file=sys.stderr)
            raise
        code, _, errors = program.end()
        self.assertEqual(code, 0, errors)

        # Where a web engine keeps its cache and its storage, and everything else under the home folder.
        found = []
        for folder, _, files in os.walk(program.home):
            for name in files:
                path = os.path.join(folder, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                with open(path, "rb") as file:
                    content = file.read()
                for token in tokens:
                    if token.encode() in content or token.encode("utf-16-le") in content:
                        found.append(os.path.relpath(path, program.home))
        self.assertEqual(found, [], "files that hold a window's token")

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

    def test_a_sigterm_while_the_windows_are_made_still_ends_through_the_emergency_stop(self):
        # The main window exists as an X window before its page starts loading; a signal then must not
        # kill the process before the loop runs the "quit" stop.
        program = self.program()
        poll("the main window", lambda: window_named("Tolvar Agent"))
        code, _, errors = program.end()
        self.assertEqual(code, 0, errors)
        self.assertEqual(program.estop_sources(), ["quit"])

    def window_manager(self):
        """openbox on the display until the test ends. It delivers a close request as the user's click on
        the title bar would."""
        manager = subprocess.Popen(["openbox", "--sm-disable"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(manager.wait, timeout=WAIT_S)
        self.addCleanup(manager.terminate)
        poll("openbox", lambda: "window id" in run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK").stdout)

    def test_closing_the_main_window_without_a_tray_quits(self):
        self.window_manager()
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

    def computer_use_program(self, model):
        """(program, workspace): the program printing both windows' addresses, and a workspace folder;
        `model` is let go and ended with the test."""
        self.addCleanup(model.server_close)
        self.addCleanup(model.shutdown)
        self.addCleanup(model.release.set)
        workspace = tempfile.mkdtemp(prefix="tolvar-desktop-workspace-")
        self.addCleanup(shutil.rmtree, workspace)
        return self.program("--print-address", "--hud-address"), workspace

    def test_the_hud_shows_in_the_top_right_corner_while_a_computer_use_run_goes(self):
        model = computer_use_model()
        program, workspace = self.computer_use_program(model)
        with program.reported():
            # The test calls commands with the main window's token; its page in the window keeps the
            # window's one event stream, so the run is followed through the model, the HUD and the store.
            main = Page(program.process.stdout.readline().strip())
            Page(program.process.stdout.readline().strip())
            configure_computer_use(main, model, workspace)

            hud = poll("the HUD window", lambda: window_named("Tolvar Agent HUD"))
            self.assertEqual(window_info(hud)["map_state"], "IsUnMapped")

            # The run's events need a stream of the page that starts it.
            main.open_events()
            session_id = main.ok("create_session", {"title": "computer use"})["id"]
            run_id = main.ok("send_message", {"sessionId": session_id, "text": "look at the screen", "images": [],
                                              "model": None, "onEvent": "__CHANNEL__:1"})
            # The model's second request carries the screenshot; the run waits for its answer.
            poll("the model asked again after the screenshot", model.held.is_set)

            width, height, margin = hud_config()
            screen_width = int(re.search(r"Width:\s+(\d+)", run("xwininfo", "-root").stdout).group(1))
            shown = poll("the HUD shown", lambda: (i := window_info(hud))["map_state"] == "IsViewable" and i)
            self.assertEqual((shown["x"], shown["y"], shown["width"], shown["height"]),
                             (screen_width - width - margin, margin, width, height))
            properties = window_properties(hud)
            state = re.search(r"_NET_WM_STATE\(ATOM\) = (.*)", properties).group(1).split(", ")
            self.assertIn("_NET_WM_STATE_ABOVE", state)
            self.assertIn("_NET_WM_STATE_SKIP_TASKBAR", state)
            # Motif hints: flags, functions, decorations; the decorations flag set and no decoration.
            hints = [int(v, 16) for v in re.search(r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (.*)",
                                                   properties).group(1).split(", ")]
            self.assertTrue(hints[0] & 2)
            self.assertEqual(hints[2], 0)

            model.release.set()
            poll("the HUD hidden after the run", lambda: window_info(hud)["map_state"] == "IsUnMapped")

        code, out, errors = program.end()
        self.assertEqual(code, 0, errors)
        self.assertEqual(out, "")
        self.assertEqual(program.estop_sources(), ["quit"])
        self.assertEqual(len(model.requests), 2)
        self.assertIn("call-c", json.dumps(model.requests[1]["body"]["messages"]))
        database = sqlite3.connect(os.path.join(program.home, "data", "com.ostrel.tolvaragent", "tolvar-agent.db"))
        try:
            calls = database.execute("SELECT tool, decision FROM tool_calls WHERE run_id = ?", (run_id,)).fetchall()
            last = database.execute("SELECT role FROM messages WHERE session_id = ? ORDER BY seq DESC LIMIT 1",
                                    (session_id,)).fetchone()
        finally:
            database.close()
        self.assertEqual(calls, [("computer", "allow")])
        self.assertEqual(last, ("assistant",))

    def test_the_huds_stop_gets_through_while_the_main_windows_connection_tests_wait(self):
        # The two windows share one web context, so one pool of connections to the program: six, two of
        # them the windows' event streams. Five connection tests from the main window's page wait on a
        # provider that never answers; the HUD's STOP must still reach the program at once.
        providers = ("openrouter", "openai", "anthropic", "gemini", "ollama")
        model = computer_use_model(SilentToListsHandler, hold_at=0)
        program, workspace = self.computer_use_program(model)
        with program.reported():
            main = Page(program.process.stdout.readline().strip())
            Page(program.process.stdout.readline().strip())
            configure_computer_use(main, model, workspace, providers)
            # A run with the computer tool shows the HUD; it waits for the model's first answer.
            # The run's events need a stream of the page that starts it.
            main.open_events()
            session_id = main.ok("create_session", {"title": "stop from the HUD"})["id"]
            main.ok("send_message", {"sessionId": session_id, "text": "look at the screen", "images": [],
                                     "model": None, "onEvent": "__CHANNEL__:1"})
            poll("the model asked", model.held.is_set)
            hud = poll("the HUD window", lambda: window_named("Tolvar Agent HUD"))
            poll("the HUD shown", lambda: window_info(hud)["map_state"] == "IsViewable")

            page = AccessiblePage(program.process.pid)
            poll("the main window's tabs", lambda: self.shown_buttons(page, "Tolvar Agent", "Settings"))
            page.press("Tolvar Agent", "Settings")
            poll("a Test connection button per provider",
                 lambda: len(self.shown_buttons(page, "Tolvar Agent", "Test connection")) == len(providers))
            for index in range(len(providers)):
                page.press("Tolvar Agent", "Test connection", index)
            poll("every Test connection unclickable while its test runs",
                 lambda: [b["enabled"] for b in self.shown_buttons(page, "Tolvar Agent", "Test connection")] == [
                     False] * len(providers))
            # Four of them at the provider at least: as many as the six connections hold besides the two
            # event streams. Were the tests to hold their connections, none would be left for the stop.
            poll("the tests at the provider", lambda: len(model.lists) >= 4)

            stop = poll("the HUD's STOP", lambda: self.shown_buttons(page, "Tolvar Agent HUD", "■ STOP"))[0]
            x, y = stop["x"] + stop["width"] // 2, stop["y"] + stop["height"] // 2
            shown = window_info(hud)
            self.assertTrue(shown["x"] <= x < shown["x"] + shown["width"] and
                            shown["y"] <= y < shown["y"] + shown["height"], (stop, shown))
            self.assertEqual(program.estop_sources(), [])
            run("xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")
            poll("the stop's audit row", program.estop_sources)
            # A connection test left waiting holds its connection for a minute: a stop queued behind one
            # would come after the tests ended.
            tests = poll("the Test connection buttons",
                         lambda: self.shown_buttons(page, "Tolvar Agent", "Test connection"))
            self.assertEqual([b["enabled"] for b in tests], [False] * len(providers),
                             "the stop came only once a connection test ended")
            self.assertEqual(program.estop_sources(), ["button"])
            poll("every test at the provider", lambda: len(model.lists) == len(providers))

        code, _, errors = program.end()
        self.assertEqual(code, 0, errors)
        self.assertEqual(program.estop_sources(), ["button", "quit"])

    @contextlib.contextmanager
    def flooded(self, program, port):
        """The program's listener flooded: connections churning in thousands (another user's where the test
        may connect as one, as root), and, where the test may trace the program, its thread that accepts
        connections held still, so the kernel's queue fills and no new connection is served at all: a stop
        that took the loopback connection would not get through. Lifted when the block ends."""
        stranger = os.geteuid() == 0
        flood = subprocess.Popen(["/usr/bin/python3" if stranger else sys.executable, "-c", CHURN, str(port), "2000"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                 preexec_fn=as_stranger(nofile=4096) if stranger else None)
        try:
            self.assertEqual(flood.stdout.readline().strip(), "flooding")
            with HeldThread(program.process.pid, "bridge-accept") as held:
                if not held.held:
                    print(f"the listener is flooded but still served: {held.why}", file=sys.stderr)
                yield
        finally:
            flood.stdin.close()
            flood.wait(timeout=WAIT_S)
            flood.stdout.close()

    @staticmethod
    def shown_buttons(page, window, name):
        """page.buttons(), or none when the accessibility bus did not answer this time (a loaded machine)."""
        try:
            return page.buttons(window, name)
        except AssertionError:
            return []

    def click_the_stop(self, program, page, window, name, stops):
        """Clicks the stop button `name` of `window` and waits for its audit row, the `stops`th "estop"."""
        button = poll(f"{window}'s {name}", lambda: self.shown_buttons(page, window, name))[0]
        x, y = button["x"] + button["width"] // 2, button["y"] + button["height"] // 2
        # Away first: xdotool's synchronous move waits for a movement, and an earlier test may have left the
        # pointer on this very spot.
        run("xdotool", "mousemove", "--sync", str(x + 40), str(y + 40))
        run("xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")
        poll("the stop's audit row", lambda: len(program.estop_sources()) == stops)

    def test_the_stop_buttons_of_both_windows_get_through_while_the_listener_is_flooded(self):
        # The windows' stop does not take the loopback connection: with the listener flooded and the program
        # out of descriptors to accept with, the HUD's STOP and the main window's E-STOP are still audited at
        # once, and each button learns that its stop was engaged.
        model = computer_use_model(SilentToListsHandler, hold_at=0)
        program, workspace = self.computer_use_program(model)
        with program.reported():
            main = Page(program.process.stdout.readline().strip())
            Page(program.process.stdout.readline().strip())
            port = int(main.host.split(":")[1])
            configure_computer_use(main, model, workspace)
            # A run with the computer tool shows the HUD; it waits for the model's first answer.
            # The run's events need a stream of the page that starts it.
            main.open_events()
            session_id = main.ok("create_session", {"title": "stop while flooded"})["id"]
            main.ok("send_message", {"sessionId": session_id, "text": "look at the screen", "images": [],
                                     "model": None, "onEvent": "__CHANNEL__:1"})
            poll("the model asked", model.held.is_set)
            hud = poll("the HUD window", lambda: window_named("Tolvar Agent HUD"))
            poll("the HUD shown", lambda: window_info(hud)["map_state"] == "IsViewable")
            page = AccessiblePage(program.process.pid)
            poll("the main window's E-STOP", lambda: self.shown_buttons(page, "Tolvar Agent", "■ E-STOP"))
            poll("the HUD's STOP", lambda: self.shown_buttons(page, "Tolvar Agent HUD", "■ STOP"))

            # Audited while the flood goes on: the stop needs no connection of the listener.
            with self.flooded(program, port):
                self.click_the_stop(program, page, "Tolvar Agent HUD", "■ STOP", 1)
            poll("the main window's button showing the stop",
                 lambda: self.shown_buttons(page, "Tolvar Agent", "■ STOPPED — Resume"))

            main.ok("resume_after_estop")
            poll("the main window's E-STOP again", lambda: self.shown_buttons(page, "Tolvar Agent", "■ E-STOP"))
            with self.flooded(program, port):
                self.click_the_stop(program, page, "Tolvar Agent", "■ E-STOP", 2)
            # The button learnt that its stop was engaged: it offers the resume.
            poll("the main window's button showing the stop",
                 lambda: self.shown_buttons(page, "Tolvar Agent", "■ STOPPED — Resume"))

        code, _, errors = program.end()
        self.assertEqual(code, 0, errors)
        self.assertEqual(program.audit(), [("estop", "button"), ("estop_resume", None), ("estop", "button"),
                                           ("estop", "quit")])

    def test_a_long_chat_opens_at_once_and_the_main_windows_stop_answers_meanwhile(self):
        # A chat of 20,000 stored messages: the window shows its end without drawing the rest (a page that drew
        # them all held its stop's click for seconds), and its E-STOP pressed half a second after the chat was
        # chosen is audited and shown by the window. The press is a double click, as a hurried user's is: the
        # window takes its first press as the stop, and neither of its clicks reaches the page as a resume.
        program = self.program("--print-address")
        with program.reported():
            main = Page(program.process.stdout.readline().strip())
            title = "A long afternoon of work"
            session_id = main.ok("create_session", {"title": title})["id"]
            program.store_messages(session_id, (
                {"id": f"long-{k}", "role": role, "parts": [{"type": "text", "text": text}]}
                for k in range(20000)
                for role, text in [("user" if k % 2 == 0 else "assistant",
                                    f"### step {k}\n\nStep {k}: "
                                    + "the file says what it does, line by line. " * 40)]))

            page = AccessiblePage(program.process.pid)
            window = poll("the main window", lambda: window_named("Tolvar Agent"))
            shown = poll("the main window mapped",
                         lambda: (i := window_info(window))["map_state"] == "IsViewable" and i)
            poll("the chat in the list", lambda: self.shown_buttons(page, "Tolvar Agent", title))
            estop = poll("the main window's E-STOP", lambda: self.shown_buttons(page, "Tolvar Agent", "■ E-STOP"))[0]
            x, y = estop["x"] + estop["width"] // 2, estop["y"] + estop["height"] // 2
            run("xdotool", "mousemove", "--sync", str(x + 40), str(y + 40))
            page.press("Tolvar Agent", title)
            time.sleep(0.5)
            run("xdotool", "mousemove", "--sync", str(x), str(y), "click", "--repeat", "2", "--delay", "120", "1")
            poll("the stop's audit row", program.estop_sources)
            # Each message holds one heading: the window holds those of the messages it drew.
            drawn = poll("the chat's end drawn",
                         lambda: (n := page.count("Tolvar Agent", "heading", "step ")) > 0 and n)
            self.assertLess(drawn, 500, "the window drew that many of the chat's messages")
            poll("the main window's button showing the stop",
                 lambda: self.shown_buttons(page, "Tolvar Agent", "■ STOPPED — Resume"))
            poll("Send disabled while stopped",
                 lambda: [b["enabled"] for b in self.shown_buttons(page, "Tolvar Agent", "Send")] == [False])
            shot = os.path.join(SCREENSHOTS, "long-chat-stopped.png")
            crop = f"{shown['width']}x{shown['height']}+{shown['x']}+{shown['y']}"
            run("import", "-window", "root", "-crop", crop, "+repage", shot)
            self.read_back(page, crop)

        code, _, errors = program.end()
        self.assertEqual(code, 0, errors)
        self.assertEqual(program.audit(), [("estop", "button"), ("estop", "quit")])

    def test_a_chat_of_screenshots_draws_thumbnails_and_opens_a_picture_at_its_full_size(self):
        # A chat whose messages hold real screenshots (PNGs of 1024 × 640), then one whose data is a PNG that
        # says it is a JPEG and one whose data is no picture: the window draws the screenshots as thumbnails
        # decoded at the size they are shown, the two others as placeholders that say why; a thumbnail
        # pressed opens its picture at its full size, over which the E-STOP stays usable.
        program = self.program("--print-address")
        with program.reported():
            main = Page(program.process.stdout.readline().strip())
            title = "Screenshots of a computer-use run"
            session_id = main.ok("create_session", {"title": title})["id"]
            picture = base64.b64encode(screenshot_png(1024, 640)).decode()
            parts = [[{"type": "text", "text": f"Screenshot {k}"},
                      {"type": "image", "mime": "image/png", "data_b64": picture, "width": 1024, "height": 640}]
                     for k in range(12)]
            parts.append([{"type": "text", "text": "Said to be a JPEG"},
                          {"type": "image", "mime": "image/jpeg", "data_b64": picture}])
            parts.append([{"type": "text", "text": "No picture"},
                          {"type": "image", "mime": "image/png", "data_b64": base64.b64encode(b"<html>").decode()}])
            program.store_messages(session_id, ({"id": f"shot-{k}", "role": "user", "parts": held}
                                                for k, held in enumerate(parts)))

            page = AccessiblePage(program.process.pid)
            window = poll("the main window", lambda: window_named("Tolvar Agent"))
            shown = poll("the main window mapped",
                         lambda: (i := window_info(window))["map_state"] == "IsViewable" and i)
            crop = f"{shown['width']}x{shown['height']}+{shown['x']}+{shown['y']}"
            poll("the chat in the list", lambda: self.shown_buttons(page, "Tolvar Agent", title))
            page.press("Tolvar Agent", title)
            placeholders = poll("the placeholders", lambda: (
                found := page.extents("Tolvar Agent", "image", "attached: Picture not shown")) and len(found) == 2
                and found)
            self.assertEqual([p["name"] for p in placeholders], [
                "attached: Picture not shown: its data is image/png, not image/jpeg",
                "attached: Picture not shown: its data is not a picture"])
            # A drawn thumbnail is a button named by its picture (WebKit shows the picture inside it as the
            # button's content, not as an image of its own).
            thumbnails = poll("the thumbnails drawn", lambda: self.shown_buttons(page, "Tolvar Agent", "attached"))
            # The box of a 1024 × 640 picture at the height of a thumbnail (154 × 96), its border and the
            # button's edge around it.
            self.assertTrue(all(abs(d["width"] - 158) <= 2 and abs(d["height"] - 100) <= 2 for d in thumbnails),
                            thumbnails)
            run("import", "-window", "root", "-crop", crop, "+repage",
                os.path.join(SCREENSHOTS, "pictures-thumbnails.png"))

            page.press("Tolvar Agent", "attached", len(thumbnails) - 1)
            full = poll("the picture at its full size",
                        lambda: page.extents("Tolvar Agent", "image", "attached, full size"))[0]
            self.assertGreater(full["width"], 400)
            self.assertAlmostEqual(full["width"] / full["height"], 1024 / 640, delta=0.05)
            run("import", "-window", "root", "-crop", crop, "+repage",
                os.path.join(SCREENSHOTS, "pictures-full-size.png"))
            estop = self.shown_buttons(page, "Tolvar Agent", "■ E-STOP")[0]
            run("xdotool", "mousemove", "--sync", str(estop["x"] + estop["width"] // 2),
                str(estop["y"] + estop["height"] // 2), "click", "1")
            poll("the stop's audit row", program.estop_sources)
            page.press("Tolvar Agent", "Close")
            poll("the picture closed",
                 lambda: not page.extents("Tolvar Agent", "image", "attached, full size"))

        code, _, errors = program.end()
        self.assertEqual(code, 0, errors)
        self.assertEqual(program.estop_sources(), ["button", "quit"])

    def read_back(self, page, crop):
        """At the end of the long chat, a wheel notch, ArrowUp, PageUp, Shift+Space and a click on the scroll
        bar's track each move the view up (WebKit animates each move), and the view stays where they left it:
        the last message's heading is lower on the screen or no longer drawn, and the headings in view do
        not move again. (GTK's scroll bar moves the view to where its track is clicked; its overlay bar takes
        no room beside the list, and the view moves after the press is let go: the track is clicked five
        times; bench_desktop_stop clicks it twenty.) At the end, the ways down have nowhere to go: the buttons of the top bar and of the composer
        stay where they were (a page around the list that scrolled would move them)."""
        window = "Tolvar Agent"
        box = poll("the message list", lambda: page.extents(window, "log", "Messages"))[0]

        def last_heading():
            found = page.extents(window, "heading", "step 19999")
            return found[0]["y"] if found else None

        def in_view():
            return [(h["name"], h["y"]) for h in page.extents(window, "heading", "step ")
                    if box["y"] <= h["y"] < box["y"] + box["height"]]

        def back_to_end():
            if page.buttons(window, "↓ Newest"):
                page.press(window, "↓ Newest")
            settled = []
            poll("the chat's end in view", lambda: (settled.append(last_heading()), len(settled) > 2
                                                    and settled[-1] is not None and settled[-1] == settled[-2]
                                                    and settled[-1] == settled[-3])[-1])
            return settled[-1]

        def drive(steps):  # the user's input, then a second for the browser's animation of it
            for step in steps:
                run("xdotool", *map(str, step))
            time.sleep(1.0)

        def screenshot(name):
            run("import", "-window", "root", "-crop", crop, "+repage",
                os.path.join(SCREENSHOTS, f"long-chat-{name}.png"))

        middle = (box["x"] + box["width"] // 2, box["y"] + box["height"] // 2)
        beside = (box["x"] + 4, box["y"] + box["height"] // 2)
        track = (box["x"] + box["width"] - 6, box["y"] + 40)
        moves = [
            ("wheel", [("mousemove", *middle), ("click", "4")]),
            ("arrow-up", [("mousemove", *beside), ("click", "1"), ("key", "Up")]),
            ("page-up", [("mousemove", *beside), ("click", "1"), ("key", "Prior")]),
            ("shift-space", [("mousemove", *beside), ("click", "1"), ("key", "shift+space")]),
            # As a user does: the pointer comes to rest on the bar (GTK's overlay bar widens under it), then
            # presses.
            *[(f"track-{n}", [("mousemove", "--sync", *track), ("sleep", "0.5"), ("click", "1")]) for n in range(5)],
        ]
        for name, steps in moves:
            with self.subTest(move=name):
                at_end = back_to_end()
                drive(steps)
                left, seen = last_heading(), in_view()
                time.sleep(1.0)
                later = in_view()
                screenshot(f"read-back-{name}")
                self.assertTrue(left is None or left - at_end > 20, "the view did not leave the chat's end")
                self.assertTrue(seen)
                self.assertEqual(later, seen, "the view moved again after the move")
                self.assertTrue(page.buttons(window, "↓ Newest"), "no way back to the newest messages")

        def around():
            return {name: [(b["x"], b["y"]) for b in page.buttons(window, name)]
                    for name in ("■ STOPPED — Resume", "Send")}

        downs = [
            ("wheel-down", [("mousemove", *middle), ("click", "5")]),
            ("three-notches-down", [("mousemove", *middle), ("click", "--repeat", "3", "--delay", "40", "5")]),
            ("end", [("mousemove", *beside), ("click", "1"), ("key", "End")]),
            ("page-down", [("mousemove", *beside), ("click", "1"), ("key", "Next")]),
            ("space", [("mousemove", *beside), ("click", "1"), ("key", "space")]),
        ]
        # Each leaves the view at the end, where the next one starts.
        back_to_end()
        for name, steps in downs:
            with self.subTest(move=name):
                before = around()
                drive(steps)
                after = around()
                screenshot(f"at-end-{name}")
                self.assertTrue(all(before.values()), before)
                self.assertEqual(after, before, "the page around the list moved")

    def test_the_tray_menu_stops_resumes_shows_and_quits_also_after_the_main_window_is_closed(self):
        self.window_manager()
        host = TrayHost()
        self.addCleanup(host.end)
        self.assertEqual(host.next_line(), "watching")
        program = self.program(bus=host.address)
        with program.reported():
            item = host.next_line()
            self.assertRegex(item, r"^item \S+ /\S+ /\S+ ")
            labels = item.split(" ", 4)[4].split("|")
            self.assertEqual(labels, ["Show Tolvar Agent", "Emergency stop", "Resume after emergency stop", "",
                                      "Quit"])

            self.assertEqual(host.click("Emergency stop"), "clicked Emergency stop")
            poll("the emergency stop from the tray", lambda: program.audit() == [("estop", "tray")])
            self.assertEqual(host.click("Resume after emergency stop"), "clicked Resume after emergency stop")
            poll("the resume from the tray", lambda: program.audit() == [("estop", "tray"), ("estop_resume", None)])

            # With a tray the program outlives its main window, which Show brings back, every time, as the
            # same window with its page; the tray can still end the program.
            poll("the main window managed", lambda: "Tolvar Agent" in run("wmctrl", "-l").stdout)
            main = window_named("Tolvar Agent")
            for _ in range(2):
                run("wmctrl", "-F", "-c", "Tolvar Agent")
                poll("the main window hidden", lambda: window_info(main)["map_state"] == "IsUnMapped")
                self.assertIsNone(program.process.poll())
                self.assertEqual(host.click("Show Tolvar Agent"), "clicked Show Tolvar Agent")
                poll("the main window shown again", lambda: window_info(main)["map_state"] == "IsViewable")
                self.assertEqual(window_named("Tolvar Agent"), main)
            self.assertEqual(program.estop_sources(), ["tray"])
            self.assertEqual(host.click("Quit"), "clicked Quit")
            out, errors = program.process.communicate(timeout=WAIT_S)
        self.assertEqual(program.process.returncode, 0, errors)
        self.assertEqual(out, "")
        self.assertEqual(program.audit(), [("estop", "tray"), ("estop_resume", None), ("estop", "quit")])


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    SCREENSHOTS = sys.argv.pop(1)
    os.makedirs(SCREENSHOTS, exist_ok=True)
    # Where the test hangs, should it ever, before CTest's time-out kills it without a word.
    faulthandler.dump_traceback_later(570, exit=True)
    unittest.main()
