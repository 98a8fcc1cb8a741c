// Window operations as the X server sees them from outside the program (xwininfo, xprop,
// xdotool), click-through, and a transparent window over a coloured one under a compositor.
#include <cstdlib>
#include <regex>

#include "shell_fixture.h"
#include "xwin.h"

using namespace vellamor;
using namespace vellamor::shell;
using shelltest::app;
using shelltest::eventually;
using shelltest::mailbox;
using shelltest::Report;
using shelltest::sh;
using xwin::Geometry;
using xwin::geometry;
using xwin::pixel;
using xwin::field;

namespace {

bool loaded(const std::string& label) {
  return mailbox()
      .take([&](const Report& r) { return r.window == label && r.args.value("tag", "") == "loaded"; })
      .has_value();
}

}  // namespace

TEST(ShellWindow, OperationsTakeEffectOnTheXServer) {
  auto w = app().build_window({.label = "ops",
                               .url = page_url("bridge.html"),
                               .title = "vellamor-ops",
                               .inner_size = {320, 240},
                               .position = LogicalPosition{50, 60},
                               .resizable = false,
                               .decorations = false,
                               .always_on_top = true,
                               .focused = false,
                               .skip_taskbar = true});
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(loaded("ops"));
  std::string id = xwin::id_of("vellamor-ops");
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(eventually([&] { return geometry(id) == Geometry{50, 60, 320, 240}; }));

  std::string state = sh("xprop -id " + id + " _NET_WM_STATE");
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos) << state;
  std::string hints = sh("xprop -id " + id + " WM_HINTS");
  EXPECT_NE(hints.find("accepts input or input focus: False"), std::string::npos) << hints;
  EXPECT_EQ(sh("xprop -id " + id + " _MOTIF_WM_HINTS").find("not found"), std::string::npos);

  ASSERT_TRUE(w->set_size({400, 300}));
  EXPECT_TRUE(eventually([&] { auto g = geometry(id); return g.w == 400 && g.h == 300; })) << geometry(id).w;
  ASSERT_TRUE(w->set_position({200, 100}));
  EXPECT_TRUE(eventually([&] { auto g = geometry(id); return g.x == 200 && g.y == 100; }));
  auto size = w->inner_size();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 400);
  EXPECT_EQ(size->height, 300);
  EXPECT_EQ(w->scale_factor().value_or(0), 1.0);

  ASSERT_TRUE(w->center());
  EXPECT_TRUE(eventually([&] { auto g = geometry(id); return g.x == (1280 - 400) / 2 && g.y == (800 - 300) / 2; }))
      << geometry(id).x << "," << geometry(id).y;

  ASSERT_TRUE(w->hide());
  EXPECT_TRUE(eventually([&] { return field(id, "Map State") == "IsUnMapped"; }));
  EXPECT_EQ(w->is_visible().value_or(true), false);
  ASSERT_TRUE(w->show());
  EXPECT_TRUE(eventually([&] { return field(id, "Map State") == "IsViewable"; }));
  EXPECT_EQ(w->is_visible().value_or(false), true);

  sh("xdotool windowminimize " + id);
  EXPECT_TRUE(eventually([&] { return field(id, "Map State") != "IsViewable"; }));
  ASSERT_TRUE(w->unminimize());
  EXPECT_TRUE(eventually([&] { return field(id, "Map State") == "IsViewable"; }));

  auto primary = app().primary_monitor();
  ASSERT_TRUE(primary && *primary);
  EXPECT_EQ((*primary)->size.width, 1280);
  EXPECT_EQ((*primary)->size.height, 800);
  EXPECT_EQ((*primary)->scale, 1.0);
  sh("xdotool mousemove 123 234");
  EXPECT_TRUE(eventually([&] {
    auto c = app().cursor_position();
    return c && *c && (*c)->x == 123 && (*c)->y == 234;
  }));
  auto m = app().monitor_from_point({123, 234});
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->position.x, 0);
  EXPECT_FALSE(*app().monitor_from_point({5000, 5000}));
  auto cur = w->current_monitor();
  ASSERT_TRUE(cur && *cur);
  EXPECT_EQ((*cur)->size.width, 1280);

  ASSERT_TRUE(w->close());
  EXPECT_TRUE(eventually([&] { return sh("xdotool search --name '^vellamor-ops$' 2>/dev/null").empty(); }));
  EXPECT_FALSE(app().window("ops"));
  EXPECT_FALSE(w->show());
  // The label is free again.
  auto again = app().build_window({.label = "ops", .url = page_url("bridge.html"), .title = "vellamor-ops2"});
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(app().build_window({.label = "ops", .url = page_url("bridge.html")}));
  EXPECT_TRUE(again->close());
}

TEST(ShellWindow, TransparentClickThroughWindowOverAColouredOne) {
  auto bottom = app().build_window({.label = "bottom",
                                    .url = page_url("click.html"),
                                    .title = "vellamor-bottom",
                                    .inner_size = {600, 400},
                                    .position = LogicalPosition{0, 0},
                                    .decorations = false});
  ASSERT_TRUE(bottom) << bottom.error();
  ASSERT_TRUE(loaded("bottom"));
  auto top = app().build_window({.label = "card",
                                 .url = page_url("card.html"),
                                 .title = "vellamor-card",
                                 .inner_size = {400, 200},
                                 .position = LogicalPosition{100, 100},
                                 .resizable = false,
                                 .transparent = true,
                                 .decorations = false,
                                 .always_on_top = true,
                                 .focused = false,
                                 .skip_taskbar = true});
  ASSERT_TRUE(top) << top.error();
  ASSERT_TRUE(loaded("card"));
  std::string id = xwin::id_of("vellamor-card");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return geometry(id) == Geometry{100, 100, 400, 200}; }));
  // The window has a visual with alpha.
  EXPECT_EQ(field(id, "Depth"), "32");

  // Before: the card takes the click.
  sh("xdotool mousemove 300 200 click 1");
  EXPECT_TRUE(mailbox().take_tag("card-click"));
  EXPECT_FALSE(mailbox().take_tag("click", std::chrono::milliseconds(500)));


  // Click-through: the same click reaches the window below, at the same point.
  ASSERT_TRUE(top->set_ignore_cursor_events(true));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sh("xdotool mousemove 300 200 click 1");
  auto click = mailbox().take_tag("click");
  ASSERT_TRUE(click);
  EXPECT_EQ(click->args["x"], 300);
  EXPECT_EQ(click->args["y"], 200);
  EXPECT_FALSE(mailbox().take_tag("card-click", std::chrono::milliseconds(500)));
  // It survives a hide and show.
  // (Each hide is awaited: xcompmgr can lose a window that is unmapped and mapped again before
  // it saw the unmap, though the window's own content is right.)
  ASSERT_TRUE(top->hide());
  ASSERT_TRUE(eventually([&] { return field(id, "Map State") == "IsUnMapped"; }));
  ASSERT_TRUE(top->show());
  ASSERT_TRUE(eventually([&] { return field(id, "Map State") == "IsViewable"; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sh("xdotool mousemove 310 210 click 1");
  EXPECT_TRUE(mailbox().take_tag("click"));
  EXPECT_FALSE(mailbox().take_tag("card-click", std::chrono::milliseconds(500)));


  // What the screen shows: the red card, and the blue window through the transparent rest, also
  // after the window was hidden and shown again, as the HUD is for every round.
  std::string dir = std::getenv("VELLAMOR_BUILD_DIR") ? std::getenv("VELLAMOR_BUILD_DIR") : ".";
  std::string shot = dir + "/shell_window_shot.png";
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("show " + std::to_string(round));
    if (round > 0) {
      ASSERT_TRUE(top->hide());
      ASSERT_TRUE(eventually([&] { return field(id, "Map State") == "IsUnMapped"; }));
      ASSERT_TRUE(top->show());
    }
    bool ok = eventually(
        [&] {
          sh("import -window root '" + shot + "'");
          return pixel(shot, 300, 200) == "255,0,0" && pixel(shot, 120, 110) == "0,0,255";
        },
        std::chrono::seconds(10));
    if (!ok) sh("import -window " + id + " /tmp/own.png");
    EXPECT_TRUE(ok) << "card " << pixel(shot, 300, 200) << " corner " << pixel(shot, 120, 110) << " own "
                    << (ok ? "" : pixel("/tmp/own.png", 200, 100)) << " " << sh("xwininfo -id " + id + " | grep 'Map State'");
    EXPECT_EQ(pixel(shot, 50, 50), "0,0,255");     // the bottom window outside the card's window
    EXPECT_EQ(pixel(shot, 203, 153), "0,0,255");   // the card's rounded corner lets blue through
    EXPECT_EQ(pixel(shot, 397, 247), "0,0,255");
  }
  EXPECT_TRUE(top->close());
  EXPECT_TRUE(bottom->close());
}

int main(int argc, char** argv) { return shelltest::run_tests(argc, argv, {.app_id = "app.vellamor.WindowTest"}); }
