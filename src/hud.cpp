// The HUD window: building it, showing, hiding and placing it.
#include "hud.h"

#include <gtk/gtk.h>

#include <atomic>
#include <cstring>

#include "log.h"

namespace vellamor {

namespace {
// Atomic because build_hud sets it while show_hud and place_hud may read it from another thread.
std::atomic<HudSurface> surface{HudSurface::Card};

// Main thread.
bool display_is_wayland() {
  // Compares the GObject type name, which needs no Wayland-specific GDK header. Without a default
  // display the answer is false.
  GdkDisplay* display = gdk_display_get_default();
  return display && std::strcmp(G_OBJECT_TYPE_NAME(display), "GdkWaylandDisplay") == 0;
}

shell::LogicalSize nominal_size(HudSurface s) { return s == HudSurface::Flat ? kHudFlatSize : kHudCardSize; }
}  // namespace

HudSurface hud_surface() { return surface.load(); }
void set_hud_surface(HudSurface s) { surface.store(s); }

bool make_click_through(GtkWindow* window) { return window && gtk_widget_get_window(GTK_WIDGET(window)) != nullptr; }

void hud_click_through_callback(GtkWidget* widget, void*) { (void)make_click_through(GTK_WINDOW(widget)); }

shell::WindowOptions hud_window_options(bool wayland) {
  shell::WindowOptions o;
  o.label = kHudLabel;
  o.url = shell::page_url("index.html");
  o.title = "Vellamor";
  o.inner_size = kHudCardSize;
  o.resizable = wayland;
  o.maximized = wayland;
  o.visible = false;
  o.transparent = true;
  o.decorations = false;
  o.always_on_top = true;
  o.focused = false;
  o.skip_taskbar = true;
  return o;
}

Result<void> build_hud(shell::App& app) {
  // A second call leaves the existing window and its surface as they are.
  if (app.window(kHudLabel)) return {};
  // When the main-thread call yields no value, the window is built with the options for a session
  // without Wayland.
  bool wayland = app.run_on_main_and_wait(display_is_wayland).value_or(false);
  auto built = app.build_window(hud_window_options(wayland));
  if (!built) return fail(built.error());
  shell::Window window = *built;

  if (wayland) {
    set_hud_surface(HudSurface::Canvas);
  } else {
    // An opaque card where nothing composites: a transparent window would show garbage around it.
    bool composited = app.run_on_main_and_wait([&] {
                           auto gtk = window.gtk_window();
                           GdkScreen* screen = gtk ? gtk_widget_get_screen(GTK_WIDGET(*gtk)) : nullptr;
                           // An unknown screen counts as composited, and so does a failed
                           // main-thread call, so Flat is chosen just on a definite "no".
                           return !screen || gdk_screen_is_composited(screen);
                         }).value_or(true);
    set_hud_surface(composited ? HudSurface::Card : HudSurface::Flat);
    if (!composited) {
      (void)window.set_size(kHudFlatSize);
      // Nothing blends this window with what lies below it: each frame of the page must cover
      // the last one whole, or the texts of a state linger faintly under the next. On black the
      // card keeps the look a screen without compositing always gave it.
      (void)window.set_opaque_background({0, 0, 0});
    }
  }

  // Placed before it is shown, so that it does not first appear elsewhere. The window is shown
  // here for the set-up below and hidden again before the function returns.
  place_hud(app, window);
  (void)window.show();
  (void)window.set_ignore_cursor_events(true);

  // A Canvas covers the whole output, so it is kept only if the check for click-through succeeds;
  // otherwise it would swallow clicks meant for the windows below.
  if (hud_surface() == HudSurface::Canvas) {
    bool confirmed = app.run_on_main_and_wait([&] {
                          auto gtk = window.gtk_window();
                          if (!gtk) return false;
                          // Realizing creates the GDK window that make_click_through looks for;
                          // without it the check could fail merely because the widget has none
                          // yet.
                          gtk_widget_realize(GTK_WIDGET(*gtk));
                          g_signal_connect_data(*gtk, "map", G_CALLBACK(hud_click_through_callback), nullptr, nullptr,
                                                GConnectFlags(0));
                          return make_click_through(*gtk);
                        }).value_or(false);
    // Also reached when the main-thread call itself fails. The surface changes to Card before the
    // window shrinks, so from then on place_hud positions it instead of returning early.
    if (!confirmed) {
      log_line("hud: click-through not confirmed, giving up the screen-sized canvas");
      set_hud_surface(HudSurface::Card);
      (void)window.unmaximize();
      (void)window.set_size(kHudCardSize);
    }
  }
  (void)window.hide();
  return {};
}

shell::LogicalSize hud_size(std::optional<shell::PhysicalSize> inner, std::optional<double> scale, HudSurface s) {
  // For example, an inner size of 960 x 296 at scale 2 gives 480 x 148. A scale of zero or less is
  // refused before the division, and an empty size falls through to the nominal one.
  if (inner && scale && *scale > 0) {
    shell::LogicalSize size{inner->width / *scale, inner->height / *scale};
    if (size.width > 0 && size.height > 0) return size;
  }
  return nominal_size(s);
}

shell::LogicalPosition hud_origin(const shell::Monitor& monitor, shell::LogicalSize hud) {
  // Works in physical pixels and divides at the end. A 480 x 148 HUD on a 2560 x 1440 monitor at x
  // 1920, y 0 and scale 2 takes 960 x 296 pixels, so its corner is (1920 + 800) / 2 = 1360 and 572
  // / 2 = 286. An unusable scale counts as 1.
  double s = monitor.scale > 0 ? monitor.scale : 1;
  return {(monitor.position.x + (monitor.size.width - hud.width * s) * 0.5) / s,
          (monitor.position.y + (monitor.size.height - hud.height * s) * 0.5) / s};
}

void place_hud(shell::App& app, shell::Window& window) {
  if (hud_surface() == HudSurface::Canvas) return;
  std::optional<shell::Monitor> monitor;
  // Two tests each time: the call must succeed and must also hold a value. Either miss leaves
  // `monitor` empty for the next fallback.
  if (auto cursor = app.cursor_position(); cursor && *cursor) {
    if (auto m = app.monitor_from_point(**cursor); m && *m) monitor = **m;
  }
  if (!monitor) {
    if (auto m = window.current_monitor(); m && *m) monitor = **m;
  }
  if (!monitor) {
    if (auto m = app.primary_monitor(); m && *m) monitor = **m;
  }
  // With no monitor known the window keeps its position.
  if (!monitor) return;
  // A failed query becomes an empty optional, which makes hud_size use the nominal size of the
  // surface.
  auto inner = window.inner_size();
  auto scale = window.scale_factor();
  auto size = hud_size(inner ? std::optional(*inner) : std::nullopt, scale ? std::optional(*scale) : std::nullopt,
                       hud_surface());
  (void)window.set_position(hud_origin(*monitor, size));
}

void show_hud(shell::App& app) {
  auto window = app.window(kHudLabel);
  if (!window) return;
  // Hiding first makes the show below map the window again, which a show of a visible window would
  // not do. If the visibility cannot be read, it counts as hidden.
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
