/*
 * Answers the settings page's history requests by turning the results of the history functions
 * into JSON: a list for a read, null for a completed change, an error text for a failure. A copy
 * also opens a clipboard connection that must outlive the command, so it is handed to
 * KEPT_CLIPBOARD.
 */
#include "history_commands.h"

#include "history.h"
#include "i18n.h"
#include "platform/json.h"

namespace vellamor {

namespace {
std::string history_failed(std::string_view error) { return commands::report_command_error("history.failed", error); }
}  // namespace

commands::Answer get_history() {
  // Rendering the records as file text and parsing that back gives the page the same keys in the
  // same order as history.json.
  auto parsed = json::parse_ordered(history_file_text(load_history()));
  if (!parsed) return json::Ordered::array();
  return std::move(*parsed);
}

commands::Answer clear_history() {
  if (auto cleared = clear_history_file(); !cleared) return fail(history_failed(cleared.error()));
  return json::Ordered(nullptr);
}

commands::Answer delete_history_item(std::string_view id) {
  auto saved = update_history([id](std::vector<Record>& records) {
    std::erase_if(records, [id](const Record& r) { return r.id == id; });
  });
  if (!saved) return fail(history_failed(saved.error()));
  return json::Ordered(nullptr);
}

commands::Answer copy_history_item(std::string_view id) {
  // Optional, so that a record with an empty text is still copied while an unknown id is an error.
  std::optional<std::string> text;
  for (auto& r : load_history())
    if (r.id == id) {
      text = std::move(r.text);
      break;
    }
  if (!text) return fail(t("history.failed"));
  auto handle = x11::open_clipboard();
  if (!handle) return fail(history_failed(handle.error()));
  if (auto set = set_clipboard_text(*handle, *text); !set) return fail(history_failed(set.error()));
  forget_saved_clipboard();
  {
    // Reached only once the new text is set, so a failed copy leaves the previous handle in place.
    auto kept = KEPT_CLIPBOARD.lock();
    *kept = std::move(*handle);  // an earlier copy's handle is closed here
  }
  return json::Ordered(nullptr);
}

void register_history_commands() {
  using J = json::Sorted;
  commands::register_inline("get_history", [](shell::App&, const J&) { return get_history(); });
  commands::register_inline("clear_history", [](shell::App&, const J&) { return clear_history(); });
  commands::register_inline("delete_history_item", [](shell::App&, const J& args) -> commands::Answer {
    auto id = TRY(commands::arg_string(args, "delete_history_item", "id"));
    return delete_history_item(id);
  });
  commands::register_inline("copy_history_item", [](shell::App&, const J& args) -> commands::Answer {
    auto id = TRY(commands::arg_string(args, "copy_history_item", "id"));
    return copy_history_item(id);
  });
}

}  // namespace vellamor
