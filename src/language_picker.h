#pragma once
// The output-language picker that the settings page pops up over its window: the tray's language
// rows as a menu of its own, with ids "lang:<tag>". The pick reaches the application's menu
// handler (on_tray_menu_event), not the command.

#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "languages.h"
#include "platform/shell.h"
#include "platform/shell_menu.h"

namespace vellamor {

// The last menu popped up, kept alive while it is on screen; a new picker replaces it.
inline Guarded<std::optional<shell::Menu>> LANGUAGE_PICKER_MENU;

struct PickerRow {
  std::string id;  // "lang:" + tag
  LanguageMenuRow row;
};
// "lang:source" first, then the output languages as the tray lists them.
std::vector<PickerRow> language_picker_rows();

// Body of `open_language_picker`: fails with the translation of language.unavailable without a
// settings window; otherwise pops the picker up at the pointer and answers null, or the failing
// step's text. Waits on the main thread: runs on the blocking pool.
commands::Answer open_language_picker(shell::App& app);

void register_language_picker_command();

}  // namespace vellamor
