#pragma once
// Showing, hiding and placing the HUD window (label "hud"). Building it comes with the HUD page;
// until a window labelled "hud" exists, these calls do nothing.

#include <cstdint>

#include "platform/shell.h"

namespace vellamor {

inline constexpr const char* kHudLabel = "hud";

// The form of the HUD window, chosen once when it is built.
enum class HudSurface : std::uint8_t { Card = 0, Flat = 1, Canvas = 2 };
HudSurface hud_surface();
void set_hud_surface(HudSurface surface);

// Centres the HUD on the monitor under the pointer (else the window's monitor, else the primary
// monitor) at its current size; does nothing on the Canvas surface. Errors are ignored.
void place_hud(shell::App& app, shell::Window& window);
// When the window "hud" exists: (Canvas: a visible HUD is hidden first, "hud remap"), place,
// show, log "hud show". Any thread.
void show_hud(shell::App& app);
// When the window "hud" exists: hide, log "hud hide". Any thread.
void hide_hud(shell::App& app);

}  // namespace vellamor
