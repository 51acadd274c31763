#!/usr/bin/python3
"""A GTK 3 window that records the characters its key presses type, as GTK programs read them (GDK
answers _NET_WM_PING itself, in turn with the other events).

  gtk_recorder.py SECONDS [--entry]

Maps the window, gives it the input focus, prints {"ready": XID}; reads the number of characters to wait
for from a line of stdin (which may come while it records) and prints {"text": "…"} once that many
arrived, or when SECONDS have passed. A line "?" before it prints {"text": "…"} of what arrived so far,
and the recording goes on. With --entry the window holds a text entry, which takes the keys through
GTK's input method as a user's entry does, and the text is the entry's.
"""

import json
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GdkX11, GLib, Gtk  # noqa: E402,F401  (GdkX11 gives get_xid)

typed = []
wanted = [None]
ENTRY = "--entry" in sys.argv[2:]


def text():
    return entry.get_text() if ENTRY else "".join(typed)


def finish(*_):
    print(json.dumps({"text": text()}), flush=True)
    Gtk.main_quit()
    return False


def check(*_):
    arrived = entry.get_text_length() if ENTRY else len(typed)
    if wanted[0] is not None and arrived >= wanted[0]:
        finish()


def on_key(_, event):
    character = Gdk.keyval_to_unicode(event.keyval)
    if character:
        typed.append(chr(character))
        check()
    return True


def on_stdin(channel, _):
    line = channel.readline()
    if line.strip() == "?":
        print(json.dumps({"text": text()}), flush=True)
        return True
    wanted[0] = int(line) if line.strip() else 0
    check()
    return False


def on_mapped(window, _):
    gdk_window = window.get_window()
    gdk_window.focus(Gdk.CURRENT_TIME)
    if ENTRY:
        entry.grab_focus()
    print(json.dumps({"ready": gdk_window.get_xid()}), flush=True)
    return False


window = Gtk.Window(title="gtk recorder")
window.set_default_size(300, 200)
if ENTRY:
    entry = Gtk.Entry()
    entry.set_max_length(0)
    entry.connect("changed", check)
    window.add(entry)
else:
    window.connect("key-press-event", on_key)
window.connect("map-event", on_mapped)
window.show_all()
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_stdin)
GLib.timeout_add_seconds(int(sys.argv[1]), finish)
Gtk.main()
