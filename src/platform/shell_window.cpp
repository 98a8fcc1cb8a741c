// Webview windows: built by label and URL, found by label, and their operations; events and
// scripts into one window; monitor and pointer queries.
#include <dlfcn.h>

#include <cmath>

#include "platform/shell_internal.h"

// The X headers last: their macros (None, Bool, True...) would reach into everything after them.
#include <X11/Xatom.h>
#include <gdk/gdkx.h>

namespace vellamor::shell {

namespace {

struct DestroyData {
  std::weak_ptr<AppImpl> app;
  std::string label;
  GtkWindow* window;
};

void on_destroy(GtkWidget*, gpointer data) {
  auto* d = static_cast<DestroyData*>(data);
  if (auto app = d->app.lock()) {
    auto it = app->windows.find(d->label);
    if (it != app->windows.end() && it->second.window == d->window) app->windows.erase(it);
  }
}

void free_destroy_data(gpointer data, GClosure*) { delete static_cast<DestroyData*>(data); }

// A window manager that reparents the window on each map (openbox) learns of an input shape only
// from the shape events it selects once it manages the window: a shape set before that, at GTK's
// "map", leaves the frame around the window taking the clicks. So the shape is set again once the
// window is actually mapped.
gboolean on_map_event(GtkWidget* widget, GdkEvent*, gpointer data);

void on_map(GtkWidget* widget, gpointer data) {
  auto* d = static_cast<DestroyData*>(data);
  if (auto app = d->app.lock()) {
    if (auto* rec = app->find_window(d->label); rec && rec->ignore_cursor) apply_input_shape(GTK_WINDOW(widget), true);
  }
}

gboolean on_map_event(GtkWidget* widget, GdkEvent*, gpointer data) {
  on_map(widget, data);
  return FALSE;
}

// A window that shows an embedded page stays on embedded pages: a navigation elsewhere is
// refused (links, scripts, redirects alike). A window built on another URL (the shell's callers
// decide what they build) only keeps its links from leaving. Nothing opens new windows.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  bool own_window = GPOINTER_TO_INT(data) != 0;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri && (is_own_page_uri(uri) || g_str_has_prefix(uri, "about:"))) return FALSE;
  if (own_window || webkit_navigation_action_is_user_gesture(action) ||
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// ---- Hiding a see-through window that a window manager has framed.
//
// A reparenting window manager (openbox) keeps an opaque black window of its own behind ours in
// the frame. Withdrawing ours uncovers it until the manager takes its frame down, and a compositor
// that draws the frame in between shows a black box of the window's size. So the window is first
// made invisible (_NET_WM_WINDOW_OPACITY 0, which the manager copies to its frame), and withdrawn
// once the frame carries it; a manager that never copies it costs the bound below.

constexpr gint64 kFrameFadeBoundUs = 150'000;

constexpr const char* kCpuRendering = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// The libX11 calls GDK offers no form of: libX11 is in the process already, as GDK's own.
struct FrameXlib {
  decltype(&::XQueryTree) query_tree;
  decltype(&::XGetWindowProperty) get_window_property;
  decltype(&::XFree) free;
};

const FrameXlib* frame_xlib() {
  static const std::optional<FrameXlib> loaded = []() -> std::optional<FrameXlib> {
    void* h = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!h) return std::nullopt;
    FrameXlib x{};
    x.query_tree = reinterpret_cast<decltype(x.query_tree)>(dlsym(h, "XQueryTree"));
    x.get_window_property = reinterpret_cast<decltype(x.get_window_property)>(dlsym(h, "XGetWindowProperty"));
    x.free = reinterpret_cast<decltype(x.free)>(dlsym(h, "XFree"));
    if (!x.query_tree || !x.get_window_property || !x.free) return std::nullopt;
    return x;
  }();
  return loaded ? &*loaded : nullptr;
}

// The window manager's frame around a mapped toplevel: its parent, when that is not the root.
std::optional<XID> wm_frame(GdkWindow* gdk) {
  const FrameXlib* xl = frame_xlib();
  GdkDisplay* display = gdk_window_get_display(gdk);
  if (!xl || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  gdk_x11_display_error_trap_push(display);
  int ok = xl->query_tree(gdk_x11_display_get_xdisplay(display), gdk_x11_window_get_xid(gdk), &root, &parent,
                          &children, &n);
  gdk_x11_display_error_trap_pop_ignored(display);
  if (children) xl->free(children);
  if (!ok || parent == 0 || parent == root) return std::nullopt;
  return parent;
}

// True once the frame is drawn fully transparent, or is gone.
bool frame_invisible(GdkDisplay* display, XID frame) {
  const FrameXlib* xl = frame_xlib();
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(display);
  int status = xl->get_window_property(gdk_x11_display_get_xdisplay(display), frame,
                                       gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_WINDOW_OPACITY"), 0,
                                       1, False, XA_CARDINAL, &type, &format, &count, &after, &data);
  bool gone = gdk_x11_display_error_trap_pop(display) != 0;
  bool invisible = gone || (status == Success && data && format == 32 && count == 1 &&
                            *reinterpret_cast<unsigned long*>(data) == 0);
  if (data) xl->free(data);
  return invisible;
}

struct PendingHide {
  std::weak_ptr<AppImpl> app;
  std::string label;
  GtkWindow* window;
  XID frame;
  gint64 deadline;
};

gboolean finish_hide(gpointer data) {
  auto* p = static_cast<PendingHide*>(data);
  auto app = p->app.lock();
  WindowRec* rec = app ? app->find_window(p->label) : nullptr;
  if (!rec || rec->window != p->window) return G_SOURCE_REMOVE;
  GtkWidget* widget = GTK_WIDGET(p->window);
  if (!frame_invisible(gtk_widget_get_display(widget), p->frame) && g_get_monotonic_time() < p->deadline)
    return G_SOURCE_CONTINUE;
  rec->hide_source = 0;
  gtk_widget_hide(widget);
  // Withdrawn first: the manager lets the frame go before it could copy the opacity back.
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) gdk_window_set_opacity(gdk, 1);
  return G_SOURCE_REMOVE;
}

void free_pending_hide(gpointer data) { delete static_cast<PendingHide*>(data); }

// Main thread. Starts the hide of a see-through window in a manager's frame on a composited
// screen; false when the window is to be hidden at once.
bool hide_behind_frame(const std::shared_ptr<AppImpl>& app, const std::string& label, WindowRec& rec) {
  GtkWidget* widget = GTK_WIDGET(rec.window);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (!rec.transparent || !gdk || !gtk_widget_get_mapped(widget) || !GDK_IS_X11_WINDOW(gdk) ||
      !gdk_screen_is_composited(gtk_widget_get_screen(widget)))
    return false;
  auto frame = wm_frame(gdk);
  if (!frame) return false;
  gdk_window_set_opacity(gdk, 0);
  auto* p = new PendingHide{app, label, rec.window, *frame, g_get_monotonic_time() + kFrameFadeBoundUs};
  rec.hide_source = g_timeout_add_full(G_PRIORITY_DEFAULT, 4, finish_hide, p, free_pending_hide);
  return true;
}

// Main thread. A show that comes while a hide waits takes the window back as it is.
void cancel_hide(WindowRec& rec) {
  if (!rec.hide_source) return;
  g_source_remove(rec.hide_source);
  rec.hide_source = 0;
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(rec.window))) gdk_window_set_opacity(gdk, 1);
}

// ---- Showing a see-through window on a compositing screen.
//
// WebKit draws nothing into a withdrawn window: mapped again, the window first shows the last
// frame drawn before its hide (the previous round's card) until the page's next frame comes, and
// its very first map waits for WebKit's compositor to start, which takes seconds on a software
// GL. So such a window is mapped fully transparent (_NET_WM_WINDOW_OPACITY 0, which a framing
// manager copies to its frame at once), its page draws what it shows now (the handler it gave
// the bridge's onShow, then three frames), the view paints that frame into the window, and only
// then does the window turn opaque. A hide that comes meanwhile lets the page finish unseen and
// withdraws the window after: the hidden show at build time starts the compositor that way.

// How often a reveal still waiting looks whether its page can still answer. A page that never
// will (a web process gone or stuck in a busy script, which WebKit marks unresponsive) does not
// keep its window unseen; one whose process answers is drawing, only slowly (a loaded machine
// takes longer than this for the frames of a window just mapped), and its frame ends the wait:
// a window let on the screen before it showed nothing, then the card late. Even a page that
// answers holds its window unseen for at most kRevealLooks looks: one that answers yet never
// draws (its frames never come) must not hide the window for good.
constexpr guint kRevealBoundMs = 5000;
constexpr unsigned kRevealLooks = 6;

constexpr const char* kRevealScript =
    "const bridge = window.__VELLAMOR__;"
    "if (bridge && bridge._show) await bridge._show();"
    "for (let i = 0; i < 3; ++i) await new Promise((done) => requestAnimationFrame(done));";

struct RevealTicket {
  std::weak_ptr<AppImpl> app;
  std::string label;
  GtkWindow* window;
  unsigned serial;
  gulong handler = 0;
  unsigned looks = 0;  // of the reveal's bound
};

void free_ticket(gpointer data, GClosure* = nullptr) { delete static_cast<RevealTicket*>(data); }
void free_ticket_notify(gpointer data) { free_ticket(data); }

// The window of a ticket whose show is still the one in progress.
WindowRec* still_revealing(const RevealTicket& t, std::shared_ptr<AppImpl>& app) {
  app = t.app.lock();
  WindowRec* rec = app ? app->find_window(t.label) : nullptr;
  if (!rec || rec->window != t.window || rec->reveal_serial != t.serial || !rec->revealing) return nullptr;
  return rec;
}

// Main thread. The page has drawn (or the bound passed): shown, or withdrawn when a hide came.
void end_reveal(const std::shared_ptr<AppImpl>& app, const std::string& label, WindowRec& rec) {
  rec.revealing = false;
  GtkWidget* widget = GTK_WIDGET(rec.window);
  if (rec.hide_when_drawn) {
    rec.hide_when_drawn = false;
    if (!hide_behind_frame(app, label, rec)) {
      gtk_widget_hide(widget);
      if (GdkWindow* gdk = gtk_widget_get_window(widget)) gdk_window_set_opacity(gdk, 1);
    }
    return;
  }
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) gdk_window_set_opacity(gdk, 1);
  gdk_display_flush(gtk_widget_get_display(widget));
}

void on_after_paint(GdkFrameClock* clock, gpointer data) {
  auto* t = static_cast<RevealTicket*>(data);
  std::shared_ptr<AppImpl> app;
  WindowRec* rec = still_revealing(*t, app);
  std::string label = t->label;
  g_signal_handler_disconnect(clock, t->handler);  // frees the ticket
  if (rec) end_reveal(app, label, *rec);
}

// The page's frame is on its way to the view: painted into the window at the next frame of GTK.
void on_page_drawn(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealTicket> t(static_cast<RevealTicket*>(data));
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr))
    g_object_unref(value);
  std::shared_ptr<AppImpl> app;
  WindowRec* rec = still_revealing(*t, app);
  if (!rec) return;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(rec->window));
  GdkFrameClock* clock = gdk ? gdk_window_get_frame_clock(gdk) : nullptr;
  if (!clock) {
    end_reveal(app, t->label, *rec);
    return;
  }
  RevealTicket* next = t.release();
  next->handler = g_signal_connect_data(clock, "after-paint", G_CALLBACK(on_after_paint), next, free_ticket,
                                        GConnectFlags(0));
  gtk_widget_queue_draw(GTK_WIDGET(rec->view));
}

void ask_page(WindowRec& rec, RevealTicket* t) {
  webkit_web_view_call_async_javascript_function(rec.view, kRevealScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_page_drawn, t);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* t = static_cast<RevealTicket*>(data);
  std::shared_ptr<AppImpl> app;
  WindowRec* rec = still_revealing(*t, app);
  auto* copy = rec ? new RevealTicket{t->app, t->label, t->window, t->serial} : nullptr;
  g_signal_handler_disconnect(view, t->handler);  // frees the ticket
  if (copy) ask_page(*rec, copy);
}

gboolean reveal_bound(gpointer data) {
  auto* t = static_cast<RevealTicket*>(data);
  std::shared_ptr<AppImpl> app;
  WindowRec* rec = still_revealing(*t, app);
  if (!rec) return G_SOURCE_REMOVE;
  if (++t->looks < kRevealLooks && webkit_web_view_get_is_web_process_responsive(rec->view)) return G_SOURCE_CONTINUE;
  end_reveal(app, t->label, *rec);
  return G_SOURCE_REMOVE;
}

// Main thread. Maps the window unseen and starts a reveal; an earlier one still going is moot.
void show_when_drawn(const std::shared_ptr<AppImpl>& app, const std::string& label, WindowRec& rec) {
  GtkWidget* widget = GTK_WIDGET(rec.window);
  if (rec.hide_source) {
    // A show during the hide's wait for the frame: the window comes back, once it shows the
    // page's state of now.
    g_source_remove(rec.hide_source);
    rec.hide_source = 0;
  } else if (!rec.revealing && gtk_widget_get_visible(widget)) {
    return;
  }
  gtk_widget_realize(widget);
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) gdk_window_set_opacity(gdk, 0);
  gtk_widget_show(widget);
  gdk_display_flush(gtk_widget_get_display(widget));
  rec.revealing = true;
  rec.hide_when_drawn = false;
  const unsigned serial = ++rec.reveal_serial;
  g_timeout_add_full(G_PRIORITY_DEFAULT, kRevealBoundMs, reveal_bound, new RevealTicket{app, label, rec.window, serial},
                     free_ticket_notify);
  auto* t = new RevealTicket{app, label, rec.window, serial};
  if (webkit_web_view_is_loading(rec.view)) {
    t->handler = g_signal_connect_data(rec.view, "load-changed", G_CALLBACK(on_load_changed), t, free_ticket,
                                       GConnectFlags(0));
    return;
  }
  ask_page(rec, t);
}

Monitor monitor_info(GdkMonitor* monitor) {
  Monitor m;
  GdkRectangle geo;
  gdk_monitor_get_geometry(monitor, &geo);
  int scale = gdk_monitor_get_scale_factor(monitor);
  m.scale = scale;
  m.position = {geo.x * scale, geo.y * scale};
  m.size = {geo.width * scale, geo.height * scale};
  if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
  return m;
}

Result<WindowRec*> find(AppImpl& app, const std::string& label) {
  if (auto* rec = app.find_window(label)) return rec;
  return fail("window " + label + " not found");
}

// Main thread. The payload travels as an argument of the called function, never as script text.
void send_event(WindowRec& rec, const std::string& event, const std::string& payload_text) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "e", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&b, "{sv}", "p", g_variant_new_string(payload_text.c_str()));
  webkit_web_view_call_async_javascript_function(rec.view, "if (window.__VELLAMOR__) window.__VELLAMOR__._emit(e, p);",
                                                 -1, g_variant_builder_end(&b), nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
}

// Main thread.
void evaluate(WindowRec& rec, const std::string& script) {
  webkit_web_view_evaluate_javascript(rec.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace

void apply_input_shape(GtkWindow* window, bool ignore) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk) return;
  if (ignore) {
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
  }
}

Result<Window> App::build_window(WindowOptions o) {
  if (!impl_) return fail("build window: no application");
  auto impl = impl_;
  auto r = run_on_main_and_wait([&]() -> Result<void> {
    if (!impl->webkit_ready) return fail("build window " + o.label + ": the application has not started");
    if (impl->find_window(o.label)) return fail("build window: a window labelled " + o.label + " already exists");

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(win);
    gtk_window_set_application(w, impl->gtk);
    gtk_window_set_title(w, o.title.c_str());
    gtk_window_set_resizable(w, o.resizable);
    gtk_window_set_decorated(w, o.decorations);
    gtk_window_set_keep_above(w, o.always_on_top);
    if (!o.focused) {
      gtk_window_set_accept_focus(w, FALSE);
      gtk_window_set_focus_on_map(w, FALSE);
    }
    gtk_window_set_skip_taskbar_hint(w, o.skip_taskbar);
    gtk_window_set_skip_pager_hint(w, o.skip_taskbar);
    if (o.transparent) {
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) gtk_widget_set_visual(win, rgba);
      gtk_widget_set_app_paintable(win, TRUE);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, "web-context",
                                              webkit_web_context_get_default(), nullptr));
    g_object_unref(ucm);  // the view holds it
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Our pages are small static forms: drawn in software, the web process keeps no GL
    // compositing buffers, which were most of its growth when the HUD was first shown.
    // Except a see-through page on a compositing desktop: the software path lays each update
    // over what the view showed before, so where a frame is more transparent than the last
    // (a card that shrank, a glow that faded) the old pixels stay. Composited frames are whole.
    // Without compositing such a window gets an opaque ground, which hides the layering.
    bool whole_frames = o.transparent && gdk_screen_is_composited(gtk_widget_get_screen(win));
    webkit_settings_set_hardware_acceleration_policy(settings, whole_frames ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                            : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    bool x11 = GDK_IS_X11_DISPLAY(gtk_widget_get_display(win));
    attach_bridge(*impl, ucm, view, o.label);
    for (const auto& script : o.init_scripts) {
      WebKitUserScript* us = webkit_user_script_new(
          script.source.c_str(),
          script.main_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, us);
      webkit_user_script_unref(us);
    }
    if (o.transparent) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view, &clear);
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy),
                     GINT_TO_POINTER(is_own_page_uri(o.url.c_str()) ? 1 : 0));
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));

    int width = static_cast<int>(std::lround(o.inner_size.width));
    int height = static_cast<int>(std::lround(o.inner_size.height));
    gtk_window_set_default_size(w, width, height);
    if (!o.resizable) gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
    if (o.min_inner_size) {
      GdkGeometry geo{};
      geo.min_width = static_cast<int>(std::lround(o.min_inner_size->width));
      geo.min_height = static_cast<int>(std::lround(o.min_inner_size->height));
      gtk_window_set_geometry_hints(w, nullptr, &geo, GDK_HINT_MIN_SIZE);
    }
    if (o.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    if (o.position) gtk_window_move(w, static_cast<int>(std::lround(o.position->x)), static_cast<int>(std::lround(o.position->y)));
    if (o.maximized) gtk_window_maximize(w);

    auto* dd = new DestroyData{impl, o.label, w};
    g_signal_connect_data(win, "destroy", G_CALLBACK(on_destroy), dd, free_destroy_data, GConnectFlags(0));
    auto* md = new DestroyData{impl, o.label, w};
    g_signal_connect_data(win, "map", G_CALLBACK(on_map), md, free_destroy_data, GConnectFlags(0));
    auto* me = new DestroyData{impl, o.label, w};
    g_signal_connect_data(win, "map-event", G_CALLBACK(on_map_event), me, free_destroy_data, GConnectFlags(0));

    WindowRec& rec = impl->windows[o.label] = WindowRec{w, view, false, o.transparent, 0};
    rec.reveal_after_paint = whole_frames && x11;
    gtk_widget_show(GTK_WIDGET(view));
    {
      // The compositor's frames are whole however they are painted, and painted by Skia on the
      // CPU the web process keeps no GL painting caches: on a software GL (no GPU) those were
      // most of its memory, growing round after round. WebKit reads the switch from the
      // environment of the web process, which is started for the view's first load; set only
      // around that start, so no other page or program started later inherits it.
      const bool cpu = rec.reveal_after_paint && !g_getenv(kCpuRendering);
      if (cpu) g_setenv(kCpuRendering, "1", TRUE);
      webkit_web_view_load_uri(view, o.url.c_str());
      if (cpu) g_unsetenv(kCpuRendering);
    }
    if (o.visible) {
      if (rec.reveal_after_paint) show_when_drawn(impl, o.label, rec);
      else gtk_widget_show(win);
    }
    return {};
  });
  if (!r) return fail(r.error());
  if (!*r) return fail(r->error());
  return Window(impl_, o.label);
}

std::optional<Window> App::window(std::string_view label) const {
  if (!impl_) return std::nullopt;
  auto impl = impl_;
  std::string l(label);
  auto r = run_on_main_and_wait([&] { return impl->find_window(l) != nullptr; });
  if (!r || !*r) return std::nullopt;
  return Window(impl_, l);
}

std::vector<std::string> App::window_labels() const {
  if (!impl_) return {};
  auto impl = impl_;
  auto r = run_on_main_and_wait([&] {
    std::vector<std::string> out;
    for (auto& [label, rec] : impl->windows) out.push_back(label);
    return out;
  });
  return r ? *r : std::vector<std::string>{};
}

Result<void> App::emit_to(std::string_view label, std::string_view event, const json::Ordered& payload) {
  std::string l(label), e(event), p = json::dump(payload);
  auto impl = impl_;
  if (!impl) return fail("emit: no application");
  auto r = run_on_main_and_wait([&]() -> Result<void> {
    WindowRec* rec = TRY(find(*impl, l));
    send_event(*rec, e, p);
    return {};
  });
  if (!r) return fail(r.error());
  return *r;
}

void App::post_emit_to(std::string_view label, std::string_view event, const json::Ordered& payload) const {
  if (!impl_) return;
  std::weak_ptr<AppImpl> weak = impl_;
  post_to_main([weak, l = std::string(label), e = std::string(event), p = json::dump(payload)] {
    auto impl = weak.lock();
    if (!impl) return;
    if (auto* rec = impl->find_window(l)) send_event(*rec, e, p);
  });
}

void App::post_eval(std::string_view label, std::string script) const {
  if (!impl_) return;
  std::weak_ptr<AppImpl> weak = impl_;
  post_to_main([weak, l = std::string(label), script = std::move(script)] {
    auto impl = weak.lock();
    if (!impl) return;
    if (auto* rec = impl->find_window(l)) evaluate(*rec, script);
  });
}

Result<std::optional<PhysicalPosition>> App::cursor_position() {
  auto r = run_on_main_and_wait([]() -> std::optional<PhysicalPosition> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
    int scale = m ? gdk_monitor_get_scale_factor(m) : 1;
    return PhysicalPosition{x * scale, y * scale};
  });
  if (!r) return fail(r.error());
  return *r;
}

Result<std::optional<Monitor>> App::monitor_from_point(PhysicalPosition point) {
  auto r = run_on_main_and_wait([&]() -> std::optional<Monitor> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      Monitor m = monitor_info(gdk_display_get_monitor(display, i));
      if (point.x >= m.position.x && point.y >= m.position.y && point.x < m.position.x + m.size.width &&
          point.y < m.position.y + m.size.height)
        return m;
    }
    return std::nullopt;
  });
  if (!r) return fail(r.error());
  return *r;
}

Result<std::optional<Monitor>> App::primary_monitor() {
  auto r = run_on_main_and_wait([]() -> std::optional<Monitor> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    if (!m) return std::nullopt;
    return monitor_info(m);
  });
  if (!r) return fail(r.error());
  return *r;
}

// ---- Window

template <class F>
auto Window::on_window(F&& f) -> decltype(f(static_cast<GtkWindow*>(nullptr))) {
  using R = decltype(f(static_cast<GtkWindow*>(nullptr)));
  auto impl = app_.lock();
  if (!impl) return fail("window " + label_ + ": no application");
  App app(impl);
  auto r = app.run_on_main_and_wait([&]() -> R {
    auto* rec = impl->find_window(label_);
    if (!rec) return fail("window " + label_ + " not found");
    return f(rec->window);
  });
  if (!r) return fail(r.error());
  return std::move(*r);
}

Result<void> Window::show() {
  auto impl = app_.lock();
  std::string label = label_;
  return on_window([impl, label](GtkWindow* w) -> Result<void> {
    auto* rec = impl->find_window(label);
    if (rec && rec->reveal_after_paint) {
      show_when_drawn(impl, label, *rec);
      return {};
    }
    if (rec) cancel_hide(*rec);
    gtk_widget_show(GTK_WIDGET(w));
    return {};
  });
}

Result<void> Window::hide() {
  auto impl = app_.lock();
  std::string label = label_;
  return on_window([impl, label](GtkWindow* w) -> Result<void> {
    auto* rec = impl->find_window(label);
    if (rec && rec->hide_source) return {};
    if (rec && rec->revealing) {
      rec->hide_when_drawn = true;
      return {};
    }
    if (rec && hide_behind_frame(impl, label, *rec)) return {};
    gtk_widget_hide(GTK_WIDGET(w));
    return {};
  });
}

Result<bool> Window::is_visible() {
  return on_window([](GtkWindow* w) -> Result<bool> { return gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE; });
}

Result<void> Window::set_focus() {
  return on_window([](GtkWindow* w) -> Result<void> {
    // Presenting a minimized window would restore it; restoring is unminimize's business, so a
    // minimized window is left as the user put it.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED)) return {};
    gtk_window_present_with_time(w, GDK_CURRENT_TIME);
    return {};
  });
}

Result<void> Window::center() {
  return on_window([](GtkWindow* w) -> Result<void> {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    GdkMonitor* m = gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
    if (!m) m = gdk_display_get_monitor(display, 0);
    if (!m) return fail("centre window: no monitor");
    GdkRectangle area;
    gdk_monitor_get_workarea(m, &area);
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    gtk_window_move(w, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    return {};
  });
}

Result<void> Window::set_size(LogicalSize size) {
  return on_window([size](GtkWindow* w) -> Result<void> {
    int width = static_cast<int>(std::lround(size.width)), height = static_cast<int>(std::lround(size.height));
    if (width <= 0 || height <= 0) return fail("set size: not a positive size");
    if (!gtk_window_get_resizable(w)) {
      if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(w))) gtk_widget_set_size_request(child, width, height);
      // A window not shown yet would take its default size at the first map: a smaller size
      // than the one it was built with would be lost.
      gtk_window_set_default_size(w, width, height);
    }
    gtk_window_resize(w, width, height);
    return {};
  });
}

Result<void> Window::set_min_size(std::optional<LogicalSize> size) {
  return on_window([size](GtkWindow* w) -> Result<void> {
    if (!size) {
      gtk_window_set_geometry_hints(w, nullptr, nullptr, GdkWindowHints(0));
      return {};
    }
    GdkGeometry geo{};
    geo.min_width = static_cast<int>(std::lround(size->width));
    geo.min_height = static_cast<int>(std::lround(size->height));
    gtk_window_set_geometry_hints(w, nullptr, &geo, GDK_HINT_MIN_SIZE);
    return {};
  });
}

Result<void> Window::set_position(LogicalPosition p) {
  return on_window([p](GtkWindow* w) -> Result<void> {
    int x = static_cast<int>(std::lround(p.x)), y = static_cast<int>(std::lround(p.y));
    gtk_window_move(w, x, y);
    // A window hidden after it was shown keeps its old place in GTK's map request; its X window
    // is moved too, so that the next map puts it here.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    if (gdk && !gtk_widget_get_mapped(GTK_WIDGET(w))) gdk_window_move(gdk, x, y);
    return {};
  });
}

Result<void> Window::unminimize() {
  return on_window([](GtkWindow* w) -> Result<void> {
    gtk_window_deiconify(w);
    return {};
  });
}

Result<void> Window::maximize() {
  return on_window([](GtkWindow* w) -> Result<void> {
    gtk_window_maximize(w);
    return {};
  });
}

Result<void> Window::unmaximize() {
  return on_window([](GtkWindow* w) -> Result<void> {
    gtk_window_unmaximize(w);
    return {};
  });
}

Result<void> Window::close() {
  auto impl = app_.lock();
  std::string label = label_;
  return on_window([impl, label](GtkWindow* w) -> Result<void> {
    if (auto* rec = impl->find_window(label)) {
      if (rec->hide_source) g_source_remove(rec->hide_source);
      rec->hide_source = 0;
      rec->revealing = false;
      ++rec->reveal_serial;
    }
    gtk_widget_destroy(GTK_WIDGET(w));
    return {};
  });
}

Result<void> Window::set_ignore_cursor_events(bool ignore) {
  auto impl = app_.lock();
  std::string label = label_;
  return on_window([impl, label, ignore](GtkWindow* w) -> Result<void> {
    if (auto* rec = impl->find_window(label)) rec->ignore_cursor = ignore;
    // Applied now when the window is realized, and again at every map.
    gtk_widget_realize(GTK_WIDGET(w));
    apply_input_shape(w, ignore);
    return {};
  });
}

Result<void> Window::set_opaque_background(Rgb colour) {
  auto impl = app_.lock();
  std::string label = label_;
  return on_window([impl, label, colour](GtkWindow*) -> Result<void> {
    auto* rec = impl->find_window(label);
    if (!rec || !rec->view) return fail("set background: window " + label + " has no page");
    GdkRGBA rgba{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, 1};
    webkit_web_view_set_background_color(rec->view, &rgba);
    return {};
  });
}

Result<void> Window::set_title(std::string title) {
  return on_window([&title](GtkWindow* w) -> Result<void> {
    gtk_window_set_title(w, title.c_str());
    return {};
  });
}

Result<PhysicalSize> Window::inner_size() {
  return on_window([](GtkWindow* w) -> Result<PhysicalSize> {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    return PhysicalSize{width * scale, height * scale};
  });
}

Result<PhysicalPosition> Window::outer_position() {
  return on_window([](GtkWindow* w) -> Result<PhysicalPosition> {
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    return PhysicalPosition{x * scale, y * scale};
  });
}

Result<double> Window::scale_factor() {
  return on_window([](GtkWindow* w) -> Result<double> { return double(gtk_widget_get_scale_factor(GTK_WIDGET(w))); });
}

Result<std::optional<Monitor>> Window::current_monitor() {
  return on_window([](GtkWindow* w) -> Result<std::optional<Monitor>> {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    if (!display || !gdk) return std::optional<Monitor>{};
    GdkMonitor* m = gdk_display_get_monitor_at_window(display, gdk);
    if (!m) return std::optional<Monitor>{};
    return std::optional<Monitor>{monitor_info(m)};
  });
}

Result<void> Window::eval(std::string script) {
  auto impl = app_.lock();
  std::string label = label_;
  return on_window([impl, label, &script](GtkWindow*) -> Result<void> {
    evaluate(*impl->find_window(label), script);
    return {};
  });
}

Result<GtkWindow*> Window::gtk_window() {
  return on_window([](GtkWindow* w) -> Result<GtkWindow*> { return w; });
}

}  // namespace vellamor::shell
