/*
 * Opens the settings window and the sign-in window. Each function first looks for a window with
 * its label and brings that one forward; otherwise it fills in the options and builds a new one
 * through build_app_window, the place where a test build adds its scripts. A failed build is
 * logged and goes no further, so callers get no result to check.
 */
#include "windows.h"

#include <map>
#include <mutex>

#include "i18n.h"
#include "log.h"
#include "platform/runtime.h"

namespace vellamor {

#ifdef VELLAMOR_TESTING
namespace {
std::mutex test_scripts_mutex;
std::map<std::string, std::vector<shell::InitScript>, std::less<>> test_scripts;
}  // namespace

// Replaces the whole list kept for the label; an empty list removes the entry. Only windows built
// afterwards are affected.
void set_window_init_scripts_for_tests(std::string label, std::vector<shell::InitScript> scripts) {
  std::lock_guard g(test_scripts_mutex);
  if (scripts.empty()) test_scripts.erase(label);
  else test_scripts[std::move(label)] = std::move(scripts);
}
#endif

Result<shell::Window> build_app_window(shell::App& app, shell::WindowOptions options) {
#ifdef VELLAMOR_TESTING
  {
    std::lock_guard g(test_scripts_mutex);
    // The scripts are copied behind the window's own ones, and the entry stays for the next window
    // with this label.
    if (auto it = test_scripts.find(options.label); it != test_scripts.end())
      options.init_scripts.insert(options.init_scripts.end(), it->second.begin(), it->second.end());
  }
#endif
  return app.build_window(std::move(options));
}

std::string_view settings_page_name(SettingsPage page) {
  switch (page) {
    case SettingsPage::Account: return "account";
    case SettingsPage::Dictation: return "dictation";
    case SettingsPage::History: return "history";
    case SettingsPage::Hotkey: return "hotkey";
    case SettingsPage::General: return "general";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "account";
}

void open_settings_window(shell::App& app, std::optional<SettingsPage> page) {
  std::string name = page ? std::string(settings_page_name(*page)) : std::string();
  if (auto w = app.window(kSettingsLabel)) {
    // Changing the hash moves the loaded page without reloading it. Without a page the window
    // keeps the section it shows.
    if (page) (void)w->eval("location.hash = '" + name + "'");
    (void)w->show();
    (void)w->unminimize();
    (void)w->set_focus();
    return;
  }
  shell::WindowOptions o;
  o.label = kSettingsLabel;
  o.url = shell::page_url("settings.html");
  o.title = t("window.settings");
  o.inner_size = {760, 460};
  o.min_inner_size = shell::LogicalSize{680, 420};
  o.resizable = true;
  o.center = true;
  // Starts at the fragment without an extra history entry.
  if (page) o.init_scripts.push_back({"history.replaceState(null, '', '#" + name + "');", true});
  if (auto built = build_app_window(app, std::move(o)); !built) log_line("settings window: " + built.error());
}

void open_signin_window(shell::App& app) {
  if (auto w = app.window(kSigninLabel)) {
    (void)w->show();
    (void)w->set_focus();
    return;
  }
  shell::WindowOptions o;
  o.label = kSigninLabel;
  o.url = shell::page_url("signin.html");
  o.title = t("window.signin");
  o.inner_size = {400, 476};
  o.resizable = false;
  o.center = true;
  o.visible = true;
  auto built = build_app_window(app, std::move(o));
  if (!built) {
    log_line("sign-in window: " + built.error());
    return;
  }
  (void)built->show();
}

// The handle is taken by value because the coroutine outlives the call: a reference could dangle
// once the one-second sleep suspends it.
asio::awaitable<void> reopen_signin_later(shell::App app) {
  co_await rt::sleep(std::chrono::seconds(1));
  // Building and showing the window wait for the main loop: not on a runtime worker, whose
  // timers (a round's close among them) would wait as long.
  auto open = [app]() mutable { open_signin_window(app); };
  (void)co_await rt::run_blocking(std::move(open));
}

}  // namespace vellamor
