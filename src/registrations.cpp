#include "registrations.h"

#include "auth.h"
#include "commands.h"
#include "current_phase.h"
#include "hotkey_commands.h"
#include "oauth.h"
#include "promotion.h"
#include "report.h"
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
  commands::register_inline("set_hotkey", [](shell::App& app, const json::Sorted& args) -> commands::Answer {
    auto raw = commands::arg_string(args, "set_hotkey", "raw");
    if (!raw) return fail(raw.error());
    return set_hotkey(app, *raw);
  });
  commands::register_inline("hotkey_status",
                            [](shell::App&, const json::Sorted&) -> commands::Answer { return hotkey_status(); });
}

}  // namespace vellamor
