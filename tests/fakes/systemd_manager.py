#!/usr/bin/python3
"""A stand-in for the user's systemd manager, for the tests of the launch scope step.

  systemd_manager.py <ready file> <record file> <mode> [<cgroup file>]

Owns org.freedesktop.systemd1 on the session bus and serves StartTransientUnit of
org.freedesktop.systemd1.Manager on /org/freedesktop/systemd1. Every call is appended to <record
file> as one JSON line: the message's signature, the sender's process id (as the bus reports it)
and the arguments with the D-Bus type of every value, so a test can check what went over the wire.

Modes:
  accept   answer with a job path and move nobody (as a real manager would when the process is
           not ours to move)
  move     like accept, and first write "0::/user.slice/user-1000.slice/user@1000.service/
           app.slice/<unit>" into <cgroup file>, as the kernel's file would read after the move
  refuse   answer with the error org.freedesktop.systemd1.UnitExists
  silent   never answer
Writes "ready" to <ready file> once it owns the name and runs until killed.
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "org.freedesktop.systemd1.Manager"
PATH = "/org/freedesktop/systemd1"


class UnitExists(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.systemd1.UnitExists"


def typed(v):
    """A value as [type signature, content], a variant as ["v", [type, content]], containers nested."""
    if isinstance(v, dbus.Struct):
        members = [typed(m) for m in v]
        inner = ["(" + "".join(m[0] for m in members) + ")", members]
    elif isinstance(v, dbus.Array):
        inner = ["a" + v.signature, [typed(e) for e in v]]
    elif isinstance(v, (dbus.String, dbus.ObjectPath)):
        inner = ["s" if isinstance(v, dbus.String) else "o", str(v)]
    elif isinstance(v, dbus.Boolean):
        inner = ["b", bool(v)]
    else:
        codes = {dbus.UInt32: "u", dbus.Int32: "i", dbus.UInt64: "t", dbus.Int64: "x", dbus.Byte: "y"}
        inner = [next((c for t, c in codes.items() if isinstance(v, t)), "?"), int(v)]
    return ["v", inner] if getattr(v, "variant_level", 0) else inner


class Manager(dbus.service.Object):
    def __init__(self, bus, record, mode, cgroup):
        super().__init__(bus, PATH)
        self.bus, self.record, self.mode, self.cgroup = bus, record, mode, cgroup
        self.held = []  # replies of the silent mode, kept so they are never sent

    @dbus.service.method(IFACE, in_signature="ssa(sv)a(sa(sv))", out_signature="o",
                         async_callbacks=("ok", "err"), sender_keyword="sender", message_keyword="msg")
    def StartTransientUnit(self, name, mode, props, aux, ok, err, sender=None, msg=None):
        daemon = self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        pid = int(daemon.GetConnectionUnixProcessID(sender, dbus_interface="org.freedesktop.DBus"))
        entry = {"signature": msg.get_signature(), "sender_pid": pid,
                 "args": [typed(name), typed(mode), typed(props), typed(aux)]}
        with open(self.record, "a") as f:
            f.write(json.dumps(entry) + "\n")
        if self.mode == "silent":
            self.held.append((ok, err))
            return
        if self.mode == "refuse":
            err(UnitExists("Unit " + str(name) + " already exists."))
            return
        if self.mode == "move":
            with open(self.cgroup, "w") as f:
                f.write("0::/user.slice/user-1000.slice/user@1000.service/app.slice/" + str(name) + "\n")
        ok(dbus.ObjectPath("/org/freedesktop/systemd1/job/42"))


def main():
    ready, record, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    cgroup = sys.argv[4] if len(sys.argv) > 4 else None
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    manager = Manager(bus, record, mode, cgroup)
    owned = dbus.service.BusName("org.freedesktop.systemd1", bus, do_not_queue=True)
    with open(ready, "w") as f:
        f.write("ready\n")
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
