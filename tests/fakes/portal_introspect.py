#!/usr/bin/python3
"""A desktop portal that only answers Introspect, for the route choices.

  portal_introspect.py <offer> <state dir>

Owns org.freedesktop.portal.Desktop on the session bus and answers Introspect of
/org/freedesktop/portal/desktop with XML that lists, by <offer>:
  shortcuts     org.freedesktop.portal.GlobalShortcuts
  eis           org.freedesktop.portal.RemoteDesktop with ConnectToEIS
  old-remote    org.freedesktop.portal.RemoteDesktop without ConnectToEIS
  nothing       neither (other portal interfaces only)
  all           GlobalShortcuts, and RemoteDesktop with ConnectToEIS
  slow          like all, but every answer comes 3 s late
Every Introspect appends a line "introspect" to <state dir>/calls as it arrives. Writes
<state dir>/ready once it owns the name; runs until killed.
"""
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

HEAD = '<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"\n' \
       ' "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">\n<node>\n'
SETTINGS = ' <interface name="org.freedesktop.portal.Settings">\n' \
           '  <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/>' \
           '<arg type="v" direction="out"/></method>\n </interface>\n'
SHORTCUTS = ' <interface name="org.freedesktop.portal.GlobalShortcuts">\n' \
            '  <method name="CreateSession"><arg type="a{sv}" direction="in"/>' \
            '<arg type="o" direction="out"/></method>\n </interface>\n'
REMOTE = ' <interface name="org.freedesktop.portal.RemoteDesktop">\n' \
         '  <method name="CreateSession"><arg type="a{sv}" direction="in"/>' \
         '<arg type="o" direction="out"/></method>\nEIS </interface>\n'
EIS = '  <method name="ConnectToEIS"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>' \
      '<arg type="h" direction="out"/></method>\n'

OFFERS = {
    "shortcuts": SETTINGS + SHORTCUTS,
    "eis": SETTINGS + REMOTE.replace("EIS", EIS),
    "old-remote": SETTINGS + REMOTE.replace("EIS", ""),
    "nothing": SETTINGS,
    "all": SETTINGS + SHORTCUTS + REMOTE.replace("EIS", EIS),
    "slow": SETTINGS + SHORTCUTS + REMOTE.replace("EIS", EIS),
}


class Portal(dbus.service.Object):
    def __init__(self, bus, offer, state):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.offer = offer
        self.state = state

    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, in_signature="", out_signature="s",
                         async_callbacks=("ok", "err"))
    def Introspect(self, ok, err):
        with open(os.path.join(self.state, "calls"), "a") as f:
            f.write("introspect\n")
        xml = HEAD + OFFERS[self.offer] + "</node>\n"
        if self.offer == "slow":
            GLib.timeout_add(3000, lambda: (ok(xml), False)[1])
        else:
            ok(xml)


def main():
    offer, state = sys.argv[1], sys.argv[2]
    if offer not in OFFERS:
        sys.exit("unknown offer " + offer)
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus, offer, state)
    owned = dbus.service.BusName("org.freedesktop.portal.Desktop", bus, do_not_queue=True)
    with open(os.path.join(state, "ready"), "w") as f:
        f.write("ready\n")
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
