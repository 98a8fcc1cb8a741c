/*
 * Starts the one talk-key mechanism that the route in force calls for. The native route registers
 * on the calling thread, while the portal and device routes hand their work to detached threads.
 * On the portal route, one thread gets the sending end of a channel of key edges and the router
 * gets the receiving end. The device route passes its listener a table of calls into the round
 * functions.
 */
#include "hotkey_start.h"

#include <memory>
#include <string>

#include "device_hotkey.h"
#include "hotkey_commands.h"
#include "hotkey_route.h"
#include "hud.h"
#include "i18n.h"
#include "log.h"
#include "phase.h"
#include "round.h"
#include "platform/x11_grabs.h"
#include "portal.h"
#include "settings.h"
#include "windows.h"
#include "talk_key.h"

namespace vellamor {

namespace {

void start_native(shell::App& app, const TalkKeyTiming& timing) {
  ParsedHotkey hotkey;
  {
    // The lock is held just for this copy, so the registration and the error windows below run
    // without it.
    auto held = configured_hotkey().lock();
    hotkey = *held;
  }
  // A protected combination ends here with a log line: no registration is tried and no notice is
  // shown.
  if (is_protected(hotkey)) {
    log_line(t("hotkey.protected"));
    return;
  }
  auto registered = x11::global_shortcuts().register_shortcut(hotkey);
  if (registered) return;
  const std::string& cause = registered.error();
  log_line("hotkey registration failed: " + cause);
  // The cause is told apart by its text, so the error of register_shortcut must keep containing
  // kHotkeyTaken for the "taken" notice to be chosen.
  const bool taken = cause.find(x11::kHotkeyTaken) != std::string::npos;
  std::string notice = t_with(taken ? "hotkey.taken_at_start" : "hotkey.unusable_at_start", "key", load_settings().hotkey);
  set_registration_error(notice);
  show_hud(app);
  fail_round(app, notice, cause, timing.start_notice);
  open_settings_window(app, SettingsPage::Hotkey);
}

// The portal shortcuts thread with a sender of a new edge channel, then the edge router with its
// receiver. A thread that cannot start leaves the portal unbound: the manual route then serves.
void start_portal(shell::App& app) {
  std::string hotkey = load_settings().hotkey;
  auto [tx, rx] = rt::unbounded<HotkeyEdge>();
  auto receiver = std::make_shared<rt::Receiver<HotkeyEdge>>(std::move(rx));
  auto shortcuts = spawn_detached([hotkey = std::move(hotkey), tx = std::move(tx), app]() mutable {
    run_portal_shortcuts(std::move(hotkey), std::move(tx), app);
  });
  // Checked before the router is spawned, so a failed start leaves no router waiting on the
  // channel.
  if (!shortcuts) {
    log_line("portal shortcuts: " + shortcuts.error());
    fall_back_from_portal(app);
    return;
  }
  auto router = spawn_detached([receiver, app]() mutable { route_hotkey_edges(std::move(*receiver), app); });
  if (!router) log_line("hotkey edge router: " + router.error());
}

}  // namespace

void run_device_hotkey(shell::App app) {
  // This function is declared noreturn, so listen_device_hotkey must not return either.
  const DeviceRouteCalls calls{
      .press = [](shell::App& a) { start_round(a, true); },
      .release = [](shell::App& a) { release_round(a); },
      .abort = [](shell::App& a) { abort_round(a); },
      .changed = [](shell::App& a) { notify_hotkey_changed(a); },
  };
  listen_device_hotkey(std::move(app), calls);
}

void start_talk_key(shell::App& app, const TalkKeyTiming& timing) {
  switch (current_hotkey_route()) {
    case HotkeyRoute::Native:
      start_native(app, timing);
      break;
    case HotkeyRoute::Manual:
      log_line("manual hotkey route \xE2\x80\x94 waiting for `vellamor toggle`");
      break;
    case HotkeyRoute::Portal:
      start_portal(app);
      break;
    case HotkeyRoute::Device:
      if (auto started = spawn_detached([app] { run_device_hotkey(app); }); !started)
        log_line("device hotkey thread: " + started.error());
      break;
  }
}

}  // namespace vellamor
