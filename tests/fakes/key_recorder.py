#!/usr/bin/python3
"""Records every key event the X server processes, whoever sent it, through the RECORD extension.

  key_recorder.py
      Prints "ready" once recording runs, then one line per key event, "press <keycode>" or
      "release <keycode>", flushed at once. Runs until killed.
"""
from Xlib import X, display
from Xlib.ext import record
from Xlib.protocol import rq

recording = display.Display()
context = recording.record_create_context(
    0,
    [record.AllClients],
    [{
        "core_requests": (0, 0),
        "core_replies": (0, 0),
        "ext_requests": (0, 0, 0, 0),
        "ext_replies": (0, 0, 0, 0),
        "delivered_events": (0, 0),
        "device_events": (X.KeyPress, X.KeyRelease),
        "errors": (0, 0),
        "client_started": False,
        "client_died": False,
    }],
)


def on_reply(reply):
    if reply.category == record.StartOfData:
        print("ready", flush=True)
        return
    if reply.category != record.FromServer or reply.client_swapped:
        return
    data = reply.data
    while data:
        event, data = rq.EventField(None).parse_binary_value(data, recording.display, None, None)
        if event.type == X.KeyPress:
            print("press", event.detail, flush=True)
        elif event.type == X.KeyRelease:
            print("release", event.detail, flush=True)


recording.record_enable_context(context, on_reply)
