// The keyboard devices without a desktop: the keyboard access check and our listener against
// keyboards made of files (a temporary sysfs class and FIFO nodes), and the talk-key text in the
// listener's form.
#include <gtest/gtest.h>

#include <linux/input.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "device_hotkey.h"
#include "fakes/bus_peer.h"
#include "keyboard_fixture.h"
#include "platform/keyboard_devices.h"

using namespace vellamor;
using keyboard::DeviceHotkey;
using keyboard::Listener;
using keyboard::Report;
using test::Keyboards;
using namespace std::chrono_literals;

namespace {

// Held as std::string so that the rows below can store them as optional answers and compare them
// with what the check returns.
const std::string kAccess(kKeyboardAccessNotEnabled);
const std::string kNone(kNoKeyboard);

// Most rows rest on one trick: a node that cannot be opened shows whether its entry was taken for
// a keyboard. If it was, the check tries the node and answers kAccess; if it was not, the node is
// never tried and the answer is kNone. KEY_A is code 30, so the bit looked for is 0x40000000 in
// the last word: 3ff sets bits 0 to 9 and misses it, 7FFFFFFF sets bits 0 to 30 and has it.
TEST(KeyboardAccess, FindsKeyboardsByTheKeyABitAndOpensEachNode) {
  struct Case {
    const char* what;
    std::function<void(Keyboards&)> build;
    // No value means that at least one keyboard was found and each one could be opened.
    std::optional<std::string> answer;
  };
  const std::vector<Case> cases = {
      {"two readable keyboards", [](Keyboards& k) { k.plug("event0"); k.plug("event1"); }, std::nullopt},
      {"the second keyboard unreadable", [](Keyboards& k) { k.plug("event0"); k.plug_unopenable("event1"); }, kAccess},
      {"a mouse and a power button", [](Keyboards& k) { k.plug("event0", test::kMouseCaps); k.plug("event1", test::kPowerButtonCaps); }, kNone},
      {"nothing at all", [](Keyboards&) {}, kNone},
      {"last word 3ff: bit 30 clear", [](Keyboards& k) { k.plug_unopenable("event0"); k.announce("event0", "ffffffff 3ff"); }, kNone},
      {"only the last word counts", [](Keyboards& k) { k.plug_unopenable("event0"); k.announce("event0", "fffffffffffffffe 0"); }, kNone},
      {"last word fffffffffffffffe", [](Keyboards& k) { k.plug_unopenable("event0"); k.announce("event0", "0 0 fffffffffffffffe"); }, kAccess},
      {"a lone word with a plus sign", [](Keyboards& k) { k.plug_unopenable("event0"); k.announce("event0", "+40000000"); }, kAccess},
      {"upper-case digits, blanks around", [](Keyboards& k) { k.plug_unopenable("event0"); k.announce("event0", "  7FFFFFFF \n\n"); }, kAccess},
      {"more than 64 bits", [](Keyboards& k) { k.plug_unopenable("event0"); k.announce("event0", "1fffffffffffffffff"); }, kNone},
      {"not hexadecimal", [](Keyboards& k) { k.plug_unopenable("event0"); k.announce("event0", "4000000g"); }, kNone},
      {"an empty capability file", [](Keyboards& k) { k.plug_unopenable("event0"); k.announce("event0", " "); }, kNone},
      {"an unreadable capability entry", [](Keyboards& k) {
         // A directory in the file's place makes reading fail even for root, whom permission bits
         // would not stop. The file has to go first, because create_directories fails where a
         // regular file already has the name.
         k.plug_unopenable("event0");
         std::filesystem::remove(k.sysfs() / "event0/device/capabilities/key");
         std::filesystem::create_directories(k.sysfs() / "event0/device/capabilities/key");
       }, kNone},
      {"entries not named event are never examined", [](Keyboards& k) {
         // Either of these two would turn the answer into kAccess if it were looked at, so the
         // empty answer shows that only event12 counted.
         k.plug_unopenable("input3");
         k.plug_unopenable("mouse0");
         k.plug("event12");
       }, std::nullopt},
      {"event12 is examined", [](Keyboards& k) { k.plug_unopenable("event12"); }, kAccess},
  };
  for (const auto& c : cases) {
    // A new set for each row, gone at the end of the pass, so no entry reaches the next row. The
    // check takes no argument, so the set has to be in place before the call.
    Keyboards k;
    c.build(k);
    EXPECT_EQ(check_keyboard_access(), c.answer) << c.what;
  }
  {
    Keyboards k;
    // A class directory that is missing is told apart from one that is empty: the answer is the
    // system's error text, not kNone.
    std::filesystem::remove_all(k.sysfs());
    EXPECT_EQ(check_keyboard_access(), std::string(std::strerror(ENOENT))) << "a missing input class";
  }
}

TEST(DeviceHotkeyText, PartsAreMappedToTheListenersNames) {
  // Names without a rule pass through unchanged, and the rules are case-sensitive: "delete" and
  // "keyA" stay as they are. "Key" with nothing after it loses its prefix and becomes empty, which
  // is why "Ctrl+Key" is refused further down.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"Delete", "ForwardDelete"}, {"ArrowUp", "Up"}, {"ArrowDown", "Down"}, {"ArrowLeft", "Left"},
      {"ArrowRight", "Right"}, {"Backquote", "Grave"}, {"BracketLeft", "LeftBracket"},
      {"BracketRight", "RightBracket"}, {"KeyA", "A"}, {"Key", ""}, {"Digit7", "7"}, {"Ctrl", "Ctrl"},
      {"Space", "Space"}, {"F9", "F9"}, {"delete", "delete"}, {"keyA", "keyA"}, {"NumpadEnter", "NumpadEnter"},
  };
  for (const auto& [part, mapped] : names) EXPECT_EQ(device_key_name(part), mapped) << part;

  // Each part is trimmed and mapped before the listener's parser sees it: "Ctrl+Delete" becomes
  // "Ctrl+ForwardDelete" and ends as KEY_DELETE. Control and Option are taken as Ctrl and Alt, and
  // a key without modifiers has the mask 0.
  const std::vector<std::pair<std::string, DeviceHotkey>> parsed = {
      {"Ctrl+Alt+Space", {keyboard::kDeviceCtrl | keyboard::kDeviceAlt, KEY_SPACE}},
      {" Ctrl + Alt + Space ", {keyboard::kDeviceCtrl | keyboard::kDeviceAlt, KEY_SPACE}},
      {"Ctrl+Delete", {keyboard::kDeviceCtrl, KEY_DELETE}},
      {"Alt+Digit1", {keyboard::kDeviceAlt, KEY_1}},
      {"Ctrl+Shift+KeyD", {keyboard::kDeviceCtrl | keyboard::kDeviceShift, KEY_D}},
      {"Super+BracketLeft", {keyboard::kDeviceSuper, KEY_LEFTBRACE}},
      {"Super+F9", {keyboard::kDeviceSuper, KEY_F9}},
      {"Backquote", {0, KEY_GRAVE}},
      {"Ctrl+ArrowRight", {keyboard::kDeviceCtrl, KEY_RIGHT}},
      {"Control+Option+KeyV", {keyboard::kDeviceCtrl | keyboard::kDeviceAlt, KEY_V}},
      {"Ctrl+Shift+PrintScreen", {keyboard::kDeviceCtrl | keyboard::kDeviceShift, KEY_SYSRQ}},
      {"MediaPlayPause", {0, KEY_PLAYPAUSE}},
  };
  for (const auto& [text, want] : parsed) {
    auto got = parse_device_hotkey(text);
    ASSERT_TRUE(got) << text << ": " << got.error();
    EXPECT_EQ(*got, want) << text;
  }
  // In turn: an unknown key, an empty part at the end and at the start, modifiers without a key, a
  // modifier after the key, two keys, a key that maps to nothing, a modifier name that is not
  // accepted, and empty text.
  for (std::string bad : {"Ctrl+IntlBackslash", "Ctrl+", "+Space", "Ctrl+Shift", "KeyA+Ctrl", "Ctrl+A+B", "Ctrl+Key",
                          "Meta+KeyA", ""}) {
    auto got = parse_device_hotkey(bad);
    EXPECT_FALSE(got) << bad;
  }
  // The listener's own vocabulary: a bare "Delete" is not a key name there, so the mapping matters.
  EXPECT_FALSE(keyboard::parse_device_hotkey_text("Ctrl+Delete"));
  // The message has to name the part that was refused.
  EXPECT_NE(parse_device_hotkey("Ctrl+IntlBackslash").error().find("IntlBackslash"), std::string::npos);
}

// ---- the listener ----

// Events written to two nodes are read in the order of the nodes when both wait at once, so a case
// that spreads a combination over two keyboards writes the modifiers to the first (event0) and the
// key to the second, the order a person's hands give anyway.
class KeyboardListener : public ::testing::Test {
 protected:
  // The keyboards come before the listener because start fails when it finds none. Every case then
  // begins with Ctrl+Alt+Space registered under id_ and two keyboards attached.
  void SetUp() override {
    keys_.plug("event0");
    keys_.plug("event1");
    auto l = Listener::start();
    ASSERT_TRUE(l) << l.error();
    listener_ = std::move(*l);
    auto id = listener_->register_hotkey({keyboard::kDeviceCtrl | keyboard::kDeviceAlt, KEY_SPACE});
    ASSERT_TRUE(id);
    id_ = *id;
  }

  // Every report until none has come for a while (generous: the machine is loaded).
  std::vector<Report> reports(std::size_t at_least, std::chrono::milliseconds quiet = 300ms) {
    std::vector<Report> out;
    // The outcome of the wait is ignored on purpose: if too few reports come, the short list goes
    // back and the caller's comparison fails and shows it.
    test::eventually([&] {
      while (auto r = listener_->poll()) out.push_back(*r);
      return out.size() >= at_least;
    });
    // Without this pause a surplus report would go unseen, since reports(1) would return at the
    // first one.
    std::this_thread::sleep_for(quiet);
    while (auto r = listener_->poll()) out.push_back(*r);
    return out;
  }

  // A write that the listener has certainly read: a marker key registered on its own.
  void settle() {
    // One node's events are read in the order written, so once the marker's reports are here,
    // everything written to event0 earlier has been read too. It says nothing of event1. The
    // marker has no modifiers and matching is exact, so callers must let go of all modifiers
    // first.
    auto marker = listener_->register_hotkey({0, KEY_F24});
    ASSERT_TRUE(marker);
    keys_.down("event0", KEY_F24);
    keys_.up("event0", KEY_F24);
    std::vector<Report> seen;
    ASSERT_TRUE(test::eventually([&] {
      while (auto r = listener_->poll()) seen.push_back(*r);
      return seen.size() >= 2 && seen.back().hotkey_id == *marker;
    }));
    // Removed again so that the marker leaves only id_ registered.
    ASSERT_TRUE(listener_->unregister_hotkey(*marker));
    for (const auto& r : seen) ASSERT_EQ(r.hotkey_id, *marker) << "an unexpected report before the marker";
  }

  // Declared before the listener, so it is destroyed after it: the listener goes while its nodes
  // still exist.
  Keyboards keys_;
  std::unique_ptr<Listener> listener_;
  std::uint32_t id_ = 0;
};

// Reduces reports to id and direction, which can be compared with a literal list.
std::vector<std::pair<std::uint32_t, bool>> pairs(const std::vector<Report>& rs) {
  std::vector<std::pair<std::uint32_t, bool>> out;
  for (const auto& r : rs) out.emplace_back(r.hotkey_id, r.pressed);
  return out;
}

TEST_F(KeyboardListener, AHoldGivesOnePressAndOneReleaseAndRepeatsNothing) {
  keys_.down("event0", KEY_LEFTCTRL);
  keys_.down("event0", KEY_LEFTALT);
  keys_.down("event0", KEY_SPACE);
  for (int i = 0; i < 5; ++i) keys_.key("event0", KEY_SPACE, 2);  // auto-repeat
  keys_.up("event0", KEY_SPACE);
  keys_.up("event0", KEY_LEFTALT);
  keys_.up("event0", KEY_LEFTCTRL);
  EXPECT_EQ(pairs(reports(2)), (std::vector<std::pair<std::uint32_t, bool>>{{id_, true}, {id_, false}}));
}

// Modifier state is shared by all keyboards, and the right-hand keys count the same as the
// left-hand ones the other cases use.
TEST_F(KeyboardListener, ModifiersHeldOnOneKeyboardCountForAKeyOnAnother) {
  keys_.down("event0", KEY_RIGHTCTRL);
  keys_.down("event0", KEY_RIGHTALT);
  keys_.down("event1", KEY_SPACE);
  EXPECT_EQ(pairs(reports(1)), (std::vector<std::pair<std::uint32_t, bool>>{{id_, true}}));
  // Letting go of the modifiers first does not end the hold; the key does.
  keys_.up("event0", KEY_RIGHTCTRL);
  keys_.up("event0", KEY_RIGHTALT);
  // Shows that both modifier releases were read and brought no report, so the release checked next
  // can only come from the key.
  settle();
  keys_.up("event1", KEY_SPACE);
  EXPECT_EQ(pairs(reports(1)), (std::vector<std::pair<std::uint32_t, bool>>{{id_, false}}));
}

TEST_F(KeyboardListener, OnlyExactlyTheRegisteredModifiersStartAHold) {
  // One modifier short, one too many, the key alone: nothing.
  keys_.down("event0", KEY_LEFTCTRL);
  keys_.down("event0", KEY_SPACE);
  keys_.up("event0", KEY_SPACE);
  keys_.down("event0", KEY_LEFTALT);
  keys_.down("event0", KEY_LEFTSHIFT);
  keys_.down("event0", KEY_SPACE);
  keys_.up("event0", KEY_SPACE);
  keys_.up("event0", KEY_LEFTSHIFT);
  keys_.up("event0", KEY_LEFTCTRL);
  keys_.up("event0", KEY_LEFTALT);
  keys_.down("event0", KEY_SPACE);
  keys_.up("event0", KEY_SPACE);
  settle();
  // Reports that came before the marker have already failed inside settle; this one catches
  // anything after it.
  EXPECT_FALSE(listener_->poll());
}

TEST_F(KeyboardListener, ShortReadsAndOtherEventTypesAreTakenInStride) {
  // The usable events are mixed with other types and with key code 0x3ff, which lies above KEY_MAX
  // (0x2ff). Ctrl, Alt and Space must still add up to one press.
  input_event evs[] = {Keyboards::event(EV_MSC, MSC_SCAN, 0x1d), Keyboards::event(EV_KEY, KEY_LEFTCTRL, 1),
                       Keyboards::event(EV_REL, REL_X, 5),       Keyboards::event(EV_KEY, KEY_LEFTALT, 1),
                       Keyboards::event(0x1f, 0x3ff, 7),         Keyboards::event(EV_KEY, 0x3ff, 1),
                       Keyboards::event(EV_KEY, KEY_SPACE, 1),   Keyboards::event(EV_SYN, SYN_REPORT, 0)};
  const char* bytes = reinterpret_cast<const char*>(evs);
  // Cut in the middle of records, with pauses, so the reader meets the pieces one by one.
  const std::size_t cuts[] = {5, sizeof(input_event) + 3, 3 * sizeof(input_event) - 1, sizeof evs};
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    keys_.write_raw("event1", bytes + at, cut - at);
    at = cut;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(pairs(reports(1)), (std::vector<std::pair<std::uint32_t, bool>>{{id_, true}}));
}

TEST_F(KeyboardListener, KeyboardsComeAndGo) {
  // A keyboard plugged in later is read.
  keys_.plug("event7");
  // The moment the new node is picked up is not known, so the whole combination is repeated until
  // a report comes. Each try lets go of all its keys and leaves nothing held. Tries may leave more
  // reports behind, which are drained afterwards.
  ASSERT_TRUE(test::eventually([&] {
    keys_.down("event7", KEY_LEFTCTRL);
    keys_.down("event7", KEY_LEFTALT);
    keys_.down("event7", KEY_SPACE);
    keys_.up("event7", KEY_SPACE);
    keys_.up("event7", KEY_LEFTALT);
    keys_.up("event7", KEY_LEFTCTRL);
    std::this_thread::sleep_for(100ms);
    return listener_->poll().has_value();
  }));
  (void)reports(0);
  // A keyboard unplugged while it holds the key lets go of it; its modifiers go with it.
  keys_.down("event7", KEY_LEFTCTRL);
  keys_.down("event7", KEY_LEFTALT);
  keys_.down("event7", KEY_SPACE);
  EXPECT_EQ(pairs(reports(1)), (std::vector<std::pair<std::uint32_t, bool>>{{id_, true}}));
  keys_.unplug("event7");
  EXPECT_EQ(pairs(reports(1)), (std::vector<std::pair<std::uint32_t, bool>>{{id_, false}}));
  // Space alone would start a hold here if the Ctrl and Alt of the unplugged keyboard still
  // counted.
  keys_.down("event0", KEY_SPACE);
  keys_.up("event0", KEY_SPACE);
  settle();
  EXPECT_FALSE(listener_->poll());
  // A node that cannot be opened, and a mouse, are passed over; the others keep working.
  keys_.plug_unopenable("event8");
  keys_.plug("event9", test::kMouseCaps);
  keys_.down("event0", KEY_LEFTCTRL);
  keys_.down("event0", KEY_LEFTALT);
  keys_.down("event1", KEY_SPACE);
  keys_.up("event1", KEY_SPACE);
  EXPECT_EQ(pairs(reports(2)), (std::vector<std::pair<std::uint32_t, bool>>{{id_, true}, {id_, false}}));
}

TEST_F(KeyboardListener, RegistrationsHaveTheirOwnIdsAndEndWithUnregisterAndStop) {
  // The same combination may be registered twice. Each registration has its own id, and ending the
  // first leaves the second working.
  auto other = listener_->register_hotkey({keyboard::kDeviceCtrl | keyboard::kDeviceAlt, KEY_SPACE});
  ASSERT_TRUE(other);
  EXPECT_NE(*other, id_);
  ASSERT_TRUE(listener_->unregister_hotkey(id_));
  EXPECT_FALSE(listener_->unregister_hotkey(id_));
  keys_.down("event0", KEY_LEFTCTRL);
  keys_.down("event0", KEY_LEFTALT);
  keys_.down("event0", KEY_SPACE);
  keys_.up("event0", KEY_SPACE);
  EXPECT_EQ(pairs(reports(2)), (std::vector<std::pair<std::uint32_t, bool>>{{*other, true}, {*other, false}}));
  // After stop nothing more is reported, and nothing more can be registered.
  keys_.down("event0", KEY_SPACE);
  listener_->stop();
  // A second stop must do no harm.
  listener_->stop();
  EXPECT_FALSE(listener_->poll());
  EXPECT_FALSE(listener_->register_hotkey({0, KEY_A}));
}

TEST(KeyboardListenerStart, FailsWithoutAKeyboardOrWithAnUnopenableOne) {
  {
    Keyboards k;
    k.plug("event0", test::kMouseCaps);
    auto l = Listener::start();
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error(), "no keyboard device found");
  }
  {
    Keyboards k;
    k.plug("event0");
    k.plug_unopenable("event1");
    auto l = Listener::start();
    ASSERT_FALSE(l);
    // One keyboard that cannot be opened fails the start even though event0 is fine, and the error
    // carries the path of the node at fault.
    EXPECT_EQ(l.error(), "open " + (k.dev() / "event1").string() + ": No such file or directory");
  }
  {
    Keyboards k;
    k.plug("event0");
    // The keyboard is still announced in sysfs, but the directory of the nodes is gone. The error
    // is about the watch, not about opening event0; only its beginning is compared, as the rest is
    // the reason for the failure.
    std::filesystem::remove_all(k.dev());
    auto l = Listener::start();
    ASSERT_FALSE(l);
    EXPECT_TRUE(l.error().starts_with("watch " + k.dev().string() + ": ")) << l.error();
  }
}

}  // namespace
