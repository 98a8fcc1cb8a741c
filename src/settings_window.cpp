// The settings window.
#include "settings_window.h"

namespace vellamor {

void eval_in_settings_window(shell::App& app, const std::string& script) {
  auto window = app.window(settings_label);
  if (!window) return;
  // Closed in between: nothing to tell.
  (void)window->eval(script);
}

}  // namespace vellamor
