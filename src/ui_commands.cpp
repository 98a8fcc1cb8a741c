// Interface text and route commands.
#include "ui_commands.h"

#include "i18n.h"
#include "languages.h"
#include "settings.h"

namespace vellamor {

// The test is against Manual alone, so a route added to the enum later reports a release edge
// unless it is excluded here as well.
bool route_has_release_edge(HotkeyRoute route) { return route != HotkeyRoute::Manual; }

commands::Answer ui_bundle() {
  std::string locale = ui_locale();
  json::Sorted out = json::Sorted::object();
  out["locale"] = locale;
  // This is the stored choice, while "locale" above is the language in use; the two can differ.
  out["setting"] = load_settings().ui_locale;
  out["system"] = "system";
  json::Sorted languages = json::Sorted::array();
  for (const auto& l : UI_LANGUAGES) languages.push_back({{"tag", l.tag}, {"name", l.name}});
  out["languages"] = std::move(languages);
  json::Sorted strings = json::Sorted::object();
  // Texts are moved out of the returned bundle, so bundle_strings has to hand over a container of
  // its own, not a shared table.
  for (auto& [key, text] : bundle_strings(locale)) strings[key] = std::move(text);
  out["strings"] = std::move(strings);
  return json::Ordered(out);
}

commands::Answer route_info() {
  HotkeyRoute route = current_hotkey_route();
  json::Sorted out = json::Sorted::object();
  out["route"] = std::string(route_name(route));
  out["releaseEdge"] = route_has_release_edge(route);
  out["platform"] = "linux";
  // No updater in this build: the settings page disables its auto-update switch.
  out["updaterConfigured"] = false;
  return json::Ordered(out);
}

commands::Answer language_catalog() { return language_documents(); }

// The lambdas drop the app handle and the arguments, so whatever a page passes to these commands
// has no effect on the answer.
void register_ui_commands() {
  commands::register_inline("ui_bundle", [](shell::App&, const json::Sorted&) { return ui_bundle(); });
  commands::register_inline("route_info", [](shell::App&, const json::Sorted&) { return route_info(); });
  commands::register_inline("language_catalog", [](shell::App&, const json::Sorted&) { return language_catalog(); });
}

}  // namespace vellamor
