#!/usr/bin/python3
"""A StatusNotifierWatcher on the session bus, and a dbusmenu client for the tray test.

  sni_watcher.py watch <state-file> [<refusals>]
      Owns org.kde.StatusNotifierWatcher, reports a registered host, and appends one line
      "<bus name> <object path>" to <state-file> per RegisterStatusNotifierItem. Writes
      "ready" to <state-file>.ready once it owns the name. Runs until killed.
      The first <refusals> (default 0) RegisterStatusNotifierItem calls for each item (bus
      name and object path) are answered with an error instead, as a host that is still
      starting up answers, and each is appended to <state-file>.refused as a line
      "<seconds on the monotonic clock> <bus name> <object path>".

  sni_watcher.py menu <bus name> <object path>
      Prints the item's properties and its menu (over com.canonical.dbusmenu) as one JSON object.

  sni_watcher.py click <bus name> <object path> <label>
      Sends a "clicked" event to the menu entry with that label (searched depth first).
"""
import json
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"


class Watcher(dbus.service.Object):
    def __init__(self, bus, state, refusals):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.state = state
        self.refusals = refusals
        self.refused = {}
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # Items pass their object path (or a bus name); the sender is the item's bus name.
        path = service if service.startswith("/") else "/StatusNotifierItem"
        name = sender if service.startswith("/") else service
        if self.refused.get(name + path, 0) < self.refusals:
            self.refused[name + path] = self.refused.get(name + path, 0) + 1
            with open(self.state + ".refused", "a") as f:
                f.write(f"{time.monotonic():.3f} {name} {path}\n")
            raise dbus.exceptions.DBusException("the host is not ready yet",
                                                name="org.freedesktop.DBus.Error.Failed")
        self.items.append(name + path)
        with open(self.state, "a") as f:
            f.write(f"{name} {path}\n")
        self.StatusNotifierItemRegistered(name + path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


def watch(state, refusals):
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus, state, refusals)
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    with open(state + ".ready", "w") as f:
        f.write("ready\n")
    GLib.MainLoop().run()
    del name, watcher


def plain(v):
    if isinstance(v, (dbus.Boolean,)):
        return bool(v)
    if isinstance(v, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64, dbus.Byte)):
        return int(v)
    if isinstance(v, dbus.Double):
        return float(v)
    if isinstance(v, (dbus.String, dbus.ObjectPath)):
        return str(v)
    if isinstance(v, (dbus.Array, list)):
        return [plain(x) for x in v]
    if isinstance(v, (dbus.Struct, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, (dbus.Dictionary, dict)):
        return {str(k): plain(x) for k, x in v.items()}
    return v


def layout_node(node):
    ident, props, children = node
    out = {"id": int(ident)}
    for key in ("label", "type", "enabled", "visible", "toggle-type", "toggle-state", "children-display"):
        if key in props:
            out[key] = plain(props[key])
    out["children"] = [layout_node(c) for c in children]
    return out


def menu_of(bus, name, path):
    item = bus.get_object(name, path)
    props = plain(item.GetAll(ITEM, dbus_interface=PROPS))
    menu_path = props.get("Menu", "/")
    menu = bus.get_object(name, menu_path)
    revision, root = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
    return props, menu, layout_node(root)


def find(node, label):
    if node.get("label") == label:
        return node
    for c in node["children"]:
        hit = find(c, label)
        if hit:
            return hit
    return None


def main():
    mode = sys.argv[1]
    if mode == "watch":
        watch(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 0)
        return
    bus = dbus.SessionBus()
    props, menu, root = menu_of(bus, sys.argv[2], sys.argv[3])
    if mode == "menu":
        print(json.dumps({"item": {k: props.get(k) for k in ("Id", "Title", "Status", "IconName", "IconThemePath", "Category")},
                          "menu": root}))
        return
    if mode == "click":
        node = find(root, sys.argv[4])
        if not node:
            print("no such label", file=sys.stderr)
            sys.exit(2)
        menu.Event(dbus.Int32(node["id"]), "clicked", dbus.String("", variant_level=1), dbus.UInt32(int(time.time())),
                   dbus_interface=MENU)
        print("clicked")
        return
    sys.exit(2)


if __name__ == "__main__":
    main()
