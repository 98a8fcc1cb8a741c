#include "registrations.h"

#include "auth.h"
#include "oauth.h"

namespace vellamor {

void install_commands() {
  // Each feature adds its commands here as its bodies exist.
  auth::register_commands();
  oauth::register_commands();
}

}  // namespace vellamor
