#pragma once
// The HUD window (label "hud", page index.html): built once, hidden, by the setup hook; then only
// shown, hidden and placed. Until a window labelled "hud" exists, show and hide do nothing.

#include <cstdint>
#include <optional>

#include "common.h"
#include "platform/shell.h"

typedef struct _GtkWidget GtkWidget;

namespace vellamor {

inline constexpr const char* kHudLabel = "hud";

// The form of the HUD window, chosen once when it is built.
enum class HudSurface : std::uint8_t { Card = 0, Flat = 1, Canvas = 2 };
HudSurface hud_surface();
void set_hud_surface(HudSurface surface);

// The nominal logical sizes of the Card and the Flat surface.
inline constexpr shell::LogicalSize kHudCardSize{480, 148};
inline constexpr shell::LogicalSize kHudFlatSize{344, 90};

// The options the HUD window is built with (hidden, see-through, undecorated, on top, unfocused);
// on Wayland it is maximised and resizable, as the Canvas surface covers the output.
shell::WindowOptions hud_window_options(bool wayland);

// Builds the HUD window hidden and settles the surface: Canvas on Wayland (given up for Card,
// with a log line, when click-through cannot be confirmed), Flat on an X11 screen without
// compositing, Card otherwise. Does nothing when the window exists. Only a failed build is an
// error. Any thread; the GTK work runs on the main thread.
Result<void> build_hud(shell::App& app);

// Click-through of the Canvas surface: whether the window has its GDK window, which carries the
// empty input shape. The shape itself is set by the shell's ignore-cursor-events switch, now and
// at every map. Main thread.
bool make_click_through(GtkWindow* window);
// Handler of the "map" signal of the HUD's GTK window: make_click_through, answer ignored.
void hud_click_through_callback(GtkWidget* widget, void* data);

// The HUD's logical size for placing it: the inner size over the scale factor when both are
// known and give positive sizes, else the surface's nominal size.
shell::LogicalSize hud_size(std::optional<shell::PhysicalSize> inner, std::optional<double> scale, HudSurface surface);
// The logical top-left corner that centres a HUD of that logical size on the monitor (whose
// position and size are physical pixels).
shell::LogicalPosition hud_origin(const shell::Monitor& monitor, shell::LogicalSize hud);

// Centres the HUD on the monitor under the pointer (else the window's monitor, else the primary
// monitor) at its current size; does nothing on the Canvas surface. Errors are ignored.
void place_hud(shell::App& app, shell::Window& window);
// When the window "hud" exists: (Canvas: a visible HUD is hidden first, "hud remap"), place,
// show, log "hud show". Any thread.
void show_hud(shell::App& app);
// When the window "hud" exists: hide, log "hud hide". Any thread.
void hide_hud(shell::App& app);

}  // namespace vellamor
