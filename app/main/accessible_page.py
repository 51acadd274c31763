#!/usr/bin/python3
"""The buttons of a program's window as assistive technology sees them (AT-SPI, on the accessibility bus
of the session bus that it is started on), for the desktop tests: the page in a web view is reached the
way a screen reader reaches it, so what a press does goes out from the page itself.

    accessible_page.py <pid> <window title> buttons <name>
        prints one JSON line: a list with each button of that accessible name in the window, in the
        page's order, as {"enabled": bool, "x", "y", "width", "height"} (on the screen); an empty list
        while the program or the window is not on the bus yet
    accessible_page.py <pid> <window title> count <role> <name prefix>
        prints how many nodes of that role (an AT-SPI role's name: link, heading…) whose accessible name
        begins with the prefix the window holds: what the page drew of a list
    accessible_page.py <pid> <window title> extents <role> <name prefix>
        prints one JSON line: a list with each node of that role whose accessible name begins with the
        prefix, in the page's order, as {"name", "x", "y", "width", "height"} (on the screen): where the
        page shows what it drew
    accessible_page.py <pid> <window title> press <name> [<index>]
        presses the button of that name (the first, or the one at that index) through its action, as a
        screen reader does, and prints "pressed <name>"; fails (exit 1) when there is no such button

<pid> picks the program among every other one on the same bus, <window title> the window among its
own. Built on Debian's GObject bindings of AT-SPI (gir1.2-atspi-2.0): run it with /usr/bin/python3.
"""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

# Each D-Bus call waits this long at most: a program under a sanitizer on a loaded machine is slow to
# answer, and the caller polls anyway.
TIMEOUT_MS = 30000


def application_of(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        application = desktop.get_child_at_index(i)
        try:
            if application is not None and application.get_process_id() == pid:
                return application
        except GLib.Error:
            # Another program on the bus, gone while it was asked.
            continue
    return None


def window(pid, title):
    application = application_of(pid)
    if application is not None:
        for j in range(application.get_child_count()):
            frame = application.get_child_at_index(j)
            if frame is not None and frame.get_name() == title:
                return frame
    return None


def nodes(node, role, named):
    """Every node of `role` below `node` whose name `named` accepts, depth first (the page's order)."""
    found = []
    stack = [node]
    while stack:
        current = stack.pop()
        if current.get_role() == role and named(current.get_name()):
            found.append(current)
        children = [current.get_child_at_index(i) for i in range(current.get_child_count())]
        stack.extend(child for child in reversed(children) if child is not None)
    return found


def buttons(node, name):
    """Every button of that name below `node`, in the page's order."""
    return nodes(node, Atspi.Role.PUSH_BUTTON, lambda found: found == name)


def place(node):
    extents = node.get_component_iface().get_extents(Atspi.CoordType.SCREEN)
    return {"x": extents.x, "y": extents.y, "width": extents.width, "height": extents.height}


def describe(button):
    return {"enabled": button.get_state_set().contains(Atspi.StateType.ENABLED), **place(button)}


def main(pid, title, command, name, *rest):
    Atspi.set_timeout(TIMEOUT_MS, TIMEOUT_MS)
    if command == "buttons":
        try:
            frame = window(int(pid), title)
            print(json.dumps([describe(button) for button in buttons(frame, name)] if frame is not None else []))
        except GLib.Error:
            # The page changed while it was read (a node it had is gone): the caller asks again.
            print("[]")
        return 0
    if command == "count":
        role = getattr(Atspi.Role, name.upper())
        prefix = rest[0] if rest else ""
        try:
            frame = window(int(pid), title)
            print(len(nodes(frame, role, lambda found: (found or "").startswith(prefix))) if frame is not None
                  else 0)
        except GLib.Error:
            print(-1)
        return 0
    if command == "extents":
        role = getattr(Atspi.Role, name.upper())
        prefix = rest[0] if rest else ""
        try:
            frame = window(int(pid), title)
            found = nodes(frame, role, lambda found: (found or "").startswith(prefix)) if frame is not None else []
            print(json.dumps([{"name": node.get_name(), **place(node)} for node in found]))
        except GLib.Error:
            print("[]")
        return 0
    if command == "press":
        frame = window(int(pid), title)
        found = buttons(frame, name) if frame is not None else []
        index = int(rest[0]) if rest else 0
        if index >= len(found):
            print(f"no button {name!r} at {index} in {title!r} ({len(found)} found)", file=sys.stderr)
            return 1
        found[index].get_action_iface().do_action(0)
        print(f"pressed {name}")
        return 0
    print(f"unknown command {command!r}", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
