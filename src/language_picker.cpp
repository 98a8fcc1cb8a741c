/*
 * Turns the output-language rows into a check-marked menu, keeps that menu in the shared slot and
 * pops it up over the settings window.
 */
#include "language_picker.h"

#include "i18n.h"
#include "settings_window.h"
#include "tray.h"

namespace vellamor {

std::vector<PickerRow> language_picker_rows() {
  std::vector<PickerRow> out;
  // The braces evaluate left to right, so the tag is read before the row is moved.
  for (auto& row : output_language_rows()) out.push_back({"lang:" + row.tag, std::move(row)});
  return out;
}

commands::Answer open_language_picker(shell::App& app) {
  auto window = app.window(kSettingsLabel);
  if (!window) return fail(t("language.unavailable"));
  auto menu = TRY(shell::Menu::create(app));
  for (auto& [id, row] : language_picker_rows()) {
    auto item = TRY(menu.check_item(id, row.label, true, row.checked));
    TRY(menu.append(item));
  }
  {
    // The lock ends with this block, so it is not held during the popup.
    auto held = LANGUAGE_PICKER_MENU.lock();
    *held = menu;  // the previous menu is released here
  }
  TRY(menu.popup_at_pointer(*window));
  return json::Ordered(nullptr);
}

void register_language_picker_command() {
  commands::register_blocking("open_language_picker",
                              [](shell::App& app, const json::Sorted&) { return open_language_picker(app); });
}

}  // namespace vellamor
