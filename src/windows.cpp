#include "windows.h"

#include "i18n.h"
#include "log.h"
#include "platform/runtime.h"

namespace vellamor {

std::string_view settings_page_name(SettingsPage page) {
  switch (page) {
    case SettingsPage::Account: return "account";
    case SettingsPage::Dictation: return "dictation";
    case SettingsPage::History: return "history";
    case SettingsPage::Hotkey: return "hotkey";
    case SettingsPage::General: return "general";
  }
  return "account";
}

void open_settings_window(shell::App& app, std::optional<SettingsPage> page) {
  std::string name = page ? std::string(settings_page_name(*page)) : std::string();
  if (auto w = app.window(kSettingsLabel)) {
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
  if (auto built = app.build_window(std::move(o)); !built) log_line("settings window: " + built.error());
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
  auto built = app.build_window(std::move(o));
  if (!built) {
    log_line("sign-in window: " + built.error());
    return;
  }
  (void)built->show();
}

asio::awaitable<void> reopen_signin_later(shell::App app) {
  co_await rt::sleep(std::chrono::seconds(1));
  open_signin_window(app);
}

}  // namespace vellamor
