#!/usr/bin/python3
"""A GTK window holding one text entry, as the application that a paste lands in.

  gtk_entry.py [--stamps] [--wide]
      Prints "focused" once the entry has the keyboard focus, then "text <JSON string>" each time
      the entry's text changes, flushed at once. Runs until killed.
      --stamps: every line starts with the wall-clock time at which it happened, in the program
      log's form (Unix seconds, a point, three digits of milliseconds, a blank), so that a paste
      can be placed among the program's log lines and the test's own key times.
      --wide: room for 48 characters, so that a picture of the window shows a whole sentence.
"""
import json
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import GdkX11, GLib, Gtk  # noqa: E402

STAMPS = "--stamps" in sys.argv[1:]
WIDE = "--wide" in sys.argv[1:]


def say(line):
    if STAMPS:
        millis = time.time_ns() // 1_000_000
        line = f"{millis // 1000}.{millis % 1000:03d} {line}"
    print(line, flush=True)


window = Gtk.Window(title="vellamor-test-entry")
entry = Gtk.Entry()
if WIDE:
    entry.set_width_chars(48)
window.add(entry)
entry.connect("changed", lambda e: say("text " + json.dumps(e.get_text())))


was_focused = False


def focused(*_):
    global was_focused
    was_focused = True
    say("focused")
    return False


entry.connect("focus-in-event", focused)
window.connect("destroy", Gtk.main_quit)
window.show_all()
window.present()
entry.grab_focus()


# The window manager may keep the focus where it was when the window maps while the test's own
# keys have just been typed elsewhere (its focus-stealing rule). A request stamped with the X
# server's time of now counts as the user's, so it is asked for again until the entry first has
# it; after that, the focus goes where the test sends it.
def ask_again():
    if was_focused:
        return False
    gdk_window = window.get_window()
    if isinstance(gdk_window, GdkX11.X11Window):
        window.present_with_time(GdkX11.x11_get_server_time(gdk_window))
        entry.grab_focus()
    return True


GLib.timeout_add(1000, ask_again)
Gtk.main()
