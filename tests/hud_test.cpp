// The HUD as the desktop sees it, on the real shell with the real page: its surface (Flat
// without a compositor, Card with one), its place, that it stays above and out of the taskbar,
// never takes the focus and lets clicks through; and the page drawing what current_phase says.
// ctest runs each suite in its own world (tests/CMakeLists.txt): the surface is chosen once per
// process.
#include <signal.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include "commands.h"
#include "current_phase.h"
#include "hud.h"
#include "i18n.h"
#include "lib.h"
#include "log.h"
#include "scoped_env.h"
#include "page_fixture.h"
#include "ui_commands.h"
#include "xwin.h"

// The X headers last: their macros (None, Bool, Status...) would reach into everything above.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

const vellamor::shell::PageSet& vellamor_pages();

using namespace vellamor;
using namespace std::chrono_literals;
using namespace shelltest;

namespace {

using test::log_text;

// What the page gets from current_phase: set by each case, counted per call.
struct Script {
  std::mutex m;
  json::Sorted payload;
  int calls = 0;
};
Script& script() {
  static Script s;
  return s;
}

json::Sorted payload(const std::string& phase) {
  return {{"phase", phase}, {"detail", ""},         {"level", 0},      {"elapsed", nullptr}, {"elapsedMs", nullptr},
          {"limit", nullptr}, {"remaining", nullptr}, {"releaseEdge", true}, {"flat", false},  {"hotkey", "Ctrl+Alt+Space"}};
}

void answer(json::Sorted p) {
  std::lock_guard g(script().m);
  script().payload = std::move(p);
}

int calls() {
  std::lock_guard g(script().m);
  return script().calls;
}

void install_script() {
  answer(payload("idle"));
  commands::register_inline("current_phase", [](shell::App&, const json::Sorted&) -> commands::Answer {
    std::lock_guard g(script().m);
    ++script().calls;
    return json::Ordered(script().payload);
  });
}

// The HUD, built once per process.
shell::Window hud() {
  static std::optional<shell::Window> w;
  if (!w) {
    auto built = build_hud(app());
    EXPECT_TRUE(built) << (built ? "" : built.error());
    w = app().window(kHudLabel);
    EXPECT_TRUE(w.has_value());
  }
  return *w;
}

// Asks a page for its own state, read from its DOM; the answer is the report tagged `tag`.
void ask_dom(shell::Window w, const std::string& tag) {
  (void)w.eval(
      "(() => { const $ = (id) => document.getElementById(id); const box = (id) => $(id).getBoundingClientRect();"
      "const cs = (id) => getComputedStyle($(id)); const edges = (r) => [r.left, r.top, r.right, r.bottom];"
      "window.__VELLAMOR__.invoke('report', { tag: '" + tag + "', lang: document.documentElement.lang,"
      "flat: document.documentElement.hasAttribute('data-flat'), phase: $('hud').dataset.phase,"
      "ending: $('hud').hasAttribute('data-ending'), state: $('state').textContent, hint: $('hint').textContent,"
      "clock: $('clock').textContent, clockColor: cs('clock').color, glow: cs('hud').boxShadow,"
      "stroke: getComputedStyle($('wave')).stroke, d: $('wave').getAttribute('d'),"
      "stateTop: box('state').top, hintTop: box('hint').top, hintLeft: box('hint').left, hintRight: box('hint').right,"
      "cardLeft: box('hud').left, cardRight: box('hud').right, cardTop: box('hud').top, cardBottom: box('hud').bottom,"
      "dot: edges(document.querySelector('.dot').getBoundingClientRect()), line: edges(box('line')),"
      "easing: document.getAnimations().filter((a) => a instanceof CSSTransition).length }); })()");
}

// A tag no other question of this process carries.
std::string fresh_tag(const std::string& kind) {
  static std::atomic<int> n{0};
  return kind + std::to_string(++n);
}

// A page's own state (an empty object when the page does not answer in time).
json::Sorted dom_of(shell::Window w, std::chrono::milliseconds limit = 5s) {
  const std::string tag = fresh_tag("dom");
  ask_dom(w, tag);
  auto r = mailbox().take_tag(tag, limit);
  return r ? r->args : json::Sorted::object();
}

// The HUD page's own state.
json::Sorted dom() { return dom_of(hud()); }

// Asks a page for its state until an answer satisfies `ok`, and gives that answer (or the last
// one, or an empty object, when `limit` passes first). A page still loading drops a question,
// so one is asked again after a second without an answer; but an answer that comes after that
// second still counts: every question went out after this wait began, so each answer is a
// state of now, and a page that takes longer than the second to answer (a loaded machine, a
// page busy with its load) is heard instead of being asked again and again until the limit.
json::Sorted dom_until_of(shell::Window w, const std::function<bool(const json::Sorted&)>& ok,
                          std::chrono::milliseconds limit = 20s) {
  const std::string series = fresh_tag("until") + "-";
  const auto end = std::chrono::steady_clock::now() + limit;
  auto until = [](std::chrono::steady_clock::time_point t) {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::steady_clock::now()), 0ms);
  };
  auto ours = [&](const Report& r) { return r.args.value("tag", "").starts_with(series); };
  json::Sorted last = json::Sorted::object();
  for (int asked = 0;;) {
    ask_dom(w, series + std::to_string(++asked));
    if (auto r = mailbox().take(ours, until(std::min(std::chrono::steady_clock::now() + 1s, end)))) {
      last = r->args;
      if (ok(last)) return last;
      std::this_thread::sleep_for(50ms);  // answered, not there yet: asked again after a short pause
    }
    if (std::chrono::steady_clock::now() >= end) return last;
  }
}

// The page is up: it answers from its DOM.
void await_page() {
  ASSERT_TRUE(dom_until_of(hud(), [](const json::Sorted& d) { return d.contains("phase"); }, 30s).contains("phase"));
}

json::Sorted dom_until(const std::function<bool(const json::Sorted&)>& ok) { return dom_until_of(hud(), ok); }

// An ordinary application window of another program (tests/data/backdrop.py).
class Backdrop {
 public:
  Backdrop(const std::string& title, xwin::Geometry g, const std::string& colour) {
    std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    clicks_ = dir + "/" + title + ".clicks";
    std::string ready = dir + "/" + title + ".ready";
    std::string src = std::getenv("VELLAMOR_SOURCE_DIR");
    pid_ = std::atoi(sh("/usr/bin/python3 " + src + "/tests/data/backdrop.py " + title + " " + std::to_string(g.x) + " " +
                        std::to_string(g.y) + " " + std::to_string(g.w) + " " + std::to_string(g.h) + " " + colour +
                        " " + clicks_ + " >" + ready + " 2>&1 & echo $!")
                         .c_str());
    EXPECT_TRUE(eventually([&] { return sh("cat " + ready).find("ready") != std::string::npos; }, 30s))
        << sh("cat " + ready);
    id_ = xwin::id_of(title);
  }
  ~Backdrop() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  const std::string& id() const { return id_; }
  std::string clicks() const { return sh("cat " + clicks_ + " 2>/dev/null"); }

 private:
  int pid_ = 0;
  std::string id_, clicks_;
};

std::string screenshot(const std::string& name) {
  std::string png = build_dir() + "/" + name + ".png";
  sh("import -window root '" + png + "'");
  return png;
}

std::string hud_id() { return xwin::id_of("Vellamor"); }

// The window manager is done with a withdrawal once it took WM_STATE away. A window mapped again
// before that has its new states (above included) erased by the late withdrawal, and openbox then
// manages it afresh without them: a window that takes no focus goes below the active one.
bool let_go_by_wm(const std::string& id) {
  return sh("xprop -id " + id + " WM_STATE 2>&1").find("not found") != std::string::npos;
}

void await_hidden(const std::string& id) {
  // xcompmgr can lose a window mapped again before it saw the unmap.
  ASSERT_TRUE(eventually([&] { return xwin::unmapped(id) && let_go_by_wm(id); }));
}

// A round trip through the window manager: once it has answered a change of the number of
// desktops (one added, then taken away again) it has handled every request made before.
void sync_with_wm() {
  auto count = [] { return std::atoi(sh("xprop -root _NET_NUMBER_OF_DESKTOPS | sed 's/.*= //'").c_str()); };
  const int n = count();
  ASSERT_GT(n, 0);
  for (int want : {n + 1, n}) {
    sh("xdotool set_num_desktops " + std::to_string(want));
    ASSERT_TRUE(eventually([&] { return count() == want; })) << count();
  }
}

// build_hud maps the window and withdraws it at once. Openbox either drops that map or manages
// the window and lets it go again; under load it may get there only after the test's first
// show_hud, whose states the late withdrawal then erases. So the first show waits for openbox to
// be done with it.
void await_built_by_wm() {
  std::string id;
  // The window's name reaches the server with the main loop's next flush.
  ASSERT_TRUE(eventually([&] { return !(id = sh("xdotool search --name '^Vellamor$' 2>/dev/null | head -n1")).empty(); }));
  sync_with_wm();
  EXPECT_TRUE(eventually([&] { return xwin::unmapped(id) && let_go_by_wm(id); })) << sh("xprop -id " + id);
}

}  // namespace

// ---- without a compositor

TEST(HudFlat, AnOpaqueSquareCardAboveEverythingThatTakesNeitherFocusNorClicks) {
  set_ui_locale("en");
  Backdrop below("backdrop", {0, 0, 1280, 800}, "0000ff");
  ASSERT_FALSE(below.id().empty());
  std::string active = sh("xdotool getactivewindow");
  ASSERT_EQ(active, below.id());
  sh("xdotool mousemove 100 100");

  // The real current_phase: it reports the flat surface to the page.
  manage_session(app());
  register_current_phase_command();
  ASSERT_TRUE(build_hud(app()));
  EXPECT_EQ(hud_surface(), HudSurface::Flat);
  EXPECT_EQ(hud().is_visible().value_or(true), false);
  EXPECT_EQ(app().window_labels().size(), 1u);
  // Built once: a second call leaves it alone.
  ASSERT_TRUE(build_hud(app()));
  EXPECT_EQ(hud_surface(), HudSurface::Flat);
  await_built_by_wm();

  show_hud(app());
  std::string id = hud_id();
  ASSERT_FALSE(id.empty());
  await_page();
  EXPECT_TRUE(eventually([&] { return xwin::geometry(id) == xwin::Geometry{468, 355, 344, 90}; })) << xwin::geometry(id);

  // Openbox writes the states when it manages the window, which can come after the geometry.
  std::string state;
  EXPECT_TRUE(eventually([&] {
    state = sh("xprop -id " + id + " _NET_WM_STATE");
    for (const char* s : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
      if (state.find(s) == std::string::npos) return false;
    return true;
  })) << state;
  EXPECT_NE(sh("xprop -id " + id + " WM_HINTS").find("accepts input or input focus: False"), std::string::npos);
  // Undecorated: Motif hints with no decorations, and openbox drew no frame around it.
  EXPECT_NE(sh("xprop -id " + id + " _MOTIF_WM_HINTS").find("0x2, 0x0, 0x0"), std::string::npos)
      << sh("xprop -id " + id + " _MOTIF_WM_HINTS");
  EXPECT_EQ(sh("xprop -id " + id + " _NET_FRAME_EXTENTS | sed 's/.*= //'"), "0, 0, 0, 0");
  // The window the user dictates into keeps the keyboard focus.
  EXPECT_EQ(sh("xdotool getactivewindow"), active);

  // A click at the HUD reaches the window below it, at that point.
  sh("xdotool mousemove 100 100 click 1");
  ASSERT_TRUE(eventually([&] { return below.clicks().find("100 100") != std::string::npos; })) << below.clicks();
  sh("xdotool mousemove 640 400 click 1");
  EXPECT_TRUE(eventually([&] { return below.clicks().find("640 400") != std::string::npos; })) << below.clicks()
      << sh("xdotool getmouselocation") << sh("xwininfo -tree -id " + id);

  // The flat card fills its window, square corners included, with the opaque ground.
  std::string png;
  EXPECT_TRUE(eventually([&] {
    png = screenshot("hud_flat");
    return xwin::pixel(png, 469, 356) != "0,0,255" && xwin::pixel(png, 640, 380) != "0,0,255";
  })) << xwin::pixel(png, 469, 356);
  EXPECT_EQ(xwin::pixel(png, 466, 353), "0,0,255");
  EXPECT_EQ(xwin::pixel(png, 814, 447), "0,0,255");
  auto d = dom_until([](const json::Sorted& j) { return j.value("flat", false); });
  EXPECT_TRUE(d.value("flat", false));

  hide_hud(app());
  EXPECT_TRUE(eventually([&] { return xwin::unmapped(id); }));
  std::string log = log_text();
  EXPECT_NE(log.find("hud show"), std::string::npos);
  EXPECT_NE(log.find("hud hide"), std::string::npos);
}

// A picture of one window, read back as pixels.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::array<int, 3>> rgb;
  const std::array<int, 3>& at(int x, int y) const { return rgb[std::size_t(y) * width + x]; }
};

Picture picture_of(const std::string& id, const std::string& name) {
  std::string png = build_dir() + "/" + name + ".png";
  sh("import -window " + id + " '" + png + "'");
  Picture p;
  GError* err = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(png.c_str(), &err);
  if (!pb) {
    ADD_FAILURE() << png << ": " << (err ? err->message : "unreadable");
    if (err) g_error_free(err);
    return p;
  }
  p.width = gdk_pixbuf_get_width(pb);
  p.height = gdk_pixbuf_get_height(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb), channels = gdk_pixbuf_get_n_channels(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      const guchar* c = px + y * stride + x * channels;
      p.rgb.push_back({c[0], c[1], c[2]});
    }
  g_object_unref(pb);
  return p;
}

// The boxes (left, top, right, bottom in window pixels) of what the card shows now: its dot,
// texts, clock and waveform, each only while it takes room.
std::vector<std::array<double, 4>> drawn_boxes() {
  // Its own tag: an answer that came too late for an earlier call is of an earlier state.
  const std::string tag = fresh_tag("boxes");
  (void)hud().eval(
      "(() => { const boxes = []; for (const el of document.querySelectorAll('.dot, #state, #hint, #clock, #line')) {"
      "const r = el.getBoundingClientRect(); if (r.width > 0 && r.height > 0) boxes.push([r.left, r.top, r.right, r.bottom]); }"
      "window.__VELLAMOR__.invoke('report', { tag: '" + tag + "', boxes }); })()");
  auto r = mailbox().take_tag(tag, 10s);
  return r ? r->args["boxes"].get<std::vector<std::array<double, 4>>>() : std::vector<std::array<double, 4>>{};
}

// Where the picture differs from the ground outside the boxes, padded for the glyphs' edges.
struct Stale {
  int count = 0, left = 1 << 20, top = 1 << 20, right = -1, bottom = -1, worst = 0;
};
Stale stale_pixels(const Picture& p, const std::array<int, 3>& ground, const std::vector<std::array<double, 4>>& boxes) {
  Stale s;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      bool inside = false;
      for (const auto& b : boxes)
        inside |= x >= b[0] - 3 && x < b[2] + 3 && y >= b[1] - 3 && y < b[3] + 3;
      if (inside) continue;
      int diff = 0;
      for (int c = 0; c < 3; ++c) diff = std::max(diff, std::abs(p.at(x, y)[c] - ground[c]));
      if (diff == 0) continue;
      ++s.count;
      s.worst = std::max(s.worst, diff);
      s.left = std::min(s.left, x), s.top = std::min(s.top, y), s.right = std::max(s.right, x), s.bottom = std::max(s.bottom, y);
    }
  return s;
}

// Without a compositor nothing blends the window's frames: a state change must leave no trace of
// the state before it where the card now shows its bare ground (the clock gone while recognising,
// the texts of recognising under the failure, the idle hint under listening).
TEST(HudFlat, EachStateIsDrawnAloneOnItsGround) {
  set_ui_locale("en");
  install_script();
  auto flat = [](const std::string& phase) {
    auto p = payload(phase);
    p["flat"] = true;
    return p;
  };
  auto listening = flat("listening");
  listening["elapsed"] = 2;
  listening["elapsedMs"] = 2300;
  listening["limit"] = 120;
  struct Step {
    const char* name;
    json::Sorted payload;
    std::function<bool(const json::Sorted&)> drawn;
  };
  const Step steps[] = {
      {"ready", flat("idle"), [](const json::Sorted& d) { return d.value("hint", "") == "Hold Ctrl+Alt+Space to talk"; }},
      {"listening", listening, [](const json::Sorted& d) { return d.value("clock", "") == "0:02"; }},
      {"recognising", flat("working"), [](const json::Sorted& d) { return d.value("hint", "") == "Just a moment"; }},
      {"failed", flat("failed"), [](const json::Sorted& d) { return d.value("state", "") == "Something went wrong"; }},
  };
  answer(steps[0].payload);
  dom_until(steps[0].drawn);
  show_hud(app());
  std::string id = hud_id();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return xwin::mapped(id); }));
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    answer(step.payload);
    auto d = dom_until(step.drawn);
    ASSERT_TRUE(step.drawn(d)) << json::dump(d);
    ASSERT_TRUE(d.value("flat", false));
    // The card's padding, left of the dot, is ground in every state. Frames reach the X server a
    // little after the page changed: the picture is taken again until it is clean or the bound ends.
    Picture p;
    Stale s;
    eventually([&] {
      p = picture_of(id, std::string("hud_flat_") + step.name);
      if (p.width != 344 || p.height != 90) return false;
      s = stale_pixels(p, p.at(3, 3), drawn_boxes());
      return s.count == 0;
    }, 10s);
    ASSERT_EQ(p.width, 344);
    ASSERT_EQ(p.height, 90);
    EXPECT_EQ(s.count, 0) << "pixels off the ground (worst by " << s.worst << ") within " << s.left << "," << s.top
                          << " - " << s.right << "," << s.bottom << "; ground " << p.at(3, 3)[0] << ","
                          << p.at(3, 3)[1] << "," << p.at(3, 3)[2];
  }
  hide_hud(app());
  await_hidden(id);
  answer(payload("idle"));
}

// ---- with a compositor

TEST(HudCard, ATransparentRoundedCardWithItsGlowCentredAtEachShow) {
  set_ui_locale("en");
  Backdrop below("backdrop", {0, 0, 1280, 800}, "0000ff");
  sh("xdotool mousemove 100 100");
  ASSERT_TRUE(build_hud(app()));
  EXPECT_EQ(hud_surface(), HudSurface::Card);
  await_built_by_wm();
  json::Sorted listening = payload("listening");
  listening["elapsed"] = 3;
  listening["elapsedMs"] = 3200;
  listening["limit"] = 120;
  listening["level"] = 0.8;
  answer(listening);
  await_page();
  show_hud(app());
  std::string id = hud_id();
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(eventually([&] { return xwin::geometry(id) == xwin::Geometry{400, 326, 480, 148}; })) << xwin::geometry(id);
  EXPECT_EQ(xwin::field(id, "Depth"), "32");
  EXPECT_EQ(sh("xdotool getactivewindow"), below.id());
  // Listening at a level of 0.8: the waveform stands out of the flat line.
  dom_until([](const json::Sorted& j) {
    return j.value("clock", "") == "0:03" && j.value("d", "").find("L150.00,16.00") == std::string::npos;
  });

  // The window's corners let the blue through; the card is dark; the red glow tints the blue.
  std::string png;
  EXPECT_TRUE(eventually([&] {
    png = screenshot("hud_card");
    return xwin::pixel(png, 640, 400) != "0,0,255" && xwin::pixel(png, 402, 328) == "0,0,255";
  })) << xwin::pixel(png, 640, 400) << " " << xwin::pixel(png, 402, 328);

  // Hidden and shown again (each hide awaited): still there, still centred.
  for (int round = 0; round < 2; ++round) {
    hide_hud(app());
    await_hidden(id);
    show_hud(app());
    EXPECT_TRUE(eventually([&] { return xwin::mapped(id); }));
    EXPECT_EQ(xwin::geometry(id), (xwin::Geometry{400, 326, 480, 148}));
  }
  std::this_thread::sleep_for(300ms);
  sh("xdotool mousemove 640 400 click 1");
  EXPECT_TRUE(eventually([&] { return below.clicks().find("640 400") != std::string::npos; }));
  hide_hud(app());
  await_hidden(id);
  answer(payload("idle"));
}

// ---- with a compositor: what the desktop shows

// The screen as the X server has it composited, read straight from the server: fast enough to see
// a frame that stays for a few milliseconds.
class ScreenGrab {
 public:
  ScreenGrab() : display_(XOpenDisplay(nullptr)) { EXPECT_NE(display_, nullptr); }
  ~ScreenGrab() {
    if (display_) XCloseDisplay(display_);
  }
  ScreenGrab(const ScreenGrab&) = delete;
  ScreenGrab& operator=(const ScreenGrab&) = delete;

  Picture grab(const xwin::Geometry& g) const { return read(DefaultRootWindow(display_), g); }

  // What a window holds itself (premultiplied by its alpha), whatever the compositor shows.
  Picture own(const std::string& id, int w, int h) const {
    return read(::Window(std::strtoul(id.c_str(), nullptr, 0)), {0, 0, w, h});
  }

  // Whether the compositor draws the window: mapped, and the toplevel it composites (the
  // manager's frame, else the window) not made fully transparent.
  bool shows(const std::string& id) const {
    if (!display_) return false;
    ::Window w = ::Window(std::strtoul(id.c_str(), nullptr, 0)), root = 0, parent = 0, *children = nullptr;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display_, w, &a) || a.map_state != IsViewable) return false;
    unsigned n = 0;
    if (!XQueryTree(display_, w, &root, &parent, &children, &n)) return false;
    if (children) XFree(children);
    ::Window top = parent && parent != root ? parent : w;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool transparent = false;
    if (XGetWindowProperty(display_, top, XInternAtom(display_, "_NET_WM_WINDOW_OPACITY", False), 0, 1, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data && format == 32 && count == 1)
      transparent = *reinterpret_cast<unsigned long*>(data) == 0;
    if (data) XFree(data);
    return !transparent;
  }

 private:
  Picture read(::Window from, const xwin::Geometry& g) const {
    Picture p;
    if (!display_) return p;
    XImage* img = XGetImage(display_, from, g.x, g.y, g.w, g.h, AllPlanes, ZPixmap);
    if (!img) return p;
    p.width = g.w;
    p.height = g.h;
    p.rgb.reserve(std::size_t(g.w) * g.h);
    const bool direct = img->bits_per_pixel == 32 && img->byte_order == LSBFirst;  // the usual, read in place
    for (int y = 0; y < g.h; ++y)
      for (int x = 0; x < g.w; ++x) {
        unsigned long px = 0;
        if (direct) {
          std::uint32_t v;
          std::memcpy(&v, img->data + std::size_t(y) * img->bytes_per_line + std::size_t(x) * 4, 4);
          px = v;
        } else {
          px = XGetPixel(img, x, y);
        }
        p.rgb.push_back({int((px & img->red_mask) >> 16), int((px & img->green_mask) >> 8), int(px & img->blue_mask)});
      }
    XDestroyImage(img);
    return p;
  }

  Display* display_;
};

void save(const Picture& p, const std::string& name) {
  std::vector<guchar> bytes;
  for (const auto& c : p.rgb)
    for (int v : c) bytes.push_back(guchar(v));
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(bytes.data(), GDK_COLORSPACE_RGB, FALSE, 8, p.width, p.height, p.width * 3,
                                           nullptr, nullptr);
  std::string file = name;
  std::replace(file.begin(), file.end(), ' ', '_');
  gdk_pixbuf_save(pb, (build_dir() + "/" + file + ".png").c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
}

// A box in window pixels: left, top, right, bottom.
using Box = std::array<double, 4>;

bool in_box(const Box& b, int x, int y, double pad = 0) {
  return x >= b[0] - pad && x < b[2] + pad && y >= b[1] - pad && y < b[3] + pad;
}

// How far the card's shadow and glow reach beyond its box (a 22 px blur 8 px down; a 24 px glow
// drawn 6 px in), with a pixel to spare.
constexpr double kGlowSides = 24, kGlowTop = 24, kGlowBottom = 32;

// The pixels of `p` that differ from `want` by more than `tolerance` in a channel, where `counts`
// says so.
struct Diff {
  int count = 0, worst = 0, left = 1 << 20, top = 1 << 20, right = -1, bottom = -1;
};
Diff differ(const Picture& p, const Picture& want, int tolerance, const std::function<bool(int, int)>& counts) {
  Diff d;
  if (p.width != want.width || p.height != want.height) {
    d.count = -1;
    return d;
  }
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      if (!counts(x, y)) continue;
      int diff = 0;
      for (int c = 0; c < 3; ++c) diff = std::max(diff, std::abs(p.at(x, y)[c] - want.at(x, y)[c]));
      if (diff <= tolerance) continue;
      ++d.count;
      d.worst = std::max(d.worst, diff);
      d.left = std::min(d.left, x), d.top = std::min(d.top, y), d.right = std::max(d.right, x), d.bottom = std::max(d.bottom, y);
    }
  return d;
}

std::ostream& operator<<(std::ostream& o, const Diff& d) {
  return o << d.count << " pixels off (worst by " << d.worst << ") within " << d.left << "," << d.top << " - "
           << d.right << "," << d.bottom;
}

// What a state draws: its payload, how the page shows it is in, and what of it moves by itself
// (the breathing dot while listening, the sweeping line while recognising).
struct CardState {
  const char* name;
  json::Sorted payload;
  std::function<bool(const json::Sorted&)> drawn;
  bool dot_moves = false, line_moves = false;
};

std::vector<CardState> card_states() {
  auto listening = payload("listening");
  listening["elapsed"] = 2;
  listening["elapsedMs"] = 2300;
  listening["limit"] = 120;
  auto failed = payload("failed");
  failed["detail"] = "The service is busy \u2014 try again shortly";
  return {
      {"ready", payload("idle"), [](const json::Sorted& d) { return d.value("hint", "") == "Hold Ctrl+Alt+Space to talk"; }},
      {"listening", listening, [](const json::Sorted& d) { return d.value("clock", "") == "0:02"; }, true},
      {"recognising", payload("working"), [](const json::Sorted& d) { return d.value("hint", "") == "Just a moment"; },
       false, true},
      {"failed", failed,
       [](const json::Sorted& d) { return d.value("hint", "").starts_with("The service is busy"); }},
      {"listening again", listening, [](const json::Sorted& d) { return d.value("clock", "") == "0:02"; }, true},
      {"out of credits", payload("out-of-credits"),
       [](const json::Sorted& d) { return d.value("hint", "") == "Redeem a code in Settings"; }},
  };
}

// Where the pixels of a state may change by themselves, in window pixels.
std::function<bool(int, int)> still_part(const CardState& s, const json::Sorted& d) {
  Box dot = d.value("dot", Box{}), line = d.value("line", Box{});
  return [=, &s](int x, int y) {
    // The dot's box is taken at some point of its breathing, which scales it down to 0.62.
    return !(s.dot_moves && in_box(dot, x, y, 6)) && !(s.line_moves && in_box(line, x, y, 3));
  };
}

Box card_box(const json::Sorted& d) {
  return {d.value("cardLeft", 0.0), d.value("cardTop", 0.0), d.value("cardRight", 0.0), d.value("cardBottom", 0.0)};
}

bool within_glow(const Box& card, int x, int y) {
  return x >= card[0] - kGlowSides && x < card[2] + kGlowSides && y >= card[1] - kGlowTop && y < card[3] + kGlowBottom;
}

// Three frames of page `w` drawn after now (a loaded machine draws them late, the wait is theirs).
void await_page_frames(shell::Window w) {
  static int n = 0;
  std::string tag = "frames" + std::to_string(++n);
  (void)w.eval("(async () => { for (let i = 0; i < 3; ++i) await new Promise((r) => requestAnimationFrame(r));"
               "window.__VELLAMOR__.invoke('report', { tag: '" + tag + "' }); })()");
  EXPECT_TRUE(mailbox().take_tag(tag, 20s)) << tag;
}

// A picture of the window of page `w` drawn over `desktop`, once it shows, its glow has eased in
// and two pictures, each taken after frames of the page drawn since its easing ended, agree where
// nothing moves by itself. (Two pictures a fixed time apart agreed on a loaded machine while the
// page's last frame of the easing was still on its way, and the picture kept a glow half drawn.)
Picture settled(const ScreenGrab& screen, shell::Window w, const xwin::Geometry& at, const Picture& desktop,
                const std::function<bool(int, int)>& still) {
  Picture last, now;
  EXPECT_TRUE(eventually([&] {
    if (dom_of(w).value("easing", 1) != 0) return false;
    await_page_frames(w);
    last = screen.grab(at);
    await_page_frames(w);
    now = screen.grab(at);
    return differ(now, last, 0, still).count == 0 && differ(now, desktop, 2, [](int, int) { return true; }).count > 0;
  }, 30s));
  return now;
}

// The windows of the last suite's case are gone (its backdrop is closed at its end).
void await_bare_desktop() {
  EXPECT_TRUE(eventually([] { return sh("xdotool search --onlyvisible --name '^backdrop$' 2>/dev/null").empty(); }));
}

const xwin::Geometry kCardAt{400, 326, 480, 148};

// The card built and its page drawn on a bare desktop, the pointer away from it.
void ready_card() {
  set_ui_locale("en");
  sh("xdotool mousemove 100 100");
  await_bare_desktop();
  ASSERT_TRUE(build_hud(app()));
  ASSERT_EQ(hud_surface(), HudSurface::Card);
  await_built_by_wm();
  await_page();
}

// A state drawn alone: a fresh window like the HUD, built hidden at the HUD's place, shown once
// its page shows the state.
Picture drawn_alone(const ScreenGrab& screen, const Picture& desktop, const CardState& s, Picture* own = nullptr) {
  answer(s.payload);
  shell::WindowOptions o = hud_window_options(false);
  o.label = "reference";
  o.title = "Reference";
  o.position = shell::LogicalPosition{double(kCardAt.x), double(kCardAt.y)};
  auto built = app().build_window(std::move(o));
  EXPECT_TRUE(built) << (built ? "" : built.error());
  if (!built) return {};
  shell::Window w = *built;
  auto d = dom_until_of(w, s.drawn);
  EXPECT_TRUE(s.drawn(d)) << json::dump(d);
  (void)w.show();
  std::string id = xwin::id_of("Reference");
  EXPECT_TRUE(eventually([&] { return xwin::geometry(id) == kCardAt; })) << xwin::geometry(id);
  // Laid out in the window's own size only once it shows.
  d = dom_until_of(w, [](const json::Sorted& j) { return j.value("cardLeft", -1.0) > 0; });
  Picture p = settled(screen, w, kCardAt, desktop, still_part(s, d));
  save(p, std::string("hud_card_alone_") + s.name);
  if (own) *own = screen.own(id, kCardAt.w, kCardAt.h);
  (void)w.close();
  EXPECT_TRUE(eventually([] { return sh("xdotool search --onlyvisible --name '^Reference$' 2>/dev/null").empty(); }));
  return p;
}

// On a compositing desktop the card is drawn over what lies below it: a state change must leave
// nothing of the state before it, neither beside the card (the ends of a wider card before it)
// nor on it (an earlier glow, text or dot under its translucent ground).
TEST(HudCard, EachStateIsDrawnAloneOverTheDesktop) {
  ASSERT_NO_FATAL_FAILURE(ready_card());
  ScreenGrab screen;
  const Picture desktop = screen.grab(kCardAt);
  ASSERT_EQ(desktop.width, kCardAt.w);
  const auto states = card_states();
  std::vector<Picture> alone;
  for (const auto& s : states) alone.push_back(drawn_alone(screen, desktop, s));

  answer(states[0].payload);
  dom_until(states[0].drawn);
  show_hud(app());
  std::string id = hud_id();
  ASSERT_TRUE(eventually([&] { return xwin::geometry(id) == kCardAt; })) << xwin::geometry(id);
  for (std::size_t i = 0; i < states.size(); ++i) {
    const CardState& s = states[i];
    SCOPED_TRACE(s.name);
    answer(s.payload);
    auto d = dom_until(s.drawn);
    ASSERT_TRUE(s.drawn(d)) << json::dump(d);
    const Box card = card_box(d);
    const auto still = still_part(s, d);
    Picture p;
    Diff beside, on;
    eventually([&] {
      p = screen.grab(kCardAt);
      beside = differ(p, desktop, 2, [&](int x, int y) { return !within_glow(card, x, y); });
      on = differ(p, alone[i], 12, [&](int x, int y) { return within_glow(card, x, y) && still(x, y); });
      return beside.count == 0 && on.count == 0;
    }, 10s);
    save(p, std::string("hud_card_state_") + s.name);
    EXPECT_EQ(beside.count, 0) << "beside the card " << card[0] << "," << card[1] << " - " << card[2] << "," << card[3]
                               << ": " << beside;
    EXPECT_EQ(on.count, 0) << "on the card, against the state drawn alone: " << on;
  }
  hide_hud(app());
  await_hidden(id);
  answer(payload("idle"));
}

// Rounds one after another, as the program runs them: shown listening, then recognising or a
// failure (a wider card), hidden, sometimes shown again while a hide is on its way. At no moment
// does the screen show a black box where the window is.
TEST(HudCard, NoBlackFrameRoundAfterRound) {
  ASSERT_NO_FATAL_FAILURE(ready_card());
  auto listening = payload("listening");
  listening["elapsed"] = 1;
  listening["elapsedMs"] = 1000;
  listening["level"] = 0.6;
  auto failed = payload("failed");
  failed["detail"] = "The service is busy \u2014 try again shortly";

  std::atomic<bool> stop{false};
  std::atomic<int> grabs{0}, black{0};
  std::string seen;  // the watch's own until it is joined
  const auto start = std::chrono::steady_clock::now();
  auto ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  std::thread watch([&] {
    ScreenGrab screen;
    while (!stop) {
      Picture p = screen.grab(kCardAt);
      ++grabs;
      std::size_t dark = std::count_if(p.rgb.begin(), p.rgb.end(), [](const auto& c) { return c[0] <= 4 && c[1] <= 4 && c[2] <= 4; });
      if (!p.rgb.empty() && dark * 10 >= p.rgb.size() * 9) {
        if (black++ == 0) save(p, "hud_card_black");
        seen += " " + std::to_string(ms());
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  std::string events;
  auto mark = [&](const char* what) { events += " " + std::string(what) + "@" + std::to_string(ms()); };
  for (int round = 0; round < 12; ++round) {
    answer(listening);
    show_hud(app());
    mark("show");
    std::this_thread::sleep_for(std::chrono::milliseconds(250 + 50 * (round % 4)));
    answer(round % 3 == 2 ? failed : payload("working"));
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 60 * (round % 5)));
    hide_hud(app());
    mark("hide");
    if (round % 4 == 1) {
      // The next round starts while the hide is on its way.
      answer(listening);
      show_hud(app());
      mark("show");
      std::this_thread::sleep_for(300ms);
      hide_hud(app());
      mark("hide");
    }
    answer(payload("idle"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + 400 * (round % 3)));
  }
  stop = true;
  watch.join();
  EXPECT_GT(grabs.load(), 100);
  EXPECT_EQ(black.load(), 0) << "black at (ms)" << seen << "; rounds:" << events;
  await_hidden(sh("xdotool search --name '^Vellamor$' 2>/dev/null | head -n1"));
}

// How many pixels of `p` show the state drawn alone in `was` where it differs plainly from both
// `now` (the state that should show) and the desktop, on the parts of both that stand still.
int pixels_of(const Picture& p, const Picture& was, const Picture& now, const Picture& desktop,
              const std::function<bool(int, int)>& still) {
  if (p.width != was.width || p.height != was.height) return 0;
  auto far = [](const std::array<int, 3>& a, const std::array<int, 3>& b, int by) {
    for (int c = 0; c < 3; ++c)
      if (std::abs(a[c] - b[c]) > by) return true;
    return false;
  };
  int n = 0;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      if (!still(x, y) || !far(was.at(x, y), now.at(x, y), 40) || !far(was.at(x, y), desktop.at(x, y), 40)) continue;
      if (!far(p.at(x, y), was.at(x, y), 16) && far(p.at(x, y), now.at(x, y), 16)) ++n;
    }
  return n;
}

// A round ends (recognising, or a failure), the card hides; the next round's show must not bring
// back any of that last card: WebKit draws nothing into a withdrawn window, so a window mapped
// again shows the frame it drew before its hide until the page draws again.
TEST(HudCard, AShowAfterARoundShowsNothingOfThatRoundsLastCard) {
  ASSERT_NO_FATAL_FAILURE(ready_card());
  ScreenGrab screen;
  const Picture desktop = screen.grab(kCardAt);
  const auto states = card_states();
  const CardState& listening = states[1];
  const CardState* last_states[] = {&states[2], &states[3]};  // recognising, failed
  const Picture now = drawn_alone(screen, desktop, listening);
  std::vector<Picture> was;
  for (const CardState* s : last_states) was.push_back(drawn_alone(screen, desktop, *s));

  std::string id;
  for (int round = 0; round < 4; ++round) {
    const CardState& last = *last_states[round % 2];
    SCOPED_TRACE(std::string("round ") + std::to_string(round) + ", ending " + last.name);
    answer(listening.payload);
    show_hud(app());
    if (id.empty()) id = hud_id();
    dom_until(listening.drawn);
    answer(last.payload);
    const auto d_last = dom_until(last.drawn);
    const auto still_last = still_part(last, d_last);
    // The last state is on the screen before the hide.
    ASSERT_TRUE(eventually([&] {
      return differ(screen.grab(kCardAt), was[round % 2], 12, [&](int x, int y) {
               return within_glow(card_box(d_last), x, y) && still_last(x, y);
             }).count == 0;
    }));
    hide_hud(app());
    await_hidden(id);
    answer(listening.payload);
    const auto d_now = dom_until(listening.drawn);
    const auto still_now = still_part(listening, d_now);
    auto still = [&](int x, int y) { return still_now(x, y) && still_last(x, y); };

    std::atomic<bool> stop{false};
    std::atomic<int> grabs{0}, worst{0}, stale{0};
    std::thread watch([&] {
      ScreenGrab eye;
      while (!stop) {
        Picture p = eye.grab(kCardAt);
        ++grabs;
        int n = pixels_of(p, was[round % 2], now, desktop, still);
        if (n > worst) {
          worst = n;
          save(p, "hud_card_reshow_stale");
        }
        if (n > 24) ++stale;
        std::this_thread::sleep_for(1ms);
      }
    });
    const int before = grabs.load();
    show_hud(app());
    // Watched until the new card is whole on the screen, and a while after.
    bool drawn = eventually([&] {
      return differ(screen.grab(kCardAt), now, 12, [&](int x, int y) {
               return within_glow(card_box(d_now), x, y) && still_now(x, y);
             }).count == 0;
    });
    const int seen = grabs.load();
    eventually([&] { return grabs.load() > seen + 30; });
    stop = true;
    watch.join();
    EXPECT_TRUE(drawn);
    EXPECT_GT(grabs.load() - before, 30);
    EXPECT_EQ(stale.load(), 0) << "frames showing the last card: " << stale.load() << " (up to " << worst.load()
                               << " of its pixels) of " << grabs.load() - before;
    hide_hud(app());
    await_hidden(id);
  }
  answer(payload("idle"));
}

// A show that comes while a hide waits for the manager's frame takes the window back: the hide
// must not withdraw the window just shown (a failure shown right after its hide, a round started
// right after the last one hid).
TEST(HudCard, AShowRightAfterAHideKeepsTheWindowShown) {
  ASSERT_NO_FATAL_FAILURE(ready_card());
  ScreenGrab screen;
  const Picture desktop = screen.grab(kCardAt);
  auto on_screen = [&] { return differ(screen.grab(kCardAt), desktop, 12, [](int, int) { return true; }).count > 2000; };
  const CardState failed = card_states()[3];
  answer(failed.payload);
  show_hud(app());
  const std::string id = hud_id();
  dom_until(failed.drawn);
  ASSERT_TRUE(eventually(on_screen));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    hide_hud(app());
    // Before the manager's frame carries the hide's transparency (it does within milliseconds).
    std::this_thread::sleep_for(std::chrono::milliseconds(round));
    show_hud(app());
    // Well past the bound of the hide's wait for the frame.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(hud().is_visible().value_or(false));
    EXPECT_TRUE(xwin::mapped(id));
    EXPECT_TRUE(eventually(on_screen));
    EXPECT_TRUE(xwin::mapped(id));
  }
  hide_hud(app());
  await_hidden(id);
  answer(payload("idle"));
}

// The first show after a start: the card is whole in the first frame the compositor is let to
// draw of the window. (The window is mapped invisible and made visible once its page drew; on a
// software GL WebKit's compositor takes seconds to draw its first frame, and a window shown before
// that showed nothing, then a card late.) Its own world: the HUD is built once per process.
TEST(HudCardFirstShow, TheCardIsWholeInTheFirstFrameOfTheFirstShow) {
  set_ui_locale("en");
  sh("xdotool mousemove 100 100");
  ScreenGrab screen;
  const Picture desktop = screen.grab(kCardAt);
  const CardState listening = card_states()[1];
  Picture alone_own;
  drawn_alone(screen, desktop, listening, &alone_own);

  answer(listening.payload);
  ASSERT_TRUE(build_hud(app()));
  ASSERT_EQ(hud_surface(), HudSurface::Card);
  await_built_by_wm();
  const std::string id = sh("xdotool search --name '^Vellamor$' 2>/dev/null | head -n1");  // withdrawn now
  ASSERT_FALSE(id.empty());

  std::atomic<bool> stop{false};
  std::atomic<int> shown{0};
  Picture first;  // the watch's own until it is joined
  std::chrono::steady_clock::time_point asked, first_at;
  std::thread watch([&] {
    ScreenGrab eye;
    while (!stop) {
      // Whether the compositor may draw it first, then what it holds: whatever it holds once it
      // is let to show is what the screen gets.
      if (eye.shows(id)) {
        Picture p = eye.own(id, kCardAt.w, kCardAt.h);
        if (shown++ == 0) {
          first = std::move(p);
          first_at = std::chrono::steady_clock::now();
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  asked = std::chrono::steady_clock::now();
  show_hud(app());
  const bool seen = eventually([&] { return shown.load() > 5; });
  stop = true;
  watch.join();
  ASSERT_TRUE(seen);
  const auto d = dom_until(listening.drawn);
  const auto still = still_part(listening, d);
  save(first, "hud_card_first_shown_own");
  const Diff off = differ(first, alone_own, 12, [&](int x, int y) { return within_glow(card_box(d), x, y) && still(x, y); });
  EXPECT_EQ(off.count, 0) << "the window's first frame let on the screen, against the card drawn alone: " << off
                          << "; let on the screen "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(first_at - asked).count()
                          << " ms after the show";
  hide_hud(app());
  await_hidden(id);
}

// ---- Wayland (weston)

TEST(HudCanvas, AScreenSizedCanvasRemappedAtEachShowOfAVisibleHud) {
  ASSERT_TRUE(build_hud(app()));
  EXPECT_EQ(hud_surface(), HudSurface::Canvas);
  EXPECT_EQ(hud().is_visible().value_or(true), false);
  await_page();
  show_hud(app());
  // Maximized over the output (1280 wide; weston's panel takes a strip of the height).
  EXPECT_TRUE(eventually([&] {
    auto size = hud().inner_size();
    return size && size->width == 1280 && size->height > 600;
  })) << hud().inner_size()->width << "x" << hud().inner_size()->height;
  // A show of the visible HUD hides it first, so that the map applies the input shape again.
  std::string before = log_text();
  show_hud(app());
  std::string added = log_text().substr(before.size());
  auto remap = added.find("hud remap");
  ASSERT_NE(remap, std::string::npos) << added;
  EXPECT_NE(added.find("hud show", remap), std::string::npos) << added;
  EXPECT_TRUE(eventually([&] { return hud().is_visible().value_or(false); }));
  hide_hud(app());
  // Hidden, a show is a plain show.
  before = log_text();
  show_hud(app());
  EXPECT_EQ(log_text().substr(before.size()).find("hud remap"), std::string::npos);
  hide_hud(app());
}

// ---- two monitors

TEST(HudMonitors, CentredOnTheMonitorUnderThePointerNotOnThePrimaryOne) {
  ASSERT_TRUE(build_hud(app()));
  await_built_by_wm();
  struct Case {
    int px, py;
    xwin::Geometry at;
  };
  // Flat (no compositor): 344 x 90 on monitors of 1280 x 800 at (0,0), primary, and (1280,0).
  const Case cases[] = {{1900, 100, {1280 + 468, 355, 344, 90}}, {100, 700, {468, 355, 344, 90}}, {2500, 790, {1748, 355, 344, 90}}};
  std::string id;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.px) + "," + std::to_string(c.py));
    sh("xdotool mousemove " + std::to_string(c.px) + " " + std::to_string(c.py));
    ASSERT_TRUE(eventually([&] {
      auto p = app().cursor_position();
      return p && *p && (*p)->x == c.px;
    }));
    show_hud(app());
    if (id.empty()) id = hud_id();
    auto m = app().monitor_from_point({c.px, c.py});
    EXPECT_TRUE(eventually([&] { return xwin::geometry(id) == c.at; })) << xwin::geometry(id) << " monitor at "
        << (m && *m ? (*m)->position.x : -1) << " inner " << hud().inner_size()->width;
    hide_hud(app());
    await_hidden(id);
  }
}

// ---- the page

TEST(HudPage, TheFirstStateItDrawsIsAlreadyInTheUserLanguage) {
  // The user's language is English. The page asks current_phase only after the texts are in:
  // at its first poll the card already reads in English.
  set_ui_locale("en");
  json::Sorted first;
  commands::register_inline("current_phase", [](shell::App& a, const json::Sorted&) -> commands::Answer {
    std::lock_guard g(script().m);
    if (script().calls++ == 0) {
      if (auto w = a.window(kHudLabel))
        (void)w->eval("window.__VELLAMOR__.invoke('report', { tag: 'first-poll', lang: document.documentElement.lang,"
                      " state: document.getElementById('state').textContent })");
    }
    return json::Ordered(script().payload);
  });
  answer(payload("idle"));
  ASSERT_TRUE(build_hud(app()));
  auto seen = mailbox().take_tag("first-poll");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->args.value("lang", ""), "en");
  EXPECT_EQ(seen->args.value("state", ""), "Ready");
  install_script();
  auto d = dom_until([](const json::Sorted& j) { return j.value("hint", "") == "Hold Ctrl+Alt+Space to talk"; });
  EXPECT_EQ(d.value("hint", ""), "Hold Ctrl+Alt+Space to talk");
}

TEST(HudPage, DrawsEachPayload) {
  hud();
  show_hud(app());
  struct Case {
    const char* name;
    json::Sorted payload;
    std::function<void(const json::Sorted&)> check;
    std::function<bool(const json::Sorted&)> ready;
  };
  auto failed = payload("failed");
  failed["detail"] = "Microphone unavailable";
  auto ending = payload("listening");
  ending["elapsed"] = 113;
  ending["elapsedMs"] = 113000;
  ending["limit"] = 120;
  ending["remaining"] = 7;
  ending["level"] = 0.5;
  auto manual_idle = payload("idle");
  manual_idle["releaseEdge"] = false;
  auto manual_live = payload("listening");
  manual_live["releaseEdge"] = false;
  manual_live["elapsed"] = 65;
  manual_live["elapsedMs"] = 65400;
  auto odd = payload("out-of-credits");
  auto markup = payload("failed");
  markup["detail"] = "<b id=\"injected\">x</b>";
  const std::string warn = "rgb(201, 162, 39)";
  std::vector<Case> cases = {
      {"a failure's detail takes a full-width second line", failed,
       [](const json::Sorted& d) {
         EXPECT_EQ(d.value("state", ""), "Something went wrong");
         EXPECT_GT(d.value("hintTop", 0.0), d.value("stateTop", 0.0) + 8);
         // The row's whole width, less the 20 px indent and the card's padding.
         EXPECT_NEAR(d.value("hintRight", 0.0) - d.value("hintLeft", 0.0),
                     d.value("cardRight", 0.0) - d.value("cardLeft", 0.0) - 2 - 36, 2.0);
       },
       [](const json::Sorted& d) { return d.value("hint", "") == "Microphone unavailable"; }},
      {"seven seconds left: the clock counts down in amber, the glow turns amber", ending,
       [&](const json::Sorted& d) {
         EXPECT_TRUE(d.value("ending", false));
         EXPECT_EQ(d.value("clockColor", ""), warn);
         EXPECT_NE(d.value("glow", "").find(warn), std::string::npos) << d.value("glow", "");
         EXPECT_EQ(d.value("stroke", ""), warn);
         EXPECT_EQ(d.value("hint", ""), "release to end");
       },
       [&](const json::Sorted& d) {
         // The glow eases in over 0.35 s.
         return d.value("clock", "") == "7" && d.value("glow", "").find(warn) != std::string::npos;
       }},
      {"the manual route at rest", manual_idle,
       [](const json::Sorted& d) { EXPECT_EQ(d.value("state", ""), "Ready"); },
       [](const json::Sorted& d) { return d.value("hint", "") == "Press Ctrl+Alt+Space to start"; }},
      {"the manual route while listening", manual_live,
       [](const json::Sorted& d) { EXPECT_EQ(d.value("clock", ""), "1:05"); },
       [](const json::Sorted& d) { return d.value("hint", "") == "press again to end"; }},
      {"a detail is shown as text, never as markup", markup,
       [](const json::Sorted& d) { EXPECT_EQ(d.value("state", ""), "Something went wrong"); },
       [](const json::Sorted& d) { return d.value("hint", "") == "<b id=\"injected\">x</b>"; }},
      {"out of credits", odd, [](const json::Sorted& d) { EXPECT_EQ(d.value("state", ""), "Today's credits are used up"); },
       [](const json::Sorted& d) { return d.value("hint", "") == "Redeem a code in Settings"; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.payload);
    auto d = dom_until(c.ready);
    ASSERT_TRUE(c.ready(d)) << json::dump(d);
    EXPECT_EQ(d.value("phase", ""), c.payload.value("phase", ""));
    c.check(d);
    if (std::string(c.name).find("amber") != std::string::npos) screenshot("hud_card_ending");
  }
  hide_hud(app());
  answer(payload("idle"));
}

TEST(HudPage, AMissingKeyShowsAsItselfAndAFailedPollChangesNothing) {
  hud();
  auto working = payload("working");
  answer(working);
  dom_until([](const json::Sorted& d) { return d.value("state", "") == "Recognising"; });
  // A page whose bundle lacks a key: the key itself. (The shipped tables hold every key, so the
  // page is given a bundle without hud.wait.)
  commands::register_inline("ui_bundle", [](shell::App&, const json::Sorted&) -> commands::Answer {
    auto b = ui_bundle();
    b->at("strings").erase("hud.wait");
    return b;
  });
  (void)hud().eval("location.reload()");
  auto d = dom_until([](const json::Sorted& j) { return j.value("hint", "") == "hud.wait"; });
  EXPECT_EQ(d.value("state", ""), "Recognising");
  register_ui_commands();

  // current_phase failing: the page keeps what it shows and tries again.
  commands::register_inline("current_phase", [](shell::App&, const json::Sorted&) -> commands::Answer {
    std::lock_guard g(script().m);
    ++script().calls;
    return fail("gone");
  });
  int before = calls();
  ASSERT_TRUE(eventually([&] { return calls() >= before + 3; }));
  d = dom();
  EXPECT_EQ(d.value("state", ""), "Recognising");
  EXPECT_EQ(d.value("hint", ""), "hud.wait");
  install_script();
  (void)hud().eval("location.reload()");
  dom_until([](const json::Sorted& j) { return j.value("hint", "") == "Hold Ctrl+Alt+Space to talk"; });
}

TEST(HudPage, ALowerElapsedTimeStartsAFreshWaveform) {
  hud();
  show_hud(app());
  auto loud = payload("listening");
  loud["elapsed"] = 5;
  loud["elapsedMs"] = 5000;
  loud["level"] = 1.0;
  answer(loud);
  dom_until([](const json::Sorted& d) {
    return d.value("clock", "") == "0:05" && d.value("d", "").find("L150.00,16.00") == std::string::npos;
  });
  std::this_thread::sleep_for(600ms);  // the waveform settles at full height
  // Every frame's peak height from now on.
  (void)hud().eval(
      "window.__peaks = []; new MutationObserver(() => { const d = document.getElementById('wave').getAttribute('d');"
      "let m = 0; for (const p of d.split(' ')) m = Math.max(m, Math.abs(parseFloat(p.split(',')[1]) - 16));"
      "window.__peaks.push(m); }).observe(document.getElementById('wave'), { attributes: true });");
  // Frames come late on a loaded machine: wait for them rather than for a fixed time.
  auto peaks_now = [] {
    (void)hud().eval("window.__VELLAMOR__.invoke('report', { tag: 'peaks', peaks: window.__peaks })");
    auto r = mailbox().take_tag("peaks");
    return r ? r->args["peaks"].get<std::vector<double>>() : std::vector<double>{};
  };
  ASSERT_TRUE(eventually([&] { return peaks_now().size() >= 3; }));
  // A new round, silent: without a fresh start the old loud level would fade over many frames.
  auto next = payload("listening");
  next["elapsed"] = 0;
  next["elapsedMs"] = 100;
  next["level"] = 0.0;
  answer(next);
  dom_until([](const json::Sorted& d) { return d.value("clock", "") == "0:00"; });
  std::vector<double> peaks;
  ASSERT_TRUE(eventually([&] {
    peaks = peaks_now();
    return peaks.size() > 4u && peaks.back() == 0.0;
  }));
  EXPECT_EQ(peaks.back(), 0.0);
  // From the last loud frame straight to the flat line: a fading old level would leave frames
  // between the two. (Polls late under load may let the loud waveform sag before that; only
  // what follows the last loud frame tells the fresh start.)
  auto last_loud = std::find_if(peaks.rbegin(), peaks.rend(), [](double p) { return p > 3.0; });
  ASSERT_NE(last_loud, peaks.rend());
  for (auto it = peaks.rbegin(); it != last_loud; ++it) EXPECT_EQ(*it, 0.0);
  hide_hud(app());
  answer(payload("idle"));
}

int main(int argc, char** argv) {
  register_ui_commands();
  install_script();
  return shelltest::run_tests(argc, argv,
                              {.app_id = "app.vellamor.HudTest",
                               .pages = &vellamor_pages(),
                               .on_command = [](shell::App& a, const shell::Call& c) { return commands::dispatch_command(a, c); }});
}
