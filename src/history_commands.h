#pragma once
// The history commands of the settings page: list, clear, delete one, copy one to the clipboard.
// All run on the main thread and work on history.json directly.

#include <optional>
#include <string_view>

#include "clipboard_restore.h"
#include "commands.h"

namespace vellamor {

// The clipboard connection of the last copy: it serves the copied text until the next copy.
inline Guarded<std::optional<ClipboardHandle>> KEPT_CLIPBOARD;

// The stored records, newest first; [] for a missing or damaged file (which stays as it is).
commands::Answer get_history();
commands::Answer clear_history();
// Removes every record with that id and rewrites the file, also when none matched.
commands::Answer delete_history_item(std::string_view id);
// Puts the first record with that id on CLIPBOARD (not PRIMARY), so that a restore still due
// from an earlier paste leaves it there.
commands::Answer copy_history_item(std::string_view id);

void register_history_commands();

}  // namespace vellamor
