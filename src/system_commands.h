#pragma once
// The system commands of the settings page's general section: start at login, the accessibility
// pair (always granted on Linux), the keyboard-access help page and the diagnostics export. All
// run on the main thread.

#include <filesystem>
#include <optional>
#include <string>

#include "commands.h"
#include "platform/shell.h"

namespace vellamor {

// Turns start at login on or off and stores the state in effect in the settings; answers it.
commands::Answer set_autostart_command(bool on);

// The support page on keyboard access, on the product site.
std::string keyboard_help_url();

// config_dir()/diagnostics.json, or nothing.
std::optional<std::filesystem::path> diagnostics_path();

// Writes the diagnostics record to config_dir()/diagnostics.json (two-space JSON, its fields in
// their order, no final line end) and answers the file's path.
commands::Answer export_diagnostics();

void register_system_commands();

}  // namespace vellamor
