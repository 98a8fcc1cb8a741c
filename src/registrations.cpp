/*
 * Builds the command table of the page bridge in one pass: feature modules add their own commands,
 * and two hotkey commands are bound here as thin inline adapters. The same pass hands the tray its
 * callbacks, which run later, when the tray calls them, so the sign-in state is read afresh each
 * time.
 */
#include "registrations.h"

#include "account_commands.h"
#include "auth.h"
#include "commands.h"
#include "current_phase.h"
#include "history_commands.h"
#include "hotkey_commands.h"
#include "language_picker.h"
#include "oauth.h"
#include "portal.h"
#include "preferences.h"
#include "promotion.h"
#include "report.h"
#include "system_commands.h"
#include "tray.h"
#include "ui_commands.h"

namespace vellamor {

void install_commands() {
  // Each feature adds its commands here as its bodies exist.
  auth::register_commands();
  oauth::register_commands();
  promotion::register_commands();
  report::register_commands();
  register_current_phase_command();
  register_ui_commands();
  register_account_commands();
  register_system_commands();
  register_preferences_commands();
  register_history_commands();
  register_language_picker_command();
  // The tray sits below the account; it reaches the sign-in state and the sign-out through these.
  set_tray_hooks({
      .signed_in = [] { return auth::current_session().has_value(); },
      .quota_changed = notify_quota_changed,
      .sign_out = complete_sign_out,
  });
  commands::register_inline("set_hotkey", [](shell::App& app, const json::Sorted& args) -> commands::Answer {
    auto raw = commands::arg_string(args, "set_hotkey", "raw");
    // When arg_string fails, its error text becomes the command's answer and set_hotkey is not
    // called.
    if (!raw) return fail(raw.error());
    return set_hotkey(app, *raw);
  });
  register_portal_commands();
  commands::register_inline("hotkey_status",
                            [](shell::App&, const json::Sorted&) -> commands::Answer { return hotkey_status(); });
}

}  // namespace vellamor
