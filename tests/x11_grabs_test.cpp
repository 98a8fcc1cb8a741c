// The global-shortcut registrar against a real X server (Xvfb): keys pressed through XTEST with
// xdotool, another application's grab held by a second X client (python3-xlib).
#include "platform/x11_grabs.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <ostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>

#include "x11_apps.h"

using namespace vellamor;
using namespace std::chrono_literals;
using test::GrabHolder;
using test::xdotool;
using x11::GlobalShortcuts;
using x11::ShortcutState;

namespace {

struct Event {
  ParsedHotkey hotkey;
  ShortcutState state;
  bool operator==(const Event&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Event& e) {
    return out << hotkey_text(e.hotkey) << (e.state == ShortcutState::Pressed ? " pressed" : " released");
  }
};

// Collects what the registrar delivers.
class Recorder {
 public:
  x11::ShortcutHandler handler() {
    return [this](const ParsedHotkey& k, ShortcutState s) {
      std::lock_guard g(m_);
      events_.push_back({k, s});
      cv_.notify_all();
    };
  }
  // The next event, or nothing within the limit.
  std::optional<Event> next(std::chrono::milliseconds limit = 20s) {
    std::unique_lock l(m_);
    if (!cv_.wait_for(l, limit, [&] { return !events_.empty(); })) return std::nullopt;
    Event e = events_.front();
    events_.pop_front();
    return e;
  }
  std::size_t pending() {
    std::lock_guard g(m_);
    return events_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Event> events_;
};

const ParsedHotkey kCtrlAltSpace{kModControl | kModAlt, "Space"};

// The server's lock state as xset reports it.
bool lock_on(const std::string& name) {
  return std::regex_search(test::run("xset q").out, std::regex(name + ":\\s+on"));
}

// Sets a lock key (Caps_Lock, Num_Lock) on or off by tapping it, and off again afterwards.
class LockKey {
 public:
  LockKey(std::string keysym, std::string xset_name) : keysym_(std::move(keysym)), name_(std::move(xset_name)) {}
  bool set(bool on) {
    if (lock_on(name_) != on) xdotool("key " + keysym_);
    return lock_on(name_) == on;
  }
  ~LockKey() { set(false); }

 private:
  std::string keysym_, name_;
};

}  // namespace

TEST(X11Grabs, AHeldKeyGivesOnePressAndOneReleaseWithAnyLockState) {
  struct Case {
    const char* name;
    const char* lock_keysym;  // nullptr: no lock
    const char* xset_name;
  };
  for (const Case& c : {Case{"no lock", nullptr, nullptr}, Case{"Num Lock on", "Num_Lock", "Num Lock"},
                        Case{"Caps Lock on", "Caps_Lock", "Caps Lock"}}) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    GlobalShortcuts registrar(rec.handler());
    ASSERT_TRUE(registrar.register_shortcut(kCtrlAltSpace));
    EXPECT_TRUE(registrar.is_registered(kCtrlAltSpace));
    std::optional<LockKey> lock;
    if (c.lock_keysym) {
      lock.emplace(c.lock_keysym, c.xset_name);
      ASSERT_TRUE(lock->set(true));
    }
    ASSERT_TRUE(xdotool("keydown ctrl+alt+space"));
    // Held well past the server's repeat delay: the repeats must not come out as presses.
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(xdotool("keyup space keyup alt keyup ctrl"));
    EXPECT_EQ(rec.next(), (Event{kCtrlAltSpace, ShortcutState::Pressed}));
    EXPECT_EQ(rec.next(), (Event{kCtrlAltSpace, ShortcutState::Released}));
    EXPECT_EQ(rec.pending(), 0u);
  }
}

TEST(X11Grabs, OtherCombinationsGiveNothing) {
  Recorder rec;
  GlobalShortcuts registrar(rec.handler());
  ASSERT_TRUE(registrar.register_shortcut(kCtrlAltSpace));
  for (const char* other : {"ctrl+alt+b", "ctrl+space", "alt+space", "ctrl+alt+shift+space", "space"}) {
    SCOPED_TRACE(other);
    ASSERT_TRUE(xdotool(std::string("key ") + other));
    // The registered combination after it: the first event must be its own.
    ASSERT_TRUE(xdotool("key ctrl+alt+space"));
    EXPECT_EQ(rec.next(), (Event{kCtrlAltSpace, ShortcutState::Pressed}));
    EXPECT_EQ(rec.next(), (Event{kCtrlAltSpace, ShortcutState::Released}));
  }
}

TEST(X11Grabs, TheKeysReleaseEndsTheHoldAfterTheModifiersWentUpFirst) {
  Recorder rec;
  GlobalShortcuts registrar(rec.handler());
  const ParsedHotkey super_f9{kModSuper | kModShift, "F9"};
  ASSERT_TRUE(registrar.register_shortcut(kCtrlAltSpace));
  ASSERT_TRUE(registrar.register_shortcut(super_f9));
  ASSERT_TRUE(xdotool("keydown ctrl+alt+space"));
  EXPECT_EQ(rec.next(), (Event{kCtrlAltSpace, ShortcutState::Pressed}));
  ASSERT_TRUE(xdotool("keyup ctrl keyup alt"));
  ASSERT_TRUE(xdotool("keyup space"));
  EXPECT_EQ(rec.next(), (Event{kCtrlAltSpace, ShortcutState::Released}));
  // A second shortcut, with Super where the modifier map puts it, the same way.
  ASSERT_TRUE(xdotool("keydown super+shift+F9 keyup super keyup shift keyup F9"));
  EXPECT_EQ(rec.next(), (Event{super_f9, ShortcutState::Pressed}));
  EXPECT_EQ(rec.next(), (Event{super_f9, ShortcutState::Released}));
}

TEST(X11Grabs, UnregisterReleasesTheGrabsAndEndsTheEvents) {
  Recorder rec;
  GlobalShortcuts registrar(rec.handler());
  const ParsedHotkey ctrl_alt_b{kModControl | kModAlt, "KeyB"};
  ASSERT_TRUE(registrar.register_shortcut(kCtrlAltSpace));
  ASSERT_TRUE(registrar.register_shortcut(ctrl_alt_b));
  ASSERT_TRUE(registrar.register_shortcut(ctrl_alt_b));  // again: nothing changes
  ASSERT_TRUE(registrar.unregister_shortcut(kCtrlAltSpace));
  EXPECT_FALSE(registrar.is_registered(kCtrlAltSpace));
  EXPECT_TRUE(registrar.is_registered(ctrl_alt_b));
  auto again = registrar.unregister_shortcut(kCtrlAltSpace);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("not registered"), std::string::npos);
  // Every lock variant is free for another client again.
  for (auto locks : {std::vector<std::string>{}, {"lock"}, {"mod2"}, {"lock", "mod2"}}) {
    std::vector<std::string> args = {"space", "ctrl", "alt"};
    args.insert(args.end(), locks.begin(), locks.end());
    EXPECT_EQ(GrabHolder(args).answer(), "grabbed");
  }
  ASSERT_TRUE(xdotool("key ctrl+alt+space key ctrl+alt+b"));
  EXPECT_EQ(rec.next(), (Event{ctrl_alt_b, ShortcutState::Pressed}));
}

TEST(X11Grabs, ACombinationAnotherClientHoldsIsRefusedAndNothingStaysGrabbed) {
  Recorder rec;
  GlobalShortcuts registrar(rec.handler());
  {
    // The other client holds only the Caps Lock variant: our plain grab goes through first and
    // must be given back.
    GrabHolder holder({"space", "ctrl", "alt", "lock"});
    ASSERT_EQ(holder.answer(), "grabbed");
    auto r = registrar.register_shortcut(kCtrlAltSpace);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(x11::kHotkeyTaken), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("Ctrl+Alt+Space"), std::string::npos) << r.error();
    EXPECT_FALSE(registrar.is_registered(kCtrlAltSpace));
    EXPECT_EQ(GrabHolder({"space", "ctrl", "alt"}).answer(), "grabbed");
  }
  // Once the other client is gone the combination is ours.
  EXPECT_TRUE(registrar.register_shortcut(kCtrlAltSpace));
  EXPECT_EQ(GrabHolder({"space", "ctrl", "alt"}).answer(), "refused");
}

// While the talk key is held its grab is active and takes every key of the keyboard, a paste's
// too. Ending it from the registrar's own connection frees the keyboard at once; the passive grab
// stays, so the next press works, and the release of the hold that was ended reaches no handler.
TEST(X11Grabs, EndingTheActiveGrabOfAHeldKeyFreesTheKeyboardAndTheNextPressStillWorks) {
  Recorder rec;
  GlobalShortcuts registrar(rec.handler());
  auto none = registrar.end_active_grab(5s);  // never started: no connection, no grab
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  ASSERT_TRUE(registrar.register_shortcut(kCtrlAltSpace));
  EXPECT_FALSE(registrar.held_key());
  none = registrar.end_active_grab(5s);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  // Another client's keyboard grab succeeds only while no other grab is active.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  auto keyboard_free = [&] {
    const int r = XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (r == GrabSuccess) XUngrabKeyboard(other, CurrentTime);
    XSync(other, False);
    return r == GrabSuccess;
  };
  struct LetGo {
    ~LetGo() { xdotool("keyup space keyup alt keyup ctrl"); }
  } let_go;
  EXPECT_TRUE(keyboard_free());
  ASSERT_TRUE(xdotool("keydown ctrl+alt+space"));
  EXPECT_EQ(rec.next(), (Event{kCtrlAltSpace, ShortcutState::Pressed}));
  auto held = registrar.held_key();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->keycode, XKeysymToKeycode(other, XK_space));
  EXPECT_EQ(held->key, "Space");
  EXPECT_FALSE(keyboard_free());
  // Ctrl+Alt go up first, as a paste lifts them: a repeat of Space with them down would match the
  // passive grab and activate it again.
  ASSERT_TRUE(xdotool("keyup ctrl keyup alt"));
  EXPECT_FALSE(keyboard_free());  // the grab lasts until its own key comes up

  auto ended = registrar.end_active_grab(5s);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_TRUE(*ended);
  EXPECT_TRUE(keyboard_free());
  EXPECT_FALSE(registrar.held_key());
  std::this_thread::sleep_for(1500ms);  // Space repeats meanwhile
  EXPECT_TRUE(keyboard_free());
  ASSERT_TRUE(xdotool("keyup space"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rec.pending(), 0u);  // no release for the hold whose grab was ended

  ASSERT_TRUE(xdotool("key ctrl+alt+space"));
  EXPECT_EQ(rec.next(), (Event{kCtrlAltSpace, ShortcutState::Pressed}));
  EXPECT_EQ(rec.next(), (Event{kCtrlAltSpace, ShortcutState::Released}));
  // A hold that its own release already ended leaves nothing to end, even before the registrar
  // has handed that release on.
  ASSERT_TRUE(xdotool("keydown ctrl+alt+space keyup space"));
  none = registrar.end_active_grab(5s);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_EQ(rec.next(), (Event{kCtrlAltSpace, ShortcutState::Pressed}));
  EXPECT_EQ(rec.next(), (Event{kCtrlAltSpace, ShortcutState::Released}));
  XCloseDisplay(other);
}

// A paste tells from this count whether its keys went into a grab of ours instead of the window:
// a key that is no shortcut's reaches the registrar only through its active grab. The shortcut's
// own key, repeating while held, is never counted.
TEST(X11Grabs, PressesTakenCountsKeysThatAnActiveGrabOfOursTookAndNeverTheShortcutsOwn) {
  Recorder rec;
  GlobalShortcuts registrar(rec.handler());
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const auto insert = static_cast<std::uint8_t>(XKeysymToKeycode(d, XK_Insert));
  const auto space = static_cast<std::uint8_t>(XKeysymToKeycode(d, XK_space));
  XCloseDisplay(d);
  auto taken = [&](std::uint8_t code) {
    auto n = registrar.presses_taken(code, 5s);
    EXPECT_TRUE(n) << n.error();
    return n.value_or(~std::uint64_t{0});
  };
  ASSERT_TRUE(registrar.register_shortcut(kCtrlAltSpace));
  struct LetGo {
    ~LetGo() { xdotool("keyup space keyup alt keyup ctrl"); }
  } let_go;

  // No grab of ours active: Insert goes to the focused window.
  ASSERT_TRUE(xdotool("key Insert"));
  EXPECT_EQ(taken(insert), 0u);

  ASSERT_TRUE(xdotool("keydown ctrl+alt+space"));
  EXPECT_EQ(rec.next(), (Event{kCtrlAltSpace, ShortcutState::Pressed}));
  std::this_thread::sleep_for(1500ms);  // Space repeats meanwhile, into the grab
  ASSERT_TRUE(xdotool("key Insert"));
  EXPECT_EQ(taken(insert), 1u);
  EXPECT_EQ(taken(space), 0u);
  ASSERT_TRUE(xdotool("key Insert"));
  EXPECT_EQ(taken(insert), 2u);

  ASSERT_TRUE(xdotool("keyup space keyup alt keyup ctrl"));
  EXPECT_EQ(rec.next(), (Event{kCtrlAltSpace, ShortcutState::Released}));
  ASSERT_TRUE(xdotool("key Insert"));
  EXPECT_EQ(taken(insert), 2u);
  EXPECT_EQ(taken(space), 0u);
}

// A paste tells from this count whether a grab that became active while it looked away was ours:
// every press a grab of ours took counts, the shortcut's own included; a key typed with no grab
// of ours active does not.
TEST(X11Grabs, PressesReadCountsEveryPressAGrabOfOursTook) {
  Recorder rec;
  GlobalShortcuts registrar(rec.handler());
  auto read = [&] {
    auto n = registrar.presses_read(5s);
    EXPECT_TRUE(n) << n.error();
    return n.value_or(~std::uint64_t{0});
  };
  EXPECT_EQ(read(), 0u);  // not started yet
  ASSERT_TRUE(registrar.register_shortcut(kCtrlAltSpace));
  struct LetGo {
    ~LetGo() { xdotool("keyup space keyup alt keyup ctrl"); }
  } let_go;

  ASSERT_TRUE(xdotool("key Insert"));
  EXPECT_EQ(read(), 0u);
  ASSERT_TRUE(xdotool("key ctrl+alt+space"));
  EXPECT_EQ(rec.next(), (Event{kCtrlAltSpace, ShortcutState::Pressed}));
  EXPECT_EQ(rec.next(), (Event{kCtrlAltSpace, ShortcutState::Released}));
  EXPECT_EQ(read(), 1u);
  ASSERT_TRUE(xdotool("keydown ctrl+alt+space key Insert keyup space keyup alt keyup ctrl"));
  EXPECT_EQ(rec.next(), (Event{kCtrlAltSpace, ShortcutState::Pressed}));
  EXPECT_EQ(rec.next(), (Event{kCtrlAltSpace, ShortcutState::Released}));
  // Space, had it repeated while held, would count once more each time: a grab of ours took it.
  const auto held = read();
  EXPECT_GE(held, 3u);
  ASSERT_TRUE(xdotool("key Insert"));
  EXPECT_EQ(read(), held);
}

TEST(X11Grabs, KeysTheKeyboardMapLacksFailWithAText) {
  GlobalShortcuts registrar;
  test::KeymapChange keymap;
  ASSERT_TRUE(keymap.remove_keysym("F9"));
  auto r = registrar.register_shortcut({kModControl, "F9"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("no key code for F9"), std::string::npos) << r.error();
}

// A layout switched while a registration is on its way to the registrar's thread: the grab lands
// where the server's map has the key now, not where the registrar last read it.
TEST(X11Grabs, ARegistrationSeesTheKeymapTheServerHasWhenItRuns) {
  const ParsedHotkey ctrl_f9{kModControl, "F9"};
  struct Case {
    const char* name;
    bool moved;  // F9 put on a spare key, or taken off the keyboard
  };
  for (const Case& c : {Case{"F9 taken off the keyboard", false}, Case{"F9 moved to a spare key", true}}) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    GlobalShortcuts registrar(rec.handler(), {.request_wait = 60s});
    // The registrar has read the map as it is before the change.
    ASSERT_TRUE(registrar.register_shortcut(kCtrlAltSpace));
    test::KeymapChange keymap;
    ASSERT_FALSE(test::keycodes_of("F9").empty());
    std::optional<int> spare;
    {
      std::istringstream in(test::run("xmodmap -pke").out);
      for (std::string l; !spare && std::getline(in, l);) {
        std::istringstream words(l);
        std::string word, eq, rest;
        int code;
        if (words >> word >> code >> eq && word == "keycode" && !(words >> rest)) spare = code;
      }
    }
    ASSERT_TRUE(spare) << "no key without keysyms";

    // The request is held on the registrar's thread, after it was taken, while the map changes.
    std::promise<void> taken_p, go_p;
    auto taken = taken_p.get_future();
    std::shared_future<void> go = go_p.get_future().share();
    std::atomic<bool> first{true};
    registrar.set_before_requests_hook_for_tests([&] {
      if (!first.exchange(false)) return;
      taken_p.set_value();
      go.wait();
    });
    struct Release {
      std::promise<void>& p;
      bool done = false;
      void operator()() {
        if (!std::exchange(done, true)) p.set_value();
      }
      ~Release() { (*this)(); }
    } release{go_p};
    auto result = std::async(std::launch::async, [&] { return registrar.register_shortcut(ctrl_f9); });
    ASSERT_EQ(taken.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(keymap.remove_keysym("F9"));
    if (c.moved) {
      ASSERT_TRUE(keymap.apply("keycode " + std::to_string(*spare) + " = F9"));
    }
    release();
    auto r = result.get();
    registrar.set_before_requests_hook_for_tests({});
    if (!c.moved) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find("no key code for F9"), std::string::npos) << r.error();
      EXPECT_FALSE(registrar.is_registered(ctrl_f9));
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(xdotool("key ctrl+F9"));
    EXPECT_EQ(rec.next(), (Event{ctrl_f9, ShortcutState::Pressed}));
    EXPECT_EQ(rec.next(), (Event{ctrl_f9, ShortcutState::Released}));
  }
}

TEST(X11Grabs, ErrorsOfOtherDisplaysGoToTheHandlerThatWasThereBefore) {
  // Stands for GDK's handler: installed before the registrar installs its own.
  static int seen = 0;
  static auto* earlier = +[](Display*, XErrorEvent* e) -> int {
    seen = e->error_code;
    return 0;
  };
  XSetErrorHandler(earlier);
  GlobalShortcuts registrar;
  ASSERT_TRUE(registrar.register_shortcut(kCtrlAltSpace));
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XMapWindow(other, 0x7FFFFF);  // no such window: BadWindow on this display
  XSync(other, False);
  EXPECT_EQ(seen, BadWindow);
  XCloseDisplay(other);
}

TEST(X11GrabsNoDisplay, RegistrationFailsWithATextAndNothingElseHappens) {
  test::ScopedEnv env;
  env.unset("DISPLAY");
  GlobalShortcuts registrar;
  auto r = registrar.register_shortcut(kCtrlAltSpace);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("open display"), std::string::npos) << r.error();
  EXPECT_FALSE(registrar.is_registered(kCtrlAltSpace));
  EXPECT_FALSE(registrar.unregister_shortcut(kCtrlAltSpace));
}
