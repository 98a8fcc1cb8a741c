#!/usr/bin/python3
"""A fake GNOME Settings application that records the actions it is asked to activate.

  fake_gnome_settings.py <state dir>

Owns org.gnome.Settings on the session bus and serves /org/gnome/Settings with org.gtk.Actions
Activate(s action, av parameter, a{sv} platform data). Each call appends one JSON line to
<state dir>/activations: {"action", "signature", "parameter"}, where "signature" is the type of the
parameter's one variant ("" when there is none). Writes <state dir>/ready once it owns the name;
runs until killed.
"""
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


def plain(v):
    if isinstance(v, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, (dbus.Dictionary, dict)):
        return {str(k): plain(x) for k, x in v.items()}
    return str(v)


def signature_of(v):
    if isinstance(v, dbus.Struct):
        return "(" + "".join(signature_of(x) for x in v) + ")"
    if isinstance(v, dbus.Array):
        return "a" + (v.signature or "?")
    if isinstance(v, dbus.String):
        return "s"
    return type(v).__name__


class Actions(dbus.service.Object):
    def __init__(self, bus, state):
        super().__init__(bus, "/org/gnome/Settings")
        self.state = state

    @dbus.service.method("org.gtk.Actions", in_signature="sava{sv}", out_signature="")
    def Activate(self, action, parameter, platform_data):
        line = {"action": str(action), "signature": signature_of(parameter[0]) if parameter else "",
                "parameter": plain(parameter)}
        with open(os.path.join(self.state, "activations"), "a") as f:
            f.write(json.dumps(line) + "\n")


def main():
    state = sys.argv[1]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    actions = Actions(bus, state)
    owned = dbus.service.BusName("org.gnome.Settings", bus, do_not_queue=True)
    with open(os.path.join(state, "ready"), "w") as f:
        f.write("ready\n")
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
