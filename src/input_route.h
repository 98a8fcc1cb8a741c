#pragma once
// How the program types the polished text: through the RemoteDesktop portal and EI, or through
// X11's XTEST. Decided once per process, on first use, and never changed: a failure on the
// chosen route is reported as such, there is no falling back to the other one at typing time.

#include <cstdint>
#include <string_view>

#include "route_probe.h"

namespace vellamor {

enum class InputRoute : std::uint8_t { Portal = 0, X11 = 1 };

// "Portal" or "X11", as the log names them.
std::string_view input_route_name(InputRoute route);

// The route of this process. The first call anywhere runs the detection on the calling thread
// (bounded by the Introspect reply timeout plus connecting to the bus) and logs
// "input route: <name>"; concurrent first callers wait for that one run.
InputRoute current_input_route();

// The detection itself, without logging: X11 when the session says so; otherwise Portal only
// when the portal's introspection names both org.freedesktop.portal.RemoteDesktop and
// ConnectToEIS; X11 on every failure. Only `current_input_route` runs it in the program.
InputRoute detect_input_route(const RouteTiming& timing = kRouteTiming);

}  // namespace vellamor
