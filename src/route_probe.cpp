/*
 * Answers two questions about the desktop, from the environment and over D-Bus, and caches neither
 * answer.
 */
#include "route_probe.h"

#include <cstdlib>
#include <string_view>

#include "platform/dbus.h"

namespace vellamor {

bool is_x11_session() {
  const char* v = std::getenv("XDG_SESSION_TYPE");
  if (!v) return false;
  std::string_view s(v);
  // Keeps the indexing below in bounds, even for an empty value.
  if (s.size() != 3) return false;
  return (s[0] == 'x' || s[0] == 'X') && s[1] == '1' && s[2] == '1';
}

Result<std::string> introspect_desktop_portal(std::chrono::steady_clock::duration reply_timeout) {
  auto bus = dbus::Connection::session();
  // Only connection failures get this prefix; the introspection result is returned as it comes.
  if (!bus) return fail("session bus: " + bus.error());
  return dbus::introspect(
      dbus::make_proxy(*bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", reply_timeout));
}

}  // namespace vellamor
