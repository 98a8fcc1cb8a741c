/*
 * Answers the settings page's commands from the stored settings. A save first updates the store
 * and then applies what depends on it: the UI locale with the tray title, then the history
 * retention. The handlers check their arguments before that work starts, so a refused argument
 * changes nothing.
 */
#include "preferences.h"

#include "history.h"
#include "i18n.h"
#include "languages.h"
#include "tray.h"

namespace vellamor {

commands::Answer get_settings() { return settings_to_json(load_settings()); }

commands::Answer save_settings(shell::App& app, const Settings& incoming) {
  std::string stored_locale;
  Settings written;
  // The merge runs inside the update, so the two kept values and the old locale come from the very
  // record being replaced.
  auto saved = update_settings([&](Settings& s) {
    stored_locale = s.ui_locale;
    Settings next = incoming;
    next.hotkey = s.hotkey;
    next.autostart = s.autostart;
    s = std::move(next);
    written = s;
  });
  if (!saved) return fail(commands::report_command_error("settings.save_failed", saved.error()));
  if (written.ui_locale != stored_locale) {
    set_ui_locale(written.ui_locale);
    retitle_tray(app);
  }
  // A failure here answers like a failed save, although the new settings are already stored.
  if (auto enforced = enforce_history_retention(written.history_retention); !enforced)
    return fail(commands::report_command_error("settings.save_failed", enforced.error()));
  return json::Ordered(nullptr);
}

void register_preferences_commands() {
  using J = json::Sorted;
  commands::register_inline("get_settings", [](shell::App&, const J&) { return get_settings(); });
  commands::register_inline("save_settings", [](shell::App& app, const J& args) -> commands::Answer {
    const J* value = TRY(commands::arg_value(args, "save_settings", "incoming"));
    auto incoming = settings_from_json(*value);
    if (!incoming) return fail(commands::arg_error("save_settings", "incoming", incoming.error()));
    return save_settings(app, *incoming);
  });
  commands::register_inline("choose_output_language", [](shell::App& app, const J& args) -> commands::Answer {
    auto tag = TRY(commands::arg_string(args, "choose_output_language", "tag"));
    TRY(set_output_language(app, tag));
    return json::Ordered(nullptr);
  });
}

}  // namespace vellamor
