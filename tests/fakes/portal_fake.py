"""What the fake desktop portals share: the portal's names and errors, D-Bus values as JSON, and
the sender's part of the request and session paths (the portal's own rule)."""
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PORTAL = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
REQUEST = "org.freedesktop.portal.Request"


class Refused(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.portal.Error.Failed"


class UnknownProperty(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.UnknownProperty"


def plain(v):
    """A D-Bus value as JSON."""
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, (dbus.Byte, dbus.Int16, dbus.UInt16, dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64)):
        return int(v)
    if isinstance(v, dbus.Double):
        return float(v)
    if isinstance(v, (dbus.Dictionary, dict)):
        return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(x) for x in v]
    return str(v)


def sender_part(sender):
    return sender[1:].replace(".", "_")


def serve(portal_class, control_class):
    """Serves portal_class(bus) under the portal's name and control_class(bus, portal) on the session
    bus until killed; writes "ready" to <state dir>/ready (argv[1]) once the name is owned."""
    state = sys.argv[1]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = portal_class(bus)
    control = control_class(bus, portal)
    owned = dbus.service.BusName(PORTAL, bus, do_not_queue=True)
    with open(os.path.join(state, "ready"), "w") as f:
        f.write("ready\n")
    GLib.MainLoop().run()
