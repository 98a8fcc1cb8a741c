// Showing, hiding and placing the HUD.
#include "hud.h"

#include <atomic>

#include "log.h"

namespace vellamor {

namespace {
std::atomic<HudSurface> surface{HudSurface::Card};
}

HudSurface hud_surface() { return surface.load(); }
void set_hud_surface(HudSurface s) { surface.store(s); }

void place_hud(shell::App& app, shell::Window& window) {
  if (hud_surface() == HudSurface::Canvas) return;
  std::optional<shell::Monitor> monitor;
  if (auto cursor = app.cursor_position(); cursor && *cursor) {
    if (auto m = app.monitor_from_point(**cursor); m && *m) monitor = **m;
  }
  if (!monitor) {
    if (auto m = window.current_monitor(); m && *m) monitor = **m;
  }
  if (!monitor) {
    if (auto m = app.primary_monitor(); m && *m) monitor = **m;
  }
  if (!monitor) return;

  double w = hud_surface() == HudSurface::Flat ? 344 : 480;
  double h = hud_surface() == HudSurface::Flat ? 90 : 148;
  auto size = window.inner_size();
  auto scale = window.scale_factor();
  if (size && scale && *scale > 0 && size->width / *scale > 0 && size->height / *scale > 0) {
    w = size->width / *scale;
    h = size->height / *scale;
  }
  double s = monitor->scale > 0 ? monitor->scale : 1;
  double x = (monitor->position.x + (monitor->size.width - w * s) * 0.5) / s;
  double y = (monitor->position.y + (monitor->size.height - h * s) * 0.5) / s;
  (void)window.set_position({x, y});
}

void show_hud(shell::App& app) {
  auto window = app.window(kHudLabel);
  if (!window) return;
  if (hud_surface() == HudSurface::Canvas && window->is_visible().value_or(false)) {
    (void)window->hide();
    log_line("hud remap");
  }
  place_hud(app, *window);
  (void)window->show();
  log_line("hud show");
}

void hide_hud(shell::App& app) {
  auto window = app.window(kHudLabel);
  if (!window) return;
  (void)window->hide();
  log_line("hud hide");
}

}  // namespace vellamor
