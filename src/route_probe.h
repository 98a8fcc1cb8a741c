#pragma once
// What both route choices (the talk key's and the typing's) ask of the desktop: whether the
// session says it is X11, and what the desktop portal offers. Each route decides once per
// process from these answers.

#include <chrono>
#include <string>

#include "common.h"

namespace vellamor {

struct RouteTiming {
  // How long the first asker of the talk-key route waits for the GlobalShortcuts probe.
  std::chrono::steady_clock::duration talk_key_wait = std::chrono::seconds(2);
  // The reply timeout of the portal's Introspect.
  std::chrono::steady_clock::duration introspect_timeout = std::chrono::milliseconds(1500);
};
inline constexpr RouteTiming kRouteTiming{};

// XDG_SESSION_TYPE is exactly three characters, "x11" in any ASCII case.
bool is_x11_session();

// On a private session-bus connection made for this call and closed after it: the desktop
// portal's introspection XML, with the given reply timeout. Fails when there is no bus, no
// portal, no answer in time, or an answer without text.
Result<std::string> introspect_desktop_portal(std::chrono::steady_clock::duration reply_timeout);

}  // namespace vellamor
