"""What the fake desktop portals share: the portal's names and errors, D-Bus values as JSON, and
the sender's part of the request and session paths (the portal's own rule)."""
import dbus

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
