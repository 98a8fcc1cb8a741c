#!/usr/bin/env python3
"""A second X client that grabs one key combination on the root window before (or after) the
program does, as another application holding a global shortcut would.

    x11_grab_holder.py <keysym name> [ctrl] [alt] [shift] [lock] [mod2] ...

Prints "grabbed" or "refused" (the server answered BadAccess) and then stays connected, holding
the grab, until it is killed."""
import sys
import time

from Xlib import X, XK, display, error

MASKS = {"ctrl": X.ControlMask, "alt": X.Mod1Mask, "shift": X.ShiftMask, "lock": X.LockMask,
         "mod2": X.Mod2Mask, "mod4": X.Mod4Mask}

d = display.Display()
root = d.screen().root
code = d.keysym_to_keycode(XK.string_to_keysym(sys.argv[1]))
mods = 0
for word in sys.argv[2:]:
    mods |= MASKS[word]
catch = error.CatchError(error.BadAccess)
root.grab_key(code, mods, False, X.GrabModeAsync, X.GrabModeAsync, onerror=catch)
d.sync()
print("refused" if catch.get_error() else "grabbed", flush=True)
while True:
    time.sleep(3600)
