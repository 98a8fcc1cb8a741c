#pragma once
// The talk key read straight from the keyboard devices, for desktops that offer neither a native
// global shortcut nor the GlobalShortcuts portal.

namespace vellamor {

// True exactly when the device route stopped because the process cannot read every keyboard.
bool keyboard_access_missing();

}  // namespace vellamor
