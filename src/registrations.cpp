#include "registrations.h"

#include "auth.h"

namespace vellamor {

void install_commands() {
  // Each feature adds its commands here as its bodies exist.
  auth::register_commands();
}

}  // namespace vellamor
