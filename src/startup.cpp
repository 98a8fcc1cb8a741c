#include "startup.h"

#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "auth.h"
#include "build_config.h"
#include "commands.h"
#include "history.h"
#include "hotkey_route.h"
#include "hotkey_start.h"
#include "hud.h"
#include "input_session_injector.h"
#include "input_session_portal.h"
#include "lib.h"
#include "linux_launch.h"
#include "log.h"
#include "platform/files.h"
#include "registrations.h"
#include "renewal.h"
#include "second_instance.h"
#include "settings.h"
#include "system_commands.h"
#include "talk_key.h"
#include "tray.h"
#include "windows.h"

// The program's embedded pages (pages/, packed at build time).
const vellamor::shell::PageSet& vellamor_pages();

namespace vellamor {

namespace {

// The shell's configuration is put together on a thread with a large stack of its own, joined at
// once, so that the main thread's stack never has to hold it.
constexpr std::size_t kStartThreadStack = std::size_t{8} << 20;

// The HUD's page: a build without it could not start (the HUD window is part of every start).
constexpr const char* kHudPage = "/index.html";

Result<shell::AppOptions> shell_options() {
  shell::AppOptions o;
  o.app_id = build::kAppId;
  o.pages = &vellamor_pages();
  if (!shell::find_page(*o.pages, kHudPage)) return fail(std::string("embedded page ") + kHudPage + " is missing");
  o.setup = setup;
  o.on_second_instance = on_second_instance;
  o.on_command = commands::dispatch_command;
  o.on_menu = on_tray_menu_event;
  // A logout ends the session's programs with SIGTERM, a terminal with SIGHUP or SIGINT: each
  // ends this one as Quit does, so that the rounds' records still on their way reach the history.
  o.exit_signals = {SIGTERM, SIGINT, SIGHUP};
  // The end's own steps and the history's last writes, with room to spare on a loaded machine;
  // past that, the program is stuck and ends as the signal's default action ends it.
  o.exit_signal_bound = std::chrono::ceil<std::chrono::seconds>(kHistoryTiming.flush_at_exit) + std::chrono::seconds(10);
  o.on_exit_signal = [](int number) {
    const char* name = sigabbrev_np(number);
    log_line("ending on " + (name ? "SIG" + std::string(name) : "signal " + std::to_string(number)));
  };
  return o;
}

int shell_failed(const std::string& error) {
  std::fprintf(stderr, "error while running Vellamor: %s\n", error.c_str());
  return kShellFailedStatus;
}

}  // namespace

std::string version_line() {
  return std::string("version ") + build::kVersion + " build " + build::kBuildId + " api " + build::API_BASE;
}

void ignore_file_size_signal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

void sweep_state_temp_files() {
  auto dir = config_dir();
  if (!dir) return;
  // This process's own files are never taken (it runs), so the sweep needs no lock of the files'
  // writers: the history's lock would hold the start up behind a history file that hangs.
  // Only the temporary files of the program's own files: the directory may hold other files of
  // the user's, whose writers name their temporary files the same way.
  std::vector<std::string> names;
  for (const auto& path : {settings_path(), history_path(), history_owner_path(), client_id_path(),
                           recording_limit_path(), token_path(), diagnostics_path()})
    if (path) names.push_back(path->filename().native());
  auto removed = files::remove_stale_temp_files(*dir, names);
  if (!removed) log_line("temporary files not swept: " + removed.error());
  else if (*removed) log_line("temporary files of unfinished writes removed: " + std::to_string(*removed));
}

void migrate_settings_file() {
  auto path = settings_path();
  if (!path) return;
  std::error_code ec;
  auto status = std::filesystem::status(*path, ec);
  if (ec || !std::filesystem::exists(status)) return;
  // Loading and writing back stores the settings in the current form. The defaults that a file
  // with one bad value loads as are never written over it: the user can still repair it.
  LoadedSettings loaded = load_settings_checked();
  switch (loaded.status) {
    case SettingsFile::Absent:
      return;
    case SettingsFile::Unusable:
      log_line("settings migration not saved: settings.json " + loaded.why_unusable);
      return;
    case SettingsFile::Parsed:
      break;
  }
  if (auto written = write_settings(loaded.settings); !written) log_line("settings migration not saved: " + written.error());
}

Result<void> setup(shell::App& app) {
  log_line(version_line());
  // On a desktop without X11 the first question runs the route detection (about 2 s at most).
  log_line("hotkey route: " + std::string(route_name(current_hotkey_route())));
  log_line("package: none");

  if (auto built = build_hud(app); !built) return fail("hud window: " + built.error());
  if (auto built = build_tray(app); !built) return fail("tray: " + built.error());
  update_tray_account_rows();

  start_talk_key(app);

  sweep_state_temp_files();
  migrate_settings_file();
  // The same pass as the hourly one (a settings.json that did not parse prunes nothing), made at once
  // on the retention thread: a history file that hangs must not hold up the start.
  if (auto started = spawn_detached([] { run_history_retention(kHistoryTiming, true); }); !started)
    return fail(started.error());

  // One read of the Secret Service serves the owner, the expiry line and the choice below.
  std::optional<auth::Session> stored = auth::load_session();
  const bool signed_in = stored && auth::session_is_current(stored->session_token, stored->expires_at);
  if (signed_in) record_history_owner(stored->user_id);
  if (stored && !stored->session_token.empty() && !signed_in)
    log_line("stored session expired at " + std::to_string(stored->expires_at) + "; sign-in required");

  if (auto started = spawn_detached([app] { auth::run_session_renewal(app); }); !started) return fail(started.error());

  if (signed_in) {
    notify_quota_changed(app);
    if (auto started = spawn_input_config(); !started) return fail(started.error());
  } else {
    open_signin_window(app);
  }
  return {};
}

int run(int argc, char** argv) {
  keep_large_buffers_apart();
  ignore_file_size_signal();
  prepare_linux_launch();

  std::optional<Result<shell::AppOptions>> options;
  if (auto joined = run_on_thread_and_join(kStartThreadStack, [&] { options = shell_options(); }); !joined)
    return shell_failed("unable to create thread with 8MiB stack");
  if (!options) return shell_failed("the start-up thread ended without the shell's configuration");
  if (!*options) return shell_failed(options->error());

  // GTK ends the process on its own when it cannot open the display; asked first, the failure is
  // reported as the shell's.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return shell_failed(std::string("cannot open display: ") + (display ? display : ""));
  }

  // The commands, and the tray's hooks into the account, before anything can call them.
  install_commands();
  auto created = shell::App::create(std::move(**options));
  if (!created) return shell_failed(created.error());
  shell::App app = *created;
  manage_session(app);
  // The registrar's handler on every route: only the native route registers shortcuts with it.
  install_global_shortcut_handler(app);
  const int status = app.run(argc, argv);
  // The rounds' last records may still be on their way to the history; a file that hangs gives up
  // after the bound rather than keep the program from ending.
  if (!flush_history_writes(kHistoryTiming.flush_at_exit))
    log_line("history writes not finished at exit: " + std::to_string(pending_history_writes()));
  return status;
}

}  // namespace vellamor
