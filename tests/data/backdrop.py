#!/usr/bin/python3
"""An ordinary application window for the HUD tests: a plain colour, decorated, focusable.

  backdrop.py TITLE X Y W H RRGGBB CLICKS_FILE

Prints "ready" once it is mapped and holds the keyboard focus; appends "x y" (root coordinates)
to CLICKS_FILE for every button press it receives.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

title, x, y, w, h, colour, clicks = sys.argv[1:8]
win = Gtk.Window(title=title)
win.move(int(x), int(y))
win.set_default_size(int(w), int(h))
css = Gtk.CssProvider()
css.load_from_data(("window { background: #%s; }" % colour).encode())
Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)


def press(_widget, event):
    with open(clicks, "a") as f:
        f.write("%d %d\n" % (event.x_root, event.y_root))


win.add_events(Gdk.EventMask.BUTTON_PRESS_MASK)
win.connect("button-press-event", press)
win.connect("destroy", Gtk.main_quit)


def ready():
    if win.is_active():
        print("ready", flush=True)
        return False
    win.present()
    return True


win.show_all()
GLib.timeout_add(100, ready)
Gtk.main()
