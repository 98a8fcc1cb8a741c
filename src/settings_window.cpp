// The settings window.
#include "settings_window.h"

namespace vellamor {

void eval_in_settings_window(shell::App& app, const std::string& script) {
  // Posted: the callers may be runtime threads, which never wait for the main loop. A window
  // that is not open then has nothing to be told.
  app.post_eval(kSettingsLabel, script);
}

}  // namespace vellamor
