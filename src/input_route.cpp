/*
 * Decides once per process whether input goes by the desktop portal or by X11. X11 is the answer
 * whenever the portal cannot be shown to offer what is needed.
 */
#include "input_route.h"

#include <string>

#include "log.h"

namespace vellamor {

std::string_view input_route_name(InputRoute route) { return route == InputRoute::Portal ? "Portal" : "X11"; }

InputRoute detect_input_route(const RouteTiming& timing) {
  if (is_x11_session()) return InputRoute::X11;
  auto xml = introspect_desktop_portal(timing.introspect_timeout);
  // No introspection answer within the timeout also means X11.
  if (!xml) return InputRoute::X11;
  // Plain substring tests: a RemoteDesktop interface too old for ConnectToEIS cannot give us EI.
  const bool remote_desktop = xml->find("org.freedesktop.portal.RemoteDesktop") != std::string::npos;
  const bool eis = xml->find("ConnectToEIS") != std::string::npos;
  return remote_desktop && eis ? InputRoute::Portal : InputRoute::X11;
}

InputRoute current_input_route() {
  // The static makes concurrent first callers wait for one detection, so the route is logged once
  // and stays fixed afterwards.
  static const InputRoute route = [] {
    InputRoute r = detect_input_route();
    log_line("input route: " + std::string(input_route_name(r)));
    return r;
  }();
  return route;
}

}  // namespace vellamor
