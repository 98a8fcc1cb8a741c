#!/usr/bin/python3
"""A stand-in for logind, for the tests of the keyboard-device talk key.

  fake_logind.py <ready file> <state file> [--no-display]

Owns org.freedesktop.login1 on the system bus (DBUS_SYSTEM_BUS_ADDRESS; the test world makes it
the world's private bus) and serves:
  /org/freedesktop/login1            Manager.GetUser(u) -> /org/freedesktop/login1/user/_<uid>
  /org/freedesktop/login1/user/_<uid> User property Display = ("c1", /org/freedesktop/login1/session/c1)
                                     (with --no-display: ("", "/"), as logind answers without one)
  /org/freedesktop/login1/session/c1 Session properties Active and LockedHint
The session's properties are read from <state file> at every Get, one "Name=true|false" per line,
so a test locks and unlocks the session by rewriting that file; a property missing from it is
answered with an error. A line "DelayMs=<n>" makes each Get of a session property answer n ms
late (a logind on a busy machine). Every Get of a session property is appended to
<state file>.reads before it is answered.
Writes "ready" to <ready file> once it owns the name and runs until killed.
"""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.login1"
MANAGER = "org.freedesktop.login1.Manager"
USER = "org.freedesktop.login1.User"
SESSION = "org.freedesktop.login1.Session"
SESSION_PATH = "/org/freedesktop/login1/session/c1"


class NoSuchUser(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.login1.NoSuchUser"


class UnknownProperty(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.UnknownProperty"


class Manager(dbus.service.Object):
    def __init__(self, bus, users):
        super().__init__(bus, "/org/freedesktop/login1")
        self.bus, self.users = bus, users

    @dbus.service.method(MANAGER, in_signature="u", out_signature="o")
    def GetUser(self, uid):
        path = "/org/freedesktop/login1/user/_%d" % int(uid)
        if path not in self.users:
            self.users[path] = User(self.bus, path, self.users["display"])
        return dbus.ObjectPath(path)


class User(dbus.service.Object):
    def __init__(self, bus, path, display):
        super().__init__(bus, path)
        self.display = display

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        if interface != USER or prop != "Display":
            raise UnknownProperty("no property " + prop)
        sid, path = ("c1", SESSION_PATH) if self.display else ("", "/")
        return dbus.Struct((dbus.String(sid), dbus.ObjectPath(path)), signature="so", variant_level=1)


class Session(dbus.service.Object):
    def __init__(self, bus, state):
        super().__init__(bus, SESSION_PATH)
        self.state = state

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v",
                         async_callbacks=("ok", "err"))
    def Get(self, interface, prop, ok, err):
        with open(self.state + ".reads", "a") as f:
            f.write(prop + "\n")
        values = {}
        delay_ms = 0
        try:
            with open(self.state) as f:
                for line in f:
                    key, _, value = line.strip().partition("=")
                    if key == "DelayMs":
                        delay_ms = int(value)
                    else:
                        values[key] = value == "true"
        except OSError:
            pass
        if interface != SESSION or prop not in values:
            answer = lambda: err(UnknownProperty("no property " + prop))
        else:
            answer = lambda: ok(dbus.Boolean(values[prop], variant_level=1))
        if not delay_ms:
            answer()
            return
        # Later, without holding up the reads that arrive meanwhile.
        GLib.timeout_add(delay_ms, lambda: answer() and False)


def main():
    ready, state = sys.argv[1], sys.argv[2]
    display = "--no-display" not in sys.argv[3:]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    users = {"display": display}
    manager = Manager(bus, users)
    session = Session(bus, state)
    owned = dbus.service.BusName(NAME, bus, do_not_queue=True)
    with open(ready, "w") as f:
        f.write("ready\n")
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
