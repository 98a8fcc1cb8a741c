#pragma once
// The settings window (label "settings", page settings.html): what the rest of the program does
// with it while it may or may not be open. Opening it is in windows.h.

#include <string>

#include "platform/shell.h"

namespace vellamor {

inline constexpr const char* kSettingsLabel = "settings";

// When the window "settings" exists, evaluates the script in its page; posted to the main thread,
// waits for nothing. An absent window and every failure are ignored. Any thread. Used to tell the
// page of changes made elsewhere, e.g. "window.dispatchEvent(new Event('quota-changed'))".
void eval_in_settings_window(shell::App& app, const std::string& script);

}  // namespace vellamor
