#include "registrations.h"

#include "auth.h"
#include "current_phase.h"
#include "oauth.h"
#include "promotion.h"
#include "report.h"
#include "ui_commands.h"

namespace vellamor {

void install_commands() {
  // Each feature adds its commands here as its bodies exist.
  auth::register_commands();
  oauth::register_commands();
  promotion::register_commands();
  report::register_commands();
  register_current_phase_command();
  register_ui_commands();
}

}  // namespace vellamor
