/*
 * Turns page commands into system and file changes and answers each with a JSON value or a failure
 * report. register_system_commands binds the names to inline handlers; those that set start at
 * login and export the diagnostics hand over to the functions above, which stop at the first step
 * that fails and report it. No state is kept here: what outlasts a call lies in the system, the
 * settings and the config directory.
 */
#include "system_commands.h"

#include "build_config.h"
#include "linux_launch.h"
#include "log.h"
#include "platform/files.h"
#include "report.h"
#include "settings.h"

namespace vellamor {

namespace {
commands::Answer null_answer() { return json::Ordered(nullptr); }
}  // namespace

commands::Answer set_autostart_command(bool on) {
  if (auto set = set_autostart(on); !set)
    return fail(commands::report_autostart_error("general.system_refused", set.error()));
  // Read back instead of trusting `on`, so the stored flag and the answer agree with the system:
  // if true was asked for but false reads back, false is stored and answered.
  bool effective = autostart_enabled();
  if (auto stored = update_settings([effective](Settings& s) { s.autostart = effective; }); !stored)
    return fail(commands::report_command_error("settings.save_failed", stored.error()));
  return json::Ordered(effective);
}

std::string keyboard_help_url() { return std::string(build::kSiteOrigin) + "/support.html#linux-keyboard"; }

std::optional<std::filesystem::path> diagnostics_path() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / "diagnostics.json";
}

commands::Answer export_diagnostics() {
  // dump_pretty writes U+FFFD for bytes of the environment that are not UTF-8.
  std::string text = json::dump_pretty(report::diagnostics_to_json(report::collect_diagnostics()));
  auto dir = config_dir();
  if (!dir) return fail(commands::report_export_failed("cannot locate a config directory"));
  if (auto made = files::create_private_directories(*dir); !made) return fail(commands::report_export_failed(made.error()));
  auto path = *diagnostics_path();
  if (auto written = files::write_private_file(path, text); !written) return fail(commands::report_export_failed(written.error()));
  return json::Ordered(path.string());
}

void register_system_commands() {
  using J = json::Sorted;
  commands::register_inline("set_autostart", [](shell::App&, const J& args) -> commands::Answer {
    // When the argument cannot be read, TRY returns the error from the handler before anything is
    // changed.
    bool on = TRY(commands::arg_bool(args, "set_autostart", "on"));
    return set_autostart_command(on);
  });
  commands::register_inline("autostart_state", [](shell::App&, const J&) -> commands::Answer { return json::Ordered(autostart_enabled()); });
  commands::register_inline("accessibility_state", [](shell::App&, const J&) -> commands::Answer { return json::Ordered(true); });
  commands::register_inline("open_accessibility_settings", [](shell::App&, const J&) { return null_answer(); });
  commands::register_inline("open_keyboard_help", [](shell::App& app, const J&) -> commands::Answer {
    // A page that cannot be opened leaves only a log line; the caller gets null either way.
    if (auto opened = app.open_url(keyboard_help_url()); !opened) log_line("open keyboard help: " + opened.error());
    return null_answer();
  });
  commands::register_inline("export_diagnostics", [](shell::App&, const J&) { return export_diagnostics(); });
}

}  // namespace vellamor
