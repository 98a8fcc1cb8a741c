#pragma once
// The settings window (label "settings", page settings.html): opening it, at one of its pages,
// and what the rest of the program does with it while it may or may not be open.

#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace vellamor {

inline constexpr const char* settings_label = "settings";

// The sections of the settings page that the window can be opened at. The name goes into a
// script and a URL fragment, so it only ever comes from this fixed set.
enum class SettingsPage { Account, Dictation, History, Hotkey, General };
std::string_view settings_page_name(SettingsPage page);

// Shows, unminimizes and focuses the settings window, moving it to `page` when given; builds it
// (centred, its title translated now) when it does not exist. A failure to build is logged as
// "settings window: " and the error; other window errors are ignored. Any thread.
void open_settings_window(shell::App& app, std::optional<SettingsPage> page = std::nullopt);

// When the window "settings" exists, evaluates the script in its page without waiting for the
// script's result; an absent window and every failure are ignored. Any thread. Used to tell the
// page of changes made elsewhere, e.g. "window.dispatchEvent(new Event('quota-changed'))".
void eval_in_settings_window(shell::App& app, const std::string& script);

}  // namespace vellamor
