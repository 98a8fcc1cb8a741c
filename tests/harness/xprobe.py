#!/usr/bin/python3
"""Small X11 probes for the world script, through libX11 with ctypes (no python3-xlib here).

  xprobe.py wm   exit 0 when the root window's _NET_SUPPORTING_WM_CHECK names a window
  xprobe.py cm   exit 0 when the selection _NET_WM_CM_S0 has an owner (a compositor runs)
"""
import ctypes
import ctypes.util
import sys

x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XGetSelectionOwner.restype = ctypes.c_ulong
x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XGetWindowProperty.restype = ctypes.c_int
x11.XGetWindowProperty.argtypes = [
    ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int,
    ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
    ctypes.POINTER(ctypes.c_void_p)]
x11.XFree.argtypes = [ctypes.c_void_p]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]


def main() -> int:
    if len(sys.argv) != 2 or sys.argv[1] not in ("wm", "cm"):
        print(__doc__, file=sys.stderr)
        return 2
    dpy = x11.XOpenDisplay(None)
    if not dpy:
        return 1
    try:
        if sys.argv[1] == "cm":
            atom = x11.XInternAtom(dpy, b"_NET_WM_CM_S0", 0)
            return 0 if x11.XGetSelectionOwner(dpy, atom) else 1
        atom = x11.XInternAtom(dpy, b"_NET_SUPPORTING_WM_CHECK", 0)
        window_type = 33  # XA_WINDOW
        actual_type = ctypes.c_ulong()
        actual_format = ctypes.c_int()
        nitems = ctypes.c_ulong()
        after = ctypes.c_ulong()
        data = ctypes.c_void_p()
        status = x11.XGetWindowProperty(
            dpy, x11.XDefaultRootWindow(dpy), atom, 0, 1, 0, window_type,
            ctypes.byref(actual_type), ctypes.byref(actual_format), ctypes.byref(nitems),
            ctypes.byref(after), ctypes.byref(data))
        ok = status == 0 and nitems.value == 1 and data.value
        if data.value:
            x11.XFree(data)
        return 0 if ok else 1
    finally:
        x11.XCloseDisplay(dpy)


if __name__ == "__main__":
    sys.exit(main())
