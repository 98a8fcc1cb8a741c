#include "second_instance.h"

#include <algorithm>

#include "lib.h"
#include "round.h"
#include "windows.h"

namespace vellamor {

void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string&) {
  if (std::find(args.begin(), args.end(), "toggle") == args.end()) {
    open_settings_window(app);
    return;
  }
  bool recording = false;
  if (auto state = session_state(app)) {
    auto hold = state->lock();
    recording = !hold.broken() && hold->capture.has_value();
  }
  // The lock is released before the round calls, which take it themselves.
  if (recording)
    release_round(app);
  else
    start_round(app, false);
}

}  // namespace vellamor
