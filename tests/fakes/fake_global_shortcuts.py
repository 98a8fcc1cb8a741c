#!/usr/bin/python3
"""A fake desktop portal with the GlobalShortcuts interface, for the tests of the portal talk key.

  fake_global_shortcuts.py <state dir>

Owns org.freedesktop.portal.Desktop on the session bus (DBUS_SESSION_BUS_ADDRESS) and serves
/org/freedesktop/portal/desktop with org.freedesktop.portal.GlobalShortcuts (CreateSession,
BindShortcuts, ConfigureShortcuts, the signals Activated, Deactivated and ShortcutsChanged) and its
`version` property; its introspection lists the interface, so the route choice picks the portal.
CreateSession and BindShortcuts answer with a request object path (made of the sender and the
handle token, as the portal does) and send the Response signal on that path, before the method's
own reply or after it; the request object serves org.freedesktop.portal.Request.Close.

Control, org.vellamor.FakeShortcuts on /org/vellamor/FakeShortcuts:
  Configure(s json)  merges the object into the configuration:
      version         the `version` property (default 2); a text here makes it a string variant
      codes           {method: response code} (default 0)
      delays_ms       {method: ms before the Response; -1 holds it for ever} (default 0)
      early           methods whose Response goes out before their reply (default ["CreateSession"])
      stray           methods whose Response is preceded by one on another request path (default [])
      forge           methods whose Response is preceded by a forged one (code 2, no results) on the
                      same request path, sent from another connection (default [])
      handle          session_handle in the CreateSession results: "o" (default), "s", "missing",
                      "invalid" (a text that is no object path), "number"
      bind_results    the BindShortcuts results: "normal" (default: each shortcut with
                      trigger_description "Press " + its preferred trigger), "no_description",
                      "empty", "not_list", "not_struct", "no_id", "no_props"
      fail            methods whose calls are refused with an error (default [])
      configure_delay_ms  ms before ConfigureShortcuts answers (default 0)
  Reset()            the default configuration, no calls recorded
  Activate(s id, s session) -> t    sends Activated (session "" = the last session made); answers
                                    the monotonic clock in ns when the signal went out
  Deactivate(s id, s session) -> t  sends Deactivated, the same way
  Changed(s session, s description)  sends ShortcutsChanged with push-to-talk and that description
  Forge(s member, s session, s text)  sends Activated or Deactivated (text: the shortcut id) or
                                    ShortcutsChanged (text: the description) from another connection,
                                    which owns no portal name: broadcast and addressed to the last
                                    client of CreateSession; answers once the bus has routed both
  Calls() -> s       JSON list of every call so far: {"method", "session", "args"}
  Session() -> s     the last session handle made ("" before)
Writes <state dir>/ready once it owns the name; runs until killed.
"""
import json
import os
import time

import dbus
import dbus.service
from gi.repository import GLib

from portal_fake import PATH, REQUEST, Refused, UnknownProperty, plain, sender_part, serve

SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"
CONTROL = "org.vellamor.FakeShortcuts"


class Request(dbus.service.Object):
    def __init__(self, bus, path, portal):
        super().__init__(bus, path)
        self.path = path
        self.portal = portal

    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, code, results):
        pass

    @dbus.service.method(REQUEST, in_signature="", out_signature="")
    def Close(self):
        self.portal.calls.append({"method": "Close", "session": "", "args": [self.path]})


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.reset()

    def reset(self):
        self.config = {"version": 2, "codes": {}, "delays_ms": {}, "early": ["CreateSession"], "stray": [],
                       "forge": [], "handle": "o", "bind_results": "normal", "fail": [], "configure_delay_ms": 0}
        self.calls = []
        self.session = ""
        self.client = ""
        self.requests = []

    def record(self, method, session, args):
        self.calls.append({"method": method, "session": str(session), "args": plain(args)})
        if method in self.config["fail"]:
            raise Refused(method + " refused")

    def forged(self, path, interface, member, signature, *args):
        """Sends the signal from a second connection, once to whoever listens and once addressed to
        the last client. Returns once the bus has routed both, so that what the portal sends after
        reaches the client after them."""
        other = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
        for target in (None, self.client):
            msg = dbus.lowlevel.SignalMessage(path, interface, member)
            if target:
                msg.set_destination(target)
            msg.append(*args, signature=signature)
            other.send_message(msg)
        other.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                            "", ())
        other.close()

    def answer(self, method, sender, token, results, reply):
        """Replies with the request path and sends the Response as configured."""
        path = PATH + "/request/" + sender_part(sender) + "/" + str(token)
        request = Request(self.bus, path, self)
        self.requests.append(request)
        code = int(self.config["codes"].get(method, 0))
        delay = int(self.config["delays_ms"].get(method, 0))

        def send():
            if method in self.config["forge"]:
                self.forged(path, REQUEST, "Response", "ua{sv}", dbus.UInt32(2), dbus.Dictionary({}, signature="sv"))
            if method in self.config["stray"]:
                other = Request(self.bus, path + "_other", self)
                other.Response(dbus.UInt32(0), dbus.Dictionary({}, signature="sv"))
                other.remove_from_connection()
            request.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
            return False

        if delay < 0:
            pass  # held for ever: only Close reaches the request
        elif delay == 0 and method in self.config["early"]:
            send()
        else:
            GLib.timeout_add(delay, send)
        reply(dbus.ObjectPath(path))

    def handle_value(self, path):
        kind = self.config["handle"]
        if kind == "o":
            return dbus.ObjectPath(path)
        if kind == "s":
            return dbus.String(path)
        if kind == "invalid":
            return dbus.String("session-without-slash")
        if kind == "number":
            return dbus.UInt32(7)
        return None

    @dbus.service.method(SHORTCUTS, in_signature="a{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def CreateSession(self, options, sender, ok, err):
        try:
            self.record("CreateSession", "", [options])
        except Refused as e:
            err(e)
            return
        path = PATH + "/session/" + sender_part(sender) + "/" + str(options["session_handle_token"])
        self.session = path
        self.client = str(sender)
        results = {}
        handle = self.handle_value(path)
        if handle is not None:
            results["session_handle"] = handle
        self.answer("CreateSession", sender, options["handle_token"], results, ok)

    def bind_results(self, shortcuts):
        kind = self.config["bind_results"]
        if kind == "empty":
            return {}
        if kind == "not_list":
            return {"shortcuts": dbus.String("push-to-talk")}
        if kind == "not_struct":
            return {"shortcuts": dbus.Array([dbus.String("push-to-talk")], signature="s")}
        if kind == "no_id":
            return {"shortcuts": dbus.Array([dbus.Struct((dbus.UInt32(1), dbus.Dictionary({}, signature="sv")),
                                                         signature="ua{sv}")], signature="(ua{sv})")}
        if kind == "no_props":
            return {"shortcuts": dbus.Array([dbus.Struct((dbus.String("push-to-talk"), dbus.String("x")),
                                                         signature="ss")], signature="(ss)")}
        out = []
        for sid, props in shortcuts:
            back = {"description": dbus.String(props.get("description", ""))}
            if kind == "normal":
                back["trigger_description"] = dbus.String("Press " + str(props.get("preferred_trigger", "")))
            out.append(dbus.Struct((dbus.String(sid), dbus.Dictionary(back, signature="sv")), signature="sa{sv}"))
        return {"shortcuts": dbus.Array(out, signature="(sa{sv})")}

    @dbus.service.method(SHORTCUTS, in_signature="oa(sa{sv})sa{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def BindShortcuts(self, session, shortcuts, parent, options, sender, ok, err):
        try:
            self.record("BindShortcuts", session, [shortcuts, parent, options])
        except Refused as e:
            err(e)
            return
        token = options.get("handle_token", "bind_" + str(len(self.calls)))
        self.answer("BindShortcuts", sender, token, self.bind_results(shortcuts), ok)

    @dbus.service.method(SHORTCUTS, in_signature="osa{sv}", out_signature="", async_callbacks=("ok", "err"))
    def ConfigureShortcuts(self, session, parent, options, ok, err):
        try:
            self.record("ConfigureShortcuts", session, [parent, options])
        except Refused as e:
            err(e)
            return
        GLib.timeout_add(int(self.config["configure_delay_ms"]), lambda: (ok(), False)[1])

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Activated(self, session, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Deactivated(self, session, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="oa(sa{sv})")
    def ShortcutsChanged(self, session, shortcuts):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        if interface != SHORTCUTS or prop != "version":
            raise UnknownProperty("no property " + prop)
        self.calls.append({"method": "GetVersion", "session": "", "args": []})
        v = self.config["version"]
        if isinstance(v, str):
            return dbus.String(v, variant_level=1)
        return dbus.UInt32(v, variant_level=1)


class Control(dbus.service.Object):
    def __init__(self, bus, portal):
        super().__init__(bus, "/org/vellamor/FakeShortcuts")
        self.portal = portal

    def session(self, given):
        return dbus.ObjectPath(given or self.portal.session)

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def Configure(self, text):
        self.portal.config.update(json.loads(text))

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def Reset(self):
        self.portal.reset()

    # Answers the monotonic clock (ns) at which the signal went out, for the benchmark.
    @dbus.service.method(CONTROL, in_signature="ss", out_signature="t")
    def Activate(self, sid, session):
        at = time.monotonic_ns()
        self.portal.Activated(self.session(session), sid, dbus.UInt64(0), dbus.Dictionary({}, signature="sv"))
        return dbus.UInt64(at)

    @dbus.service.method(CONTROL, in_signature="ss", out_signature="t")
    def Deactivate(self, sid, session):
        at = time.monotonic_ns()
        self.portal.Deactivated(self.session(session), sid, dbus.UInt64(0), dbus.Dictionary({}, signature="sv"))
        return dbus.UInt64(at)

    @dbus.service.method(CONTROL, in_signature="ss", out_signature="")
    def Changed(self, session, description):
        entry = dbus.Struct((dbus.String("push-to-talk"),
                             dbus.Dictionary({"trigger_description": dbus.String(description)}, signature="sv")),
                            signature="sa{sv}")
        self.portal.ShortcutsChanged(self.session(session), dbus.Array([entry], signature="(sa{sv})"))

    @dbus.service.method(CONTROL, in_signature="sss", out_signature="")
    def Forge(self, member, session, text):
        if member == "ShortcutsChanged":
            entry = (dbus.String("push-to-talk"), dbus.Dictionary({"trigger_description": dbus.String(text)},
                                                                  signature="sv"))
            self.portal.forged(PATH, SHORTCUTS, member, "oa(sa{sv})", self.session(session),
                               dbus.Array([dbus.Struct(entry, signature="sa{sv}")], signature="(sa{sv})"))
        else:
            self.portal.forged(PATH, SHORTCUTS, member, "osta{sv}", self.session(session), dbus.String(text),
                               dbus.UInt64(0), dbus.Dictionary({}, signature="sv"))

    @dbus.service.method(CONTROL, in_signature="", out_signature="s")
    def Calls(self):
        return json.dumps(self.portal.calls)

    @dbus.service.method(CONTROL, in_signature="", out_signature="s")
    def Session(self):
        return self.portal.session


def main():
    serve(Portal, Control)


if __name__ == "__main__":
    main()
