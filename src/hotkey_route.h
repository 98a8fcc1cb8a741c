#pragma once
// Which of the four ways the talk key reaches the program (the hotkey route), the portal
// route's fallback to the manual one, the portal's description of the bound trigger, and the
// talk-key label that the HUD, the tray and the pages show.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "route_probe.h"

namespace vellamor {

enum class HotkeyRoute : std::uint8_t { Native = 0, Portal = 1, Device = 2, Manual = 3 };

// The wire name: "native", "portal", "device", "manual".
std::string_view route_name(HotkeyRoute route);

// The route in force: the override when the portal route fell back, else the detected route.
// The first call anywhere runs the detection and blocks its caller until the route is known (at
// most the probe wait); concurrent first callers share that one detection.
HotkeyRoute current_hotkey_route();

// The route detected at start (never Manual), whatever the override says.
HotkeyRoute detected_hotkey_route();

// The detection itself: Native when the session says X11; otherwise the GlobalShortcuts probe
// on a thread of its own, waited for at most `timing.talk_key_wait`: Portal when the portal's
// introspection names org.freedesktop.portal.GlobalShortcuts, else Device (also when the probe
// is late or cannot start; its late answer is dropped). Only the route state runs it in the
// program.
HotkeyRoute detect_hotkey_route(const RouteTiming& timing = kRouteTiming);

// The portal route's fallback: sets the override to Manual. False when it was Manual already
// (the caller then skips its log line and phase change).
bool fall_back_to_manual_route();

// The desktop's description of the trigger bound to the portal shortcut ("" when none).
std::string portal_trigger_description();
// Written by the portal route after binding and on each change; "" when its session ends.
void set_portal_trigger_description(std::string text);

// The talk key as the user sees it: on the Portal route the trigger description, or the
// translation of hotkey.not_bound while there is none; on every other route the stored
// `hotkey` text as it stands, read from settings.json on each call.
std::string hotkey_label();

#ifdef VELLAMOR_TESTING
// Sets (or with nothing, clears) the override, so that tests reach any route without a
// detection; the detected route is not touched.
void set_route_override_for_tests(std::optional<HotkeyRoute> route);
#endif

}  // namespace vellamor
