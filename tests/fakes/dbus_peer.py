#!/usr/bin/python3
"""A small D-Bus service for the tests of our D-Bus layer.

  dbus_peer.py <bus name> <ready file>

Owns <bus name> on the session bus (DBUS_SESSION_BUS_ADDRESS) and serves the object /org/vellamor/Peer
with the interface org.vellamor.Peer (methods below) and org.freedesktop.DBus.Properties, and
/org/vellamor/Odd whose Introspect answers with a number. Writes "ready" to <ready file> once it
owns the name and runs until killed. Ping and Sleep append their name to <ready file>.calls as
they arrive; PingNoted appends "Replied" once its reply is on its way.
"""
import os
import select
import socket
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "org.vellamor.Peer"
PATH = "/org/vellamor/Peer"


class Refused(dbus.DBusException):
    _dbus_error_name = "org.vellamor.Peer.Error.Refused"


class UnknownProperty(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.UnknownProperty"


class Peer(dbus.service.Object):
    def __init__(self, bus, ready):
        super().__init__(bus, PATH)
        self.bus = bus
        self.ready = ready
        self.kept = None  # our end of the last socketpair

    def note(self, name):
        with open(self.ready + ".calls", "a") as f:
            f.write(name + "\n")

    @dbus.service.method(IFACE, in_signature="", out_signature="s")
    def Ping(self):
        self.note("Ping")
        return "pong"

    # Answers at once and appends "Replied" to <ready file>.calls once the bus has passed the reply
    # on: our messages reach the bus in order, so when it has answered a call sent after the reply,
    # it has routed the reply to the caller's socket.
    @dbus.service.method(IFACE, in_signature="", out_signature="s", async_callbacks=("ok", "err"))
    def PingNoted(self, ok, err):
        ok("pong")
        self.bus.flush()
        self.bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetId", "", ())
        self.note("Replied")

    @dbus.service.method(IFACE, in_signature="", out_signature="")
    def Fail(self):
        raise Refused("no thanks")

    # Answers after `ms` milliseconds, serving other calls meanwhile.
    @dbus.service.method(IFACE, in_signature="u", out_signature="s", async_callbacks=("ok", "err"))
    def Sleep(self, ms, ok, err):
        self.note("Sleep")
        GLib.timeout_add(int(ms), lambda: (ok("awake"), False)[1])

    @dbus.service.method(IFACE, in_signature="", out_signature="u")
    def WrongType(self):
        return dbus.UInt32(7)

    @dbus.service.method(IFACE, in_signature="a(sa{sv})", out_signature="a(sa{sv})")
    def EchoShortcuts(self, v):
        return v

    @dbus.service.method(IFACE, in_signature="sav", out_signature="sav")
    def EchoAction(self, name, params):
        return name, params

    @dbus.service.method(IFACE, in_signature="ssa(sv)a(sa(sv))", out_signature="ssa(sv)a(sa(sv))")
    def EchoUnit(self, name, mode, props, aux):
        return name, mode, props, aux

    @dbus.service.method(IFACE, in_signature="soutbxia{sv}", out_signature="soutbxia{sv}")
    def EchoBasics(self, s, o, u, t, b, x, i, d):
        return s, o, u, t, b, x, i, d

    # The signal goes out before the method's reply.
    @dbus.service.method(IFACE, in_signature="s", out_signature="s")
    def Emit(self, text):
        self.Note(text)
        return "emitted"

    # A second connection (not the owner of our name) sends the same signal, both broadcast and
    # addressed to `dest` directly.
    @dbus.service.method(IFACE, in_signature="ss", out_signature="")
    def EmitFromImpostor(self, text, dest):
        other = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
        for target in (None, dest):
            msg = dbus.lowlevel.SignalMessage(PATH, IFACE, "Note")
            if target:
                msg.set_destination(target)
            msg.append(text, signature="s")
            other.send_message(msg)
        other.flush()
        other.close()

    @dbus.service.signal(IFACE, signature="s")
    def Note(self, text):
        pass

    # One end of a new socketpair; we keep the other.
    @dbus.service.method(IFACE, in_signature="", out_signature="h")
    def Socket(self):
        if self.kept:
            self.kept.close()
        self.kept, theirs = socket.socketpair()
        fd = dbus.types.UnixFd(theirs)  # a duplicate
        theirs.close()
        return fd

    # What arrives on our end within `ms`: the bytes, "<eof>" or "<timeout>".
    @dbus.service.method(IFACE, in_signature="u", out_signature="s")
    def ReadKept(self, ms):
        r, _, _ = select.select([self.kept], [], [], ms / 1000.0)
        if not r:
            return "<timeout>"
        data = self.kept.recv(100)
        return data.decode() if data else "<eof>"

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        props = {"Version": dbus.UInt32(3, variant_level=1), "Name": dbus.String("peer", variant_level=1)}
        if interface != IFACE or prop not in props:
            raise UnknownProperty("no property " + prop)
        return props[prop]


# An object whose Introspect answers with a number instead of XML.
class Odd(dbus.service.Object):
    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, in_signature="", out_signature="u")
    def Introspect(self):
        return dbus.UInt32(1)


def main():
    name, ready = sys.argv[1], sys.argv[2]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    peer = Peer(bus, ready)
    odd = Odd(bus, "/org/vellamor/Odd")
    owned = dbus.service.BusName(name, bus, do_not_queue=True)
    with open(ready, "w") as f:
        f.write("ready\n")
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
