#!/usr/bin/python3
"""A tray host for the desktop tests: the StatusNotifierWatcher of the session bus that it is started on,
with a host registered, as a desktop panel provides one. When an item registers it follows the item's
Menu property to the menu (com.canonical.dbusmenu) and prints one line

    item <bus name> <item path> <menu path> <label>|<label>|...

with the labels of the menu's top level in order (separators as empty labels). Each line read from
standard input, "click <label>", sends the item of that label the event "clicked", as a panel does when
the user picks it, and is answered "clicked <label>" or "error <text>".

Built on Debian's GObject bindings (python3-gi): run it with /usr/bin/python3.
"""

import sys
import threading

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
TIMEOUT_MS = 30000

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def say(line):
    print(line, flush=True)


class Host:
    def __init__(self, bus):
        self.bus = bus
        self.items = []  # "<bus name><path>", as the protocol lists them
        self.menu = None  # (bus name, menu path) of the last item registered

    # The watcher's methods and properties.
    def on_call(self, connection, sender, path, interface, method, args, invocation):
        if method == "RegisterStatusNotifierItem":
            service = args.unpack()[0]
            # An item names either its bus name (with the default path) or its object path on the sender.
            name, item_path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            self.items.append(name + item_path)
            invocation.return_value(None)
            connection.emit_signal(None, WATCHER_PATH, WATCHER, "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (name + item_path,)))
            GLib.idle_add(self.follow, name, item_path)
        elif method == "RegisterStatusNotifierHost":
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def on_get(self, connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", self.items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def follow(self, name, item_path):
        try:
            reply = self.bus.call_sync(name, item_path, "org.freedesktop.DBus.Properties", "Get",
                                       GLib.Variant("(ss)", (ITEM, "Menu")), GLib.VariantType("(v)"),
                                       Gio.DBusCallFlags.NONE, TIMEOUT_MS, None)
            menu_path = reply.unpack()[0]
            self.menu = (name, menu_path)
            labels = [label for _, label in self.top_level()]
            say(f"item {name} {item_path} {menu_path} {'|'.join(labels)}")
        except GLib.Error as error:
            say(f"error {error.message}")
        return GLib.SOURCE_REMOVE

    def top_level(self):
        """(id, label) of the menu's top-level entries, in order."""
        name, menu_path = self.menu
        reply = self.bus.call_sync(name, menu_path, MENU, "GetLayout", GLib.Variant("(iias)", (0, 1, [])),
                                   GLib.VariantType("(u(ia{sv}av))"), Gio.DBusCallFlags.NONE, TIMEOUT_MS, None)
        _, (_, _, children) = reply.unpack()
        return [(child_id, properties.get("label", "")) for child_id, properties, _ in children]

    def click(self, label):
        if self.menu is None:
            say("error no item has registered")
            return GLib.SOURCE_REMOVE
        try:
            ids = [child_id for child_id, text in self.top_level() if text == label]
            if not ids:
                say(f"error no entry labelled {label}")
                return GLib.SOURCE_REMOVE
            name, menu_path = self.menu
            event = GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("s", ""), 0))
            # The answer is not awaited: an item that quits on the click may go before it replies.
            self.bus.call(name, menu_path, MENU, "Event", event, None, Gio.DBusCallFlags.NONE, TIMEOUT_MS, None,
                          None)
            self.bus.flush_sync(None)
            say(f"clicked {label}")
        except GLib.Error as error:
            say(f"error {error.message}")
        return GLib.SOURCE_REMOVE


def main():
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    host = Host(bus)
    interface = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
    bus.register_object(WATCHER_PATH, interface, host.on_call, host.on_get, None)

    def owned(*_):
        say("watching")

    def lost(*_):
        say("error the watcher's name is taken")
        loop.quit()

    Gio.bus_own_name_on_connection(bus, WATCHER, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, owned, lost)

    def read_commands():
        for line in sys.stdin:
            command, _, argument = line.rstrip("\n").partition(" ")
            if command == "click":
                GLib.idle_add(host.click, argument)
        GLib.idle_add(loop.quit)

    threading.Thread(target=read_commands, daemon=True).start()
    loop.run()


if __name__ == "__main__":
    main()
