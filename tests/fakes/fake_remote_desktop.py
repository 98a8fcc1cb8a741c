#!/usr/bin/python3
"""A fake desktop portal with the RemoteDesktop interface, for the tests of our portal typing.

  fake_remote_desktop.py <state dir>

Owns org.freedesktop.portal.Desktop on the session bus (DBUS_SESSION_BUS_ADDRESS) and serves
/org/freedesktop/portal/desktop with org.freedesktop.portal.RemoteDesktop (CreateSession,
SelectDevices, Start, ConnectToEIS) and its `version` property. The three request methods answer
with a request object path at once and send the Response signal on that path later, as the
portal does; CreateSession makes a session object with org.freedesktop.portal.Session.Close.
ConnectToEIS hands out the next descriptor queued by AddEis (one end of a socketpair whose other
end a fake EIS serves) and fails when none is queued.

Control, org.vellamor.FakePortal on /org/vellamor/FakePortal:
  Configure(s json)  merges the object into the configuration:
      version         u32 of the interface (default 2)
      codes           {method: response code} for CreateSession, SelectDevices, Start (default 0)
      delays_ms       {method: ms before the Response; -1 holds it until Release} (default 0)
      restore_token   the token a granted Start returns (default none)
      fail            list of methods whose calls are refused with an error (default none)
      close           "answer" (default), "never" or "fail"
  AddEis(h fd)       queues a descriptor for ConnectToEIS
  Release(s method)  sends the held Responses of that method now
  Calls() -> s       JSON list of every call so far: {"method", "session", "options"}
Writes <state dir>/ready once it owns the name; runs until killed.
"""
import json
import os

import dbus
import dbus.service
from gi.repository import GLib

from portal_fake import PATH, REQUEST, Refused, UnknownProperty, plain, sender_part, serve

REMOTE = "org.freedesktop.portal.RemoteDesktop"
SESSION = "org.freedesktop.portal.Session"
CONTROL = "org.vellamor.FakePortal"


class Request(dbus.service.Object):
    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, code, results):
        pass


class Session(dbus.service.Object):
    def __init__(self, bus, path, portal):
        super().__init__(bus, path)
        self.path = path
        self.portal = portal

    @dbus.service.method(SESSION, in_signature="", out_signature="", async_callbacks=("ok", "err"))
    def Close(self, ok, err):
        self.portal.record("Close", self.path, {})
        mode = self.portal.config["close"]
        if mode == "never":
            self.portal.unanswered.append((ok, err))  # kept, so the call stays pending
            return
        if mode == "fail":
            err(Refused("closing refused"))
            return
        ok()


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.config = {"version": 2, "codes": {}, "delays_ms": {}, "restore_token": None, "close": "answer",
                       "fail": []}
        self.calls = []
        self.eis = []
        self.held = []  # (method, request object, results)
        self.sessions = []
        self.unanswered = []

    def record(self, method, session, options):
        self.calls.append({"method": method, "session": str(session), "options": plain(options)})
        if method in self.config["fail"]:
            raise Refused(method + " refused")

    def answer(self, method, sender, token, results):
        path = PATH + "/request/" + sender_part(sender) + "/" + str(token)
        request = Request(self.bus, path)
        code = int(self.config["codes"].get(method, 0))
        delay = int(self.config["delays_ms"].get(method, 0))

        def send():
            request.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
            request.remove_from_connection()
            return False

        if delay < 0:
            self.held.append((method, send))
        else:
            GLib.timeout_add(delay, send)
        return dbus.ObjectPath(path)

    @dbus.service.method(REMOTE, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender):
        self.record("CreateSession", "", options)
        path = PATH + "/session/" + sender_part(sender) + "/" + str(options["session_handle_token"])
        self.sessions.append(Session(self.bus, path, self))
        return self.answer("CreateSession", sender, options["handle_token"],
                           {"session_handle": dbus.ObjectPath(path)})

    @dbus.service.method(REMOTE, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectDevices(self, session, options, sender):
        self.record("SelectDevices", session, options)
        return self.answer("SelectDevices", sender, options["handle_token"], {})

    @dbus.service.method(REMOTE, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session, parent, options, sender):
        self.record("Start", session, dict(options, parent_window=parent))
        results = {"devices": dbus.UInt32(1)}
        if self.config["restore_token"] is not None:
            results["restore_token"] = dbus.String(self.config["restore_token"])
        return self.answer("Start", sender, options["handle_token"], results)

    @dbus.service.method(REMOTE, in_signature="oa{sv}", out_signature="h")
    def ConnectToEIS(self, session, options):
        self.record("ConnectToEIS", session, options)
        if not self.eis:
            raise Refused("no EIS server queued")
        fd = self.eis.pop(0)
        out = dbus.types.UnixFd(fd)  # a duplicate
        os.close(fd)
        return out

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        if interface != REMOTE or prop != "version":
            raise UnknownProperty("no property " + prop)
        return dbus.UInt32(self.config["version"], variant_level=1)


class Control(dbus.service.Object):
    def __init__(self, bus, portal):
        super().__init__(bus, "/org/vellamor/FakePortal")
        self.portal = portal

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def Configure(self, text):
        for key, value in json.loads(text).items():
            if isinstance(value, dict) and isinstance(self.portal.config.get(key), dict):
                self.portal.config[key].update(value)
            else:
                self.portal.config[key] = value

    @dbus.service.method(CONTROL, in_signature="h", out_signature="")
    def AddEis(self, fd):
        self.portal.eis.append(fd.take())

    @dbus.service.method(CONTROL, in_signature="s", out_signature="u")
    def Release(self, method):
        due = [send for m, send in self.portal.held if m == method]
        self.portal.held = [(m, s) for m, s in self.portal.held if m != method]
        for send in due:
            send()
        return dbus.UInt32(len(due))

    @dbus.service.method(CONTROL, in_signature="", out_signature="s")
    def Calls(self):
        return json.dumps(self.portal.calls)


def main():
    serve(Portal, Control)


if __name__ == "__main__":
    main()
