// The settings window.
#include "settings_window.h"

#include "i18n.h"
#include "log.h"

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
  if (auto w = app.window(settings_label)) {
    if (page) (void)w->eval("location.hash = '" + name + "'");
    (void)w->show();
    (void)w->unminimize();
    (void)w->set_focus();
    return;
  }
  shell::WindowOptions o;
  o.label = settings_label;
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

void eval_in_settings_window(shell::App& app, const std::string& script) {
  auto window = app.window(settings_label);
  if (!window) return;
  // Closed in between: nothing to tell.
  (void)window->eval(script);
}

}  // namespace vellamor
