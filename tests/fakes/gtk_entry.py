#!/usr/bin/python3
"""A GTK window holding one text entry, as the application that a paste lands in.

  gtk_entry.py
      Prints "focused" once the entry has the keyboard focus, then "text <JSON string>" each time
      the entry's text changes, flushed at once. Runs until killed.
"""
import json

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

window = Gtk.Window(title="vellamor-test-entry")
entry = Gtk.Entry()
window.add(entry)
entry.connect("changed", lambda e: print("text", json.dumps(e.get_text()), flush=True))


def focused(*_):
    print("focused", flush=True)
    return False


entry.connect("focus-in-event", focused)
window.connect("destroy", Gtk.main_quit)
window.show_all()
window.present()
entry.grab_focus()
Gtk.main()
