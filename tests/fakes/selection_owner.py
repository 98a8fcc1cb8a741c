#!/usr/bin/python3
"""A GTK application that owns one X selection in several forms at once.

  selection_owner.py SELECTION FORM...
      SELECTION is CLIPBOARD or PRIMARY. A FORM is TARGET=FILE (the target is answered with the
      bytes of FILE, typed as the target itself), TARGET!refuse (listed, but refused when asked
      for) or TARGET!silent (listed, but once asked for it the program stops answering anything).
      Prints "owned" once it holds the selection. Runs until killed.
"""
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

selection = Gdk.atom_intern(sys.argv[1], False)
forms = {}
for arg in sys.argv[2:]:
    if "=" in arg:
        target, path = arg.split("=", 1)
        with open(path, "rb") as f:
            forms[target] = f.read()
    else:
        target, how = arg.split("!", 1)
        forms[target] = how

widget = Gtk.Invisible()
widget.realize()
for info, target in enumerate(forms):
    Gtk.selection_add_target(widget, selection, Gdk.atom_intern(target, False), info)


def answer(_widget, data, _info, _time):
    target = data.get_target().name()
    form = forms.get(target)
    if form == "silent":
        time.sleep(3600)
    if isinstance(form, bytes):
        data.set(data.get_target(), 8, form)


widget.connect("selection-get", answer)
if not Gtk.selection_owner_set(widget, selection, Gdk.CURRENT_TIME):
    sys.exit(1)
print("owned", flush=True)
Gtk.main()
