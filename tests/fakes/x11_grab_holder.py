#!/usr/bin/env python3
"""A second X client that grabs one key combination on the root window before (or after) the
program does, as another application holding a global shortcut would; or the whole keyboard, as
an open menu, a screen locker or a full-screen game does.

    x11_grab_holder.py <keysym name> [ctrl] [alt] [shift] [lock] [mod2] ...
    x11_grab_holder.py --keyboard
    x11_grab_holder.py --keyboard-flapping [held ms] [free ms]

Prints "grabbed" or "refused" (the server answered BadAccess, or the keyboard is grabbed
already) and then stays connected, holding the grab, until it is killed. With --keyboard, each
key press that the grab takes is printed as "key <keysym name>", flushed at once.
--keyboard-flapping grabs the keyboard and lets it go in a loop, as a program that grabs it for
each of its own steps does: held `held` ms (default 20), free `free` ms (default 3). It prints
"grabbed" once its first grab holds, and the keys its grabs take as --keyboard does."""
import sys
import time

from Xlib import X, XK, display, error

MASKS = {"ctrl": X.ControlMask, "alt": X.Mod1Mask, "shift": X.ShiftMask, "lock": X.LockMask,
         "mod2": X.Mod2Mask, "mod4": X.Mod4Mask}

d = display.Display()
root = d.screen().root



def keysym_name(keysym):
    for name in dir(XK):
        if name.startswith("XK_") and getattr(XK, name) == keysym:
            return name[3:]
    return str(keysym)


def print_taken_keys():
    while d.pending_events():
        event = d.next_event()
        if event.type == X.KeyPress:
            print("key " + keysym_name(d.keycode_to_keysym(event.detail, 0)), flush=True)


if sys.argv[1:2] == ["--keyboard-flapping"]:
    held = (float(sys.argv[2]) if len(sys.argv) > 2 else 20) / 1000
    free = (float(sys.argv[3]) if len(sys.argv) > 3 else 3) / 1000
    announced = False
    while True:
        status = root.grab_keyboard(False, X.GrabModeAsync, X.GrabModeAsync, X.CurrentTime)
        if status == X.GrabSuccess and not announced:
            print("grabbed", flush=True)
            announced = True
        until = time.monotonic() + held
        while time.monotonic() < until:
            print_taken_keys()
            time.sleep(0.001)
        d.ungrab_keyboard(X.CurrentTime)
        d.sync()
        time.sleep(free)
        print_taken_keys()

if sys.argv[1:] == ["--keyboard"]:
    status = root.grab_keyboard(False, X.GrabModeAsync, X.GrabModeAsync, X.CurrentTime)
    print("grabbed" if status == X.GrabSuccess else "refused", flush=True)
    while True:
        event = d.next_event()
        if event.type == X.KeyPress:
            print("key " + keysym_name(d.keycode_to_keysym(event.detail, 0)), flush=True)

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
