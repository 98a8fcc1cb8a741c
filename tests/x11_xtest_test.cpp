// Shift+Insert through XTEST on a real Xvfb, watched by a RECORD client; the keyboard mapping
// changed with xmodmap.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "platform/x11_xtest.h"
#include "x11_apps.h"

namespace vellamor::x11 {
namespace {

using test::Child;
using test::KeymapChange;
using test::keycodes_of;

// A key recorder that is already recording.
struct Recorder : Child {
  Recorder() : Child({"python3", test::fake_script("key_recorder.py")}) { ready = wait_for_line("ready"); }
  bool ready = false;
};

// A key event of our own, sent after the case's keys: the recorder sees the server's events in
// order, so when this one comes first nothing came before it.
void tap(std::uint8_t keycode) {
  auto display = Display::open();
  ASSERT_TRUE(display) << display.error();
  ASSERT_TRUE(x11_fake_key(*display, keycode, true));
  ASSERT_TRUE(x11_fake_key(*display, keycode, false));
  free(xcb_get_input_focus_reply(display->raw(), xcb_get_input_focus(display->raw()), nullptr));
}

TEST(Xtest, ShiftInsertReachesTheServerInOrder) {
  Recorder recorder;
  ASSERT_TRUE(recorder.ready);
  const auto shift = keycodes_of("Shift_L"), insert = keycodes_of("Insert");
  ASSERT_FALSE(shift.empty());
  ASSERT_FALSE(insert.empty());

  auto sent = x11_send_shift_insert();
  ASSERT_TRUE(sent) << sent.error();
  const std::string s = std::to_string(shift.front()), i = std::to_string(insert.front());
  for (const std::string& want : {"press " + s, "press " + i, "release " + i, "release " + s})
    EXPECT_EQ(recorder.line(), want);
}

TEST(Xtest, KeycodeLookupTakesAnyLevelAndTheLowestKey) {
  struct Case {
    const char* name;
    std::vector<std::string> expressions;  // after Insert was taken off every key
    std::optional<int> expected;
  };
  const Case cases[] = {
      {"nowhere", {}, std::nullopt},
      {"level one", {"keycode 200 = Insert"}, 200},
      {"third level only", {"keycode 201 = a A Insert"}, 201},
      {"fourth entry only", {"keycode 202 = a A b Insert"}, 202},
      {"two keys, the lower at a higher level", {"keycode 210 = Insert", "keycode 190 = c C Insert"}, 190},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeymapChange keymap;
    ASSERT_TRUE(keymap.remove_keysym("Insert"));
    for (const auto& e : c.expressions) ASSERT_TRUE(keymap.apply(e)) << e;
    auto display = Display::open();
    ASSERT_TRUE(display) << display.error();
    auto code = x11_keycode_for(*display, kKeysymInsert);
    EXPECT_EQ(code ? std::optional<int>(*code) : std::nullopt, c.expected);
  }
}

TEST(Xtest, MappingWithoutInsertSendsNoKeyAtAll) {
  Recorder recorder;
  ASSERT_TRUE(recorder.ready);
  std::uint8_t marker;
  {
    KeymapChange keymap;
    ASSERT_TRUE(keymap.remove_keysym("Insert"));
    auto sent = x11_send_shift_insert();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "no keycode for Insert");
    marker = static_cast<std::uint8_t>(keycodes_of("Shift_L").front());
  }
  // Shift was never pressed: the first key the server saw is the marker that follows.
  tap(marker);
  EXPECT_EQ(recorder.line(), "press " + std::to_string(marker));
}

TEST(Xtest, NoDisplayToWriteThrough) {
  struct Case {
    std::optional<std::string> display;
    std::string starts;
  };
  const Case cases[] = {
      {std::nullopt, "no X display to write through: DISPLAY is not set"},
      {":4242", "no X display to write through: cannot open display :4242: "},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    env.put("DISPLAY", c.display);
    auto sent = x11_send_shift_insert();
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().starts_with(c.starts)) << sent.error();
  }
}

}  // namespace
}  // namespace vellamor::x11
