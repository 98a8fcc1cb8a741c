#!/usr/bin/python3
"""A fake EIS server (the server side of the EI protocol) for the tests of our EI client.

  fake_eis.py --fd N [--keymap PATH] [--no-keyboard] [--no-keymap] [--paused] [--ping]

Serves one client on the inherited stream socket N. It speaks first, checks the handshake, offers
a pointer and a keyboard capability on one seat, and on `bind` of the keyboard announces a device
with an ei_keyboard (with --no-keyboard an ei_pointer instead), the keymap from PATH as a memfd
whose size counts a trailing NUL (none with --no-keymap), `done` and then `resumed` (not with
--paused), all in one write. Every request is recorded with its arguments and the monotonic time it was read; rule
breaks of the client (emulating on a paused device, a key outside start/stop, a request on an
unknown object ...) are collected as violations.

Control: one JSON object per line on stdin, one JSON answer per line on stdout.
  {"cmd": "state"}               ids, serials, handshake, violations, number of records
  {"cmd": "records", "since": i} the records from index i on
  {"cmd": "wait", "request": name, "count": n, "timeout": s}
                                 answers once n requests of that name were read ("ok": false on
                                 timeout), with the last of them
  {"cmd": "resume", "after": s}  device `resumed` now (or s seconds later, answered at once)
  {"cmd": "pause"}               device `paused`
  {"cmd": "ping"}                connection `ping` with a new pingpong
  {"cmd": "keymap", "path": p, "size": n, "file_size": n, "shrink_to": n, "extra_fds": k,
   "repeat": r, "flip": b, "as": kind}
                                 another keymap event on the keyboard (size overrides the true size;
                                 file_size cuts or extends the memfd, sparse, before sending;
                                 shrink_to cuts it right after sending, while the event waits
                                 unread; extra_fds sends k more descriptors with the event; repeat
                                 sends r events on the one file; flip keeps a thread emptying and
                                 refilling the file now and then until "unflip"). The keymap goes
                                 as a memfd unless "as" names another kind of descriptor: "file"
                                 (p itself, opened for reading, its size announced), "pipe" (the read end of a pipe
                                 holding what fits of the text), "socket" (one end of a socket
                                 pair holding it) or "null" (/dev/null); these take no other option
  {"cmd": "unflip"}              stops the flipping of "keymap" and closes its file
  {"cmd": "storm", "path": p, "per_write": k, "as": kind}
                                 a thread sends keymap events of p without pause, k of them in every
                                 write each with its own descriptor (a memfd, or as "keymap" names),
                                 until "calm"; nothing else may be sent meanwhile
  {"cmd": "calm"}                ends the storm after the write under way ("storming" in "state"
                                 says whether it has ended)
  {"cmd": "disconnect", "reason": r, "explanation": t, "close": b}
  {"cmd": "eof"}                 closes the socket
  {"cmd": "raw", "object": name or id, "opcode": n, "payload": hex, "length": n, "fds": k,
   "repeat": r}                  a message built from raw parts; the length defaults to the true one;
                                 k descriptors (of /dev/null) travel with it; sent r times, each in
                                 a write of its own
  {"cmd": "hold"}                keeps what is sent from now on instead of writing it
  {"cmd": "release", "bytes": n, "end": b}
                                 writes n held bytes (all without "bytes"), with every held
                                 descriptor, and keeps holding the rest; with "end" and nothing
                                 left held, writes at once again from then on
Every answer carries "ok"; sending answers carry the serial they used. The fake exits when stdin
closes.
"""
import argparse
import array
import errno
import json
import os
import select
import socket
import struct
import sys
import threading
import time

SERVER_BASE = 0xFF00000000000000

# Requests the server reads: per interface, in opcode order, (name, argument letters).
# Letters: u uint32, t uint64, n new id (uint64), s string.
REQUESTS = {
    "ei_handshake": [("handshake_version", "u"), ("finish", ""), ("context_type", "u"),
                     ("name", "s"), ("interface_version", "su")],
    "ei_connection": [("sync", "nu"), ("disconnect", "")],
    "ei_pingpong": [("done", "t")],
    "ei_seat": [("release", ""), ("bind", "t"), ("request_device", "t")],
    "ei_device": [("release", ""), ("start_emulating", "uu"), ("stop_emulating", "u"),
                  ("frame", "ut"), ("ready", "")],
    "ei_keyboard": [("release", ""), ("key", "uu")],
    "ei_pointer": [("release", "")],
}

# Events the server writes: per interface, name -> opcode.
EVENTS = {
    "ei_handshake": {"handshake_version": 0, "interface_version": 1, "connection": 2},
    "ei_connection": {"disconnected": 0, "seat": 1, "invalid_object": 2, "ping": 3},
    "ei_seat": {"destroyed": 0, "name": 1, "capability": 2, "done": 3, "device": 4},
    "ei_device": {"destroyed": 0, "name": 1, "device_type": 2, "dimensions": 3, "region": 4,
                  "interface": 5, "done": 6, "resumed": 7, "paused": 8},
    "ei_keyboard": {"destroyed": 0, "keymap": 1, "key": 2, "modifiers": 3},
}

# What this server knows and its versions.
SERVER_VERSIONS = {"ei_handshake": 1, "ei_connection": 1, "ei_callback": 1, "ei_pingpong": 1,
                   "ei_seat": 1, "ei_device": 1, "ei_keyboard": 1, "ei_pointer": 1}
MANDATORY = ["ei_connection", "ei_callback", "ei_pingpong", "ei_seat", "ei_device"]

# Capability masks are the server's choice; odd values catch a client that assumes them.
POINTER_MASK = 0x10
KEYBOARD_MASK = 0x40


def u32(v):
    return struct.pack("=I", v & 0xFFFFFFFF)


def u64(v):
    return struct.pack("=Q", v)


def text(s):
    if s is None:
        return u32(0)
    b = s.encode() + b"\0"
    return u32(len(b)) + b + b"\0" * (-len(b) % 4)


def message(obj, opcode, payload, length=None):
    if length is None:
        length = 16 + len(payload)
    return u64(obj) + u32(length) + u32(opcode) + payload


class Fake:
    def __init__(self, args):
        self.args = args
        self.sock = socket.socket(fileno=args.fd)
        self.sock.setblocking(True)
        self.inbuf = b""
        self.objects = {0: "ei_handshake"}
        self.next_id = SERVER_BASE
        self.serial = 1000
        self.last_serial = None
        self.records = []
        self.violations = []
        self.handshake = {"version_first": None, "context_type": None, "name": None, "interfaces": {}}
        self.ids = {}
        self.held = None          # (bytes, fds) while holding
        self.timers = []          # (when, callable)
        self.waits = []           # (request name, count, deadline)
        self.client_gone = False
        self.emulating = False
        self.paused = True
        self.sequence = None
        self.down = set()
        self.frame_keys = set()
        self.pings = set()
        self.flipper = None       # (thread, stop event, memfd) while "flip" runs
        self.storming = None      # (thread, stop event) of "storm"

    # --- writing
    def new_id(self):
        i = self.next_id
        self.next_id += 1
        return i

    def fresh_serial(self):
        self.serial += 7
        self.last_serial = self.serial
        return self.serial

    def write(self, data, fds=()):
        if self.held is not None:
            self.held[0].extend(data)
            self.held[1].extend(fds)
            return
        self.sendmsg(bytes(data), list(fds))

    def sendmsg(self, data, fds):
        if self.sock is None:
            for fd in fds:
                os.close(fd)
            return
        anc = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))] if fds else []
        sent = self.sock.sendmsg([data], anc)
        if sent < len(data):
            self.sock.sendall(data[sent:])
        for fd in fds:
            os.close(fd)

    def event(self, obj, name, payload, fds=()):
        self.write(message(obj, EVENTS[self.objects[obj]][name], payload), fds)

    # --- the conversation
    def start(self):
        self.event(0, "handshake_version", u32(1))

    def on_finish(self):
        hs = self.handshake
        if hs["context_type"] != 2:
            self.violations.append("context type %r, not sender" % hs["context_type"])
        for name in MANDATORY:
            if name not in hs["interfaces"]:
                self.violations.append("interface %s not announced" % name)
        for name, version in sorted(hs["interfaces"].items()):
            if name in SERVER_VERSIONS:
                self.event(0, "interface_version", text(name) + u32(min(version, SERVER_VERSIONS[name])))
        conn = self.new_id()
        self.ids["connection"] = conn
        self.event(0, "connection", u32(self.fresh_serial()) + u64(conn) + u32(1))
        del self.objects[0]
        self.objects[conn] = "ei_connection"
        if self.args.ping:
            self.ping()
        seat = self.new_id()
        self.ids["seat"] = seat
        self.event(conn, "seat", u64(seat) + u32(1))
        self.objects[seat] = "ei_seat"
        self.event(seat, "name", text("default"))
        self.event(seat, "capability", u64(POINTER_MASK) + text("ei_pointer"))
        self.event(seat, "capability", u64(KEYBOARD_MASK) + text("ei_keyboard"))
        self.event(seat, "done", b"")

    def on_bind(self, mask):
        if mask & ~(POINTER_MASK | KEYBOARD_MASK):
            self.violations.append("bind of unoffered capabilities %#x" % mask)
        if not mask & KEYBOARD_MASK or "device" in self.ids:
            return
        # The whole device goes out in one write, as from a server that flushes once per request
        # it handles: a client that has read the keymap has read the `resumed` with it, however
        # late this process gets the processor back between two events.
        bundle = self.held is None
        if bundle:
            self.held = (bytearray(), [])
        self.announce_device()
        if bundle:
            data, fds = self.held
            self.held = None
            self.sendmsg(bytes(data), fds)

    def announce_device(self):
        device = self.new_id()
        self.ids["device"] = device
        self.event(self.ids["seat"], "device", u64(device) + u32(1))
        self.objects[device] = "ei_device"
        self.event(device, "name", text("fake keyboard"))
        self.event(device, "device_type", u32(1))
        sub = self.new_id()
        if self.args.no_keyboard:
            self.ids["pointer"] = sub
            self.objects[sub] = "ei_pointer"
            self.event(device, "interface", u64(sub) + text("ei_pointer") + u32(1))
        else:
            self.ids["keyboard"] = sub
            self.objects[sub] = "ei_keyboard"
            self.event(device, "interface", u64(sub) + text("ei_keyboard") + u32(1))
            if not self.args.no_keymap:
                self.keymap(self.args.keymap)
        self.event(device, "done", b"")
        if not self.args.paused:
            self.resume()

    @staticmethod
    def keymap_descriptor(path, data, kind):
        """A new descriptor of another kind than a memfd, holding (or naming) the keymap's text."""
        if kind == "file":
            return os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        if kind == "null":
            return os.open("/dev/null", os.O_RDONLY | os.O_CLOEXEC)
        if kind == "pipe":
            r, w = os.pipe2(os.O_CLOEXEC | os.O_NONBLOCK)
            try:
                os.write(w, data)
            except BlockingIOError:
                pass
            os.close(w)
            return r
        if kind == "socket":
            a, b = socket.socketpair()
            b.setblocking(False)
            try:
                b.send(data)
            except BlockingIOError:
                pass
            b.close()
            return a.detach()
        raise ValueError("no descriptor kind " + kind)

    def keymap(self, path, size=None, file_size=None, shrink_to=None, extra_fds=0, repeat=1, flip=False,
               kind="memfd"):
        with open(path, "rb") as f:
            data = f.read() + b"\0"
        if kind != "memfd":
            # A file is sent as it stands, with its own size.
            announced = os.path.getsize(path) if kind == "file" else len(data)
            fd = self.keymap_descriptor(path, data, kind)
            self.event(self.ids["keyboard"], "keymap", u32(1) + u32(announced), [fd])
            return
        fd = os.memfd_create("keymap", os.MFD_CLOEXEC)
        os.write(fd, data)
        if file_size is not None:
            os.ftruncate(fd, file_size)
        announced = len(data) if size is None else size
        for _ in range(repeat):
            extra = [os.open("/dev/null", os.O_RDONLY | os.O_CLOEXEC) for _ in range(extra_fds)]
            self.event(self.ids["keyboard"], "keymap", u32(1) + u32(announced), [os.dup(fd)] + extra)
        if shrink_to is not None:
            os.ftruncate(fd, shrink_to)
        if flip:
            stop = threading.Event()

            # Whole for a while, so that a client checking the size first finds it whole, then
            # emptied and refilled: a client that maps the file and reads it in the meantime faults.
            def flipping():
                while not stop.wait(0.0003):
                    os.ftruncate(fd, 0)
                    os.pwrite(fd, data, 0)

            thread = threading.Thread(target=flipping, daemon=True)
            thread.start()
            self.flipper = (thread, stop, fd)
        else:
            os.close(fd)

    def storm(self, path, per_write, kind):
        with open(path, "rb") as f:
            data = f.read() + b"\0"
        if kind == "memfd":
            memfd = os.memfd_create("keymap", os.MFD_CLOEXEC)
            os.write(memfd, data)
            make = lambda: os.dup(memfd)
        else:
            memfd = None
            make = lambda: self.keymap_descriptor(path, data, kind)
        keyboard = self.ids["keyboard"]
        one = message(keyboard, EVENTS["ei_keyboard"]["keymap"], u32(1) + u32(len(data)))
        stop = threading.Event()

        def storming():
            try:
                while not stop.is_set():
                    fds = [make() for _ in range(per_write)]
                    anc = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))]
                    try:
                        while True:
                            try:
                                self.sock.sendmsg([one * per_write], anc)
                                break
                            except OSError as e:
                                # Too many descriptors in flight for this user: the client catches up.
                                if e.errno != errno.ETOOMANYREFS:
                                    raise
                                time.sleep(0.001)
                    finally:
                        for fd in fds:
                            os.close(fd)
            except OSError:
                pass  # the client is gone
            finally:
                if memfd is not None:
                    os.close(memfd)

        thread = threading.Thread(target=storming, daemon=True)
        thread.start()
        self.storming = (thread, stop)

    def unflip(self):
        if self.flipper:
            thread, stop, fd = self.flipper
            stop.set()
            thread.join()
            os.close(fd)
            self.flipper = None

    def resume(self):
        s = self.fresh_serial()
        self.paused = False
        self.event(self.ids["device"], "resumed", u32(s))
        return s

    def pause(self):
        s = self.fresh_serial()
        self.paused = True
        self.emulating = False
        self.down.clear()
        self.event(self.ids["device"], "paused", u32(s))
        return s

    def ping(self):
        pid = self.new_id()
        self.pings.add(pid)
        self.objects[pid] = "ei_pingpong"
        self.event(self.ids["connection"], "ping", u64(pid) + u32(1))
        return pid

    # --- reading
    def feed(self, data):
        self.inbuf += data
        while len(self.inbuf) >= 16:
            obj, length, opcode = struct.unpack("=QII", self.inbuf[:16])
            if length < 16 or length % 4:
                self.violations.append("request length %d" % length)
                self.inbuf = b""
                return
            if len(self.inbuf) < length:
                return
            body, self.inbuf = self.inbuf[16:length], self.inbuf[length:]
            self.request(obj, opcode, body)

    def request(self, obj, opcode, body):
        iface = self.objects.get(obj)
        if iface is None:
            self.violations.append("request %d on unknown object %#x" % (opcode, obj))
            return
        table = REQUESTS.get(iface, [])
        if opcode >= len(table):
            self.violations.append("unknown request %d on %s" % (opcode, iface))
            return
        name, sig = table[opcode]
        args, at = [], 0
        try:
            for kind in sig:
                if kind == "u":
                    args.append(struct.unpack_from("=I", body, at)[0])
                    at += 4
                elif kind in "tn":
                    args.append(struct.unpack_from("=Q", body, at)[0])
                    at += 8
                elif kind == "s":
                    n = struct.unpack_from("=I", body, at)[0]
                    at += 4
                    raw = body[at:at + n]
                    if n == 0 or len(raw) < n or raw[-1] != 0:
                        self.violations.append("bad string in %s.%s" % (iface, name))
                    args.append(raw[:-1].decode(errors="replace"))
                    at += (n + 3) & ~3
        except struct.error:
            self.violations.append("%s.%s shorter than its arguments" % (iface, name))
            return
        if at != len(body):
            self.violations.append("%s.%s: %d bytes for %d of arguments" % (iface, name, len(body), at))
        self.records.append({"object": obj, "interface": iface, "request": name, "args": args,
                             "t_ns": time.monotonic_ns()})
        getattr(self, "on_" + iface[3:], lambda *a: None)(obj, name, args)

    def on_handshake(self, obj, name, args):
        hs = self.handshake
        if hs["version_first"] is None:
            hs["version_first"] = name == "handshake_version"
        if name == "context_type":
            if hs["context_type"] is not None:
                self.violations.append("context_type twice")
            hs["context_type"] = args[0]
        elif name == "name":
            if hs["name"] is not None:
                self.violations.append("name twice")
            hs["name"] = args[0]
        elif name == "interface_version":
            if args[0] in hs["interfaces"]:
                self.violations.append("interface %s announced twice" % args[0])
            hs["interfaces"][args[0]] = args[1]
        elif name == "handshake_version":
            if args[0] != 1:
                self.violations.append("handshake version %d" % args[0])
        elif name == "finish":
            self.on_finish()

    def on_seat(self, obj, name, args):
        if name == "bind":
            self.on_bind(args[0])

    def on_pingpong(self, obj, name, args):
        if obj not in self.pings:
            self.violations.append("done on a pingpong that was not pinged")
        self.pings.discard(obj)
        del self.objects[obj]

    def on_device(self, obj, name, args):
        if name == "start_emulating":
            if self.paused:
                self.violations.append("start_emulating on a paused device")
            if self.emulating:
                self.violations.append("start_emulating twice")
            if self.sequence is not None and args[1] <= self.sequence:
                self.violations.append("sequence %d after %d" % (args[1], self.sequence))
            self.sequence = args[1]
            self.emulating = True
        elif name == "frame":
            if not self.emulating:
                self.violations.append("frame outside emulation")
            self.frame_keys.clear()
        elif name == "stop_emulating":
            if not self.emulating:
                self.violations.append("stop_emulating without start")
            if self.down:
                self.violations.append("keys still down at stop_emulating: %s" % sorted(self.down))
            self.emulating = False

    def on_keyboard(self, obj, name, args):
        if name != "key":
            return
        code, state = args
        if not self.emulating:
            self.violations.append("key outside emulation")
        if code in self.frame_keys:
            self.violations.append("key %d twice in one frame" % code)
        self.frame_keys.add(code)
        if state == 1:
            self.down.add(code)
        elif state == 0:
            self.down.discard(code)
        else:
            self.violations.append("key state %d" % state)

    # --- control
    def object_id(self, name):
        return name if isinstance(name, int) else self.ids[name]

    def command(self, c):
        cmd = c["cmd"]
        if cmd == "state":
            return {"ok": True, "ids": self.ids, "serial": self.last_serial, "handshake": self.handshake,
                    "violations": self.violations, "records": len(self.records), "pings": len(self.pings),
                    "client_gone": self.client_gone,
                    "storming": self.storming is not None and self.storming[0].is_alive()}
        if cmd == "records":
            return {"ok": True, "records": self.records[c.get("since", 0):]}
        if cmd == "resume":
            if c.get("after"):
                self.timers.append((time.monotonic() + c["after"], self.resume))
                return {"ok": True}
            return {"ok": True, "serial": self.resume()}
        if cmd == "pause":
            return {"ok": True, "serial": self.pause()}
        if cmd == "ping":
            return {"ok": True, "id": self.ping()}
        if cmd == "keymap":
            self.keymap(c["path"], c.get("size"), c.get("file_size"), c.get("shrink_to"), c.get("extra_fds", 0),
                        c.get("repeat", 1), c.get("flip", False), c.get("as", "memfd"))
            return {"ok": True}
        if cmd == "storm":
            self.storm(c["path"], c.get("per_write", 32), c.get("as", "memfd"))
            return {"ok": True}
        if cmd == "calm":
            if self.storming:
                self.storming[1].set()
            return {"ok": True}
        if cmd == "unflip":
            self.unflip()
            return {"ok": True}
        if cmd == "disconnect":
            self.event(self.ids["connection"], "disconnected",
                       u32(self.last_serial) + u32(c["reason"]) + text(c.get("explanation")))
            if c.get("close"):
                self.close()
            return {"ok": True}
        if cmd == "eof":
            self.close()
            return {"ok": True}
        if cmd == "raw":
            payload = bytes.fromhex(c.get("payload", ""))
            for _ in range(c.get("repeat", 1)):
                fds = [os.open("/dev/null", os.O_RDONLY | os.O_CLOEXEC) for _ in range(c.get("fds", 0))]
                self.write(message(self.object_id(c["object"]), c["opcode"], payload, c.get("length")), fds)
            return {"ok": True}
        if cmd == "hold":
            self.held = (bytearray(), [])
            return {"ok": True}
        if cmd == "release":
            data, fds = self.held
            n = c.get("bytes", len(data))
            self.sendmsg(bytes(data[:n]), fds)
            self.held = (data[n:], [])
            if c.get("end") and not self.held[0]:
                self.held = None
            return {"ok": True}
        return {"ok": False, "error": "unknown command " + cmd}

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def answer(self, reply):
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()

    def check_waits(self):
        now = time.monotonic()
        for w in list(self.waits):
            name, count, deadline = w
            hits = [r for r in self.records if r["request"] == name]
            if len(hits) >= count or now >= deadline:
                self.waits.remove(w)
                self.answer({"ok": len(hits) >= count, "record": hits[-1] if hits else None})

    def run(self):
        self.start()
        ctl = b""
        while True:
            now = time.monotonic()
            due = [t for t in self.timers if t[0] <= now]
            for t in due:
                self.timers.remove(t)
                t[1]()
            deadlines = [t[0] for t in self.timers] + [w[2] for w in self.waits]
            timeout = max(0.0, min(deadlines) - now) if deadlines else None
            watch = [0] + ([self.sock] if self.sock is not None and not self.client_gone else [])
            ready, _, _ = select.select(watch, [], [], timeout)
            if self.sock is not None and self.sock in ready:
                data = self.sock.recv(65536)
                if data:
                    self.feed(data)
                else:
                    self.client_gone = True
            if 0 in ready:
                chunk = os.read(0, 65536)
                if not chunk:
                    return
                ctl += chunk
                while b"\n" in ctl:
                    line, ctl = ctl.split(b"\n", 1)
                    c = json.loads(line)
                    if c["cmd"] == "wait":
                        self.waits.append((c["request"], c.get("count", 1), time.monotonic() + c.get("timeout", 10)))
                    else:
                        self.answer(self.command(c))
            self.check_waits()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--fd", type=int, required=True)
    p.add_argument("--keymap")
    p.add_argument("--no-keyboard", action="store_true")
    p.add_argument("--no-keymap", action="store_true")
    p.add_argument("--paused", action="store_true")
    p.add_argument("--ping", action="store_true")
    Fake(p.parse_args()).run()


if __name__ == "__main__":
    main()
