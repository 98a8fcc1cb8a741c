#pragma once
// The talk-key commands of the settings page: `set_hotkey` (change the key on the route in
// force) and `hotkey_status` (what the page shows about it), and the notice that tells the page
// and the tray that the talk key's state changed.

#include <string>

#include "commands.h"
#include "platform/shell.h"
#include "platform/shortcut.h"
#include "settings.h"

namespace vellamor {

// The body of set_hotkey: null on success, else the translated text the page shows.
commands::Answer set_hotkey(shell::App& app, const std::string& raw);

// The body of hotkey_status: {command, detail, display, keyboard_help, route}. Never fails.
json::Ordered hotkey_status();

// The command line that the user binds on the manual route: the launcher path in shell single
// quotes, then " toggle"; "" when the launcher path is unknown.
std::string manual_toggle_command();

// Writes the settings as read (`settings`) with `hotkey` = `text` when `use_new`, else unchanged
// (the rollback).
Result<void> save_hotkey_setting(const Settings& settings, const std::string& text, bool use_new);

// The first error alone when `second` succeeded, else "<first>; <second's error>".
std::string join_errors(std::string first, const Result<void>& second);

// Tells the settings page ("hotkey-changed", when the window exists) and retitles the tray. Any
// thread; waits for nothing.
void notify_hotkey_changed(shell::App& app);

}  // namespace vellamor
