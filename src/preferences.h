#pragma once
// The settings commands of the settings page: get_settings, save_settings and
// choose_output_language. Each reads settings.json anew; all run on the main thread.

#include "commands.h"
#include "platform/shell.h"
#include "settings.h"

namespace vellamor {

// The stored settings as the page sees them.
commands::Answer get_settings();

// Stores the page's settings, keeping the stored talk key and autostart flag; a changed UI
// language takes effect at once (and retitles the tray), and the chosen history retention is
// enforced at once. Failures answer the translation of settings.save_failed and are logged.
commands::Answer save_settings(shell::App& app, const Settings& incoming);

void register_preferences_commands();

}  // namespace vellamor
