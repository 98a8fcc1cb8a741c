// The talk key from the keyboard devices on the real shell with real rounds: a fake logind on the
// world's bus (which is also the system bus), keyboards made of files (a temporary sysfs class and
// FIFO nodes), the world's keyring for the sign-in, the paced PulseAudio capture, the fake service.
// XDG_SESSION_TYPE=wayland and no portal on the bus put the process on the device route. Run with
// DEVICE_ROUTE_TYPING=ei, the RemoteDesktop portal (no shortcuts portal) is on the bus: the keys
// of the pastes go out over EI to a fake EIS server.
//
// The cases run in order in one process with one device hotkey thread, as in the program. The
// route's calls are the round's own, counted on the way.
#include <gtest/gtest.h>

#include <linux/input.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "api.h"
#include "auth.h"
#include "device_hotkey.h"
#include "fakes/bus_peer.h"
#include "fakes/fake_service.h"
#include "hotkey_commands.h"
#include "hotkey_route.h"
#include "history.h"
#include "hotkey_start.h"
#include "i18n.h"
#include "input_route.h"
#include "keyboard_fixture.h"
#include "lib.h"
#include "log.h"
#include "paste.h"
#include "quota.h"
#include "round.h"
#include "round_fixture.h"
#include "scoped_env.h"
#include "settings.h"
#include "shell_fixture.h"
#include "talk_key.h"
#include "x11_apps.h"

using namespace vellamor;
using namespace std::chrono_literals;
using shelltest::app;
using shelltest::eventually;
namespace fs = std::filesystem;

namespace {

using test::log_text;

constexpr const char* kAppId = "app.vellamor.DeviceRouteTest";
const std::string kUnusable(kSessionUnusable);
// DEVICE_ROUTE_LOGIND: unset for the fake logind with a display session; "none" for no logind at
// all; "no-display" for a logind that knows no display session of the user.
const std::string kLogindMode = std::getenv("DEVICE_ROUTE_LOGIND") ? std::getenv("DEVICE_ROUTE_LOGIND") : "";
const bool kWithoutLogind = !kLogindMode.empty();
const char* const kTyping = std::getenv("DEVICE_ROUTE_TYPING");
const bool kTypingOverEi = kTyping && std::string_view(kTyping) == "ei";

// The desktop the keys go to with DEVICE_ROUTE_TYPING=ei, made before anything asks for the routes.
test::EiDesktop& ei_desktop() {
  static test::EiDesktop desktop;
  return desktop;
}

fakes::FakeService& fake() {
  static fakes::FakeService f;
  return f;
}

test::Keyboards& keys() {
  static test::Keyboards k;
  return k;
}

// The fake logind and the file its session properties are read from.
struct Logind {
  test::TempDir dir;
  test::ChildProcess process;
  fs::path state() const { return dir.path() / "session"; }
  // `delay_ms`: each read is answered that late.
  // The file is replaced whole: the fake reads it at every read, and a file read half written
  // would answer with an error, which counts as a lock.
  void set(bool active, bool locked, int delay_ms = 0) {
    const fs::path next = state().string() + ".next";
    test::write_bytes(next, std::string("Active=") + (active ? "true" : "false") + "\nLockedHint=" +
                                (locked ? "true" : "false") + "\nDelayMs=" + std::to_string(delay_ms) + "\n");
    fs::rename(next, state());
  }
  // The session property reads the fake has taken in so far.
  std::size_t reads() const {
    const fs::path file = state().string() + ".reads";
    if (!fs::exists(file)) return 0;
    const std::string text = test::read_bytes(file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
};

Logind& logind() {
  static Logind l;
  return l;
}

// What the route called, in order: "press", "release", "abort", "changed".
struct Calls {
  std::mutex m;
  std::vector<std::string> seen;
  void add(std::string what) {
    std::lock_guard g(m);
    seen.push_back(std::move(what));
  }
  std::size_t count(const std::string& what) {
    std::lock_guard g(m);
    return std::count(seen.begin(), seen.end(), what);
  }
  std::size_t size() {
    std::lock_guard g(m);
    return seen.size();
  }
  std::vector<std::string> since(std::size_t mark) {
    std::lock_guard g(m);
    return {seen.begin() + static_cast<std::ptrdiff_t>(mark), seen.end()};
  }
};

Calls& calls() {
  static Calls c;
  return c;
}

// The product's timings, but a longer patience with a logind that answers late: the cases that
// make it late must see their checks run before the silence counts as a lock.
constexpr DeviceHotkeyTiming kRouteTiming{.unanswered_limit = std::chrono::seconds(6)};

constexpr std::string_view kRefusedAtStart = "org.freedesktop.DBus.Error.LimitsExceeded: refused at the route's start";

void start_route_thread() {
  static bool once = [] {
    const DeviceRouteCalls counted{
        .press = [](shell::App& a) { calls().add("press"); start_round(a, true); },
        .release = [](shell::App& a) { calls().add("release"); release_round(a); },
        .abort = [](shell::App& a) { calls().add("abort"); abort_round(a); },
        .changed = [](shell::App& a) { calls().add("changed"); notify_hotkey_changed(a); },
    };
    // In the world of the plain route the paste's own connection to the system bus fails to open
    // when the route starts, as on a bus that refuses it then; the first paste finds none
    // (APasteReachesLogindAfterTheBusRefusedItsConnection).
    if (!kTypingOverEi)
      set_session_bus_open_hook_for_tests([refused = false]() mutable -> std::optional<std::string> {
        if (std::exchange(refused, true)) return std::nullopt;
        return std::string(kRefusedAtStart);
      });
    EXPECT_TRUE(spawn_detached([counted] { listen_device_hotkey(app(), counted, kRouteTiming); }));
    return true;
  }();
  (void)once;
}

struct Snapshot {
  Phase phase;
  std::uint64_t round;
  bool capture;
};

Snapshot snap() {
  auto h = session_state(app())->lock();
  return {h->phase, h->round, h->capture.has_value()};
}

bool listening() { return !device_hotkey_problem().has_value(); }

struct Status {
  std::string route, display, detail;
  bool keyboard_help;
};
Status status() {
  auto s = hotkey_status();
  return {s["route"], s["display"], s["detail"], s["keyboard_help"]};
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class DeviceRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool once = [] {
      manage_session(app());
      auto hud = app().build_window({.label = "hud", .url = shell::page_url("bridge.html"), .title = "hud",
                                     .inner_size = {480, 148}, .visible = false});
      EXPECT_TRUE(hud);
      keys().plug("event0");
      keys().plug("event1");
      if (kLogindMode != "none") {
        logind().set(true, false);
        std::vector<std::string> args{(logind().dir.path() / "ready").string(), logind().state().string()};
        if (kLogindMode == "no-display") args.push_back("--no-display");
        logind().process = test::start_fake("fake_logind.py", args, (logind().dir.path() / "ready").string());
        EXPECT_GT(logind().process.pid(), 0);
      }
      return true;
    }();
    (void)once;
    ASSERT_NO_FATAL_FAILURE(test::sign_in_for_rounds(fake(), "tok-D"));
    mark_ = log_text().size();
  }
  void TearDown() override {
    // Every key up, no round left to the next case.
    for (const char* k : {"event0", "event1"})
      if (fs::exists(keys().dev() / k))
        for (unsigned code : {KEY_SPACE, KEY_LEFTCTRL, KEY_LEFTALT, KEY_LEFTSHIFT, KEY_D, KEY_DELETE}) keys().up(k, code);
    test::leave_no_round();
    set_phase(app(), Phase::Idle, "");
  }
  std::string log() const { return log_text().substr(mark_); }

  // Holds the keys given (modifiers on one keyboard, the key on the other) until `release`.
  static void hold(unsigned key, std::vector<unsigned> modifiers = {KEY_LEFTCTRL, KEY_LEFTALT}) {
    for (unsigned m : modifiers) keys().down("event0", m);
    keys().down("event1", key);
  }
  static void let_go(unsigned key, std::vector<unsigned> modifiers = {KEY_LEFTCTRL, KEY_LEFTALT}) {
    keys().up("event1", key);
    for (unsigned m : modifiers) keys().up("event0", m);
  }

  // A round spoken and let go: the talk key held over speech for 1.5 s. Call it under
  // ASSERT_NO_FATAL_FAILURE.
  static void speak_round() {
    test::Speech speech;
    hold(KEY_SPACE);
    ASSERT_TRUE(eventually([] { return snap().capture; })) << "no round started";
    std::this_thread::sleep_for(1500ms);
    let_go(KEY_SPACE);
    ASSERT_TRUE(eventually([] { return !snap().capture; }));
  }

  // One full hold of the key gives one real round that starts and ends.
  void expect_one_round(unsigned key, std::vector<unsigned> modifiers = {KEY_LEFTCTRL, KEY_LEFTALT}) {
    const auto before = snap().round;
    const auto presses = calls().count("press");
    hold(key, modifiers);
    for (int i = 0; i < 3; ++i) keys().key("event1", key, 2);  // the keyboard's auto-repeat
    EXPECT_TRUE(eventually([] { return snap().capture; })) << "no round started";
    std::this_thread::sleep_for(1s);
    let_go(key, modifiers);
    EXPECT_TRUE(eventually([] { return !snap().capture; })) << "the round did not end";
    EXPECT_EQ(snap().round, before + 1);
    EXPECT_EQ(calls().count("press"), presses + 1);
    EXPECT_TRUE(eventually([] { return snap().phase == Phase::Idle || snap().phase == Phase::Failed; }, 60s));
  }

  // A hold that starts nothing (given time for the 10 ms poll many times over).
  void expect_no_press(unsigned key, std::vector<unsigned> modifiers) {
    const auto presses = calls().count("press");
    hold(key, modifiers);
    std::this_thread::sleep_for(1s);
    let_go(key, modifiers);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(calls().count("press"), presses);
  }

  // The text's paste failed as one into a locked session: the failure shown, no key typed into
  // the entry, the text in the history as not written and the user's clipboard back. Call it under
  // ASSERT_NO_FATAL_FAILURE.
  static void expect_refused_as_locked(test::Child& entry, std::size_t log_mark, const std::string& text,
                                       const std::string& detail = "the desktop session is locked or inactive") {
    const std::string failure = t("error.write_failed") + ": " + detail;
    EXPECT_TRUE(eventually([&] { return log_text().find(failure, log_mark) != std::string::npos; }, 40s))
        << log_text().substr(log_mark);
    EXPECT_TRUE(eventually([] { return snap().phase == Phase::Failed; }, 20s)) << log_text().substr(log_mark);
    while (auto line = entry.line(300ms))
      EXPECT_FALSE(line->starts_with("text ")) << "typed into the locked session: " << *line;
    EXPECT_EQ(log_text().find("injection ok", log_mark), std::string::npos) << log_text().substr(log_mark);
    auto records = load_history();
    ASSERT_EQ(records.size(), 1u) << log_text().substr(log_mark);
    EXPECT_EQ(records[0].text, text);
    EXPECT_FALSE(records[0].written);
    EXPECT_TRUE(eventually([] { return test::xclip_read(true) == "user clipboard"; }));
  }

  std::size_t mark_ = 0;
};

// The device route with its keys typed over EI (DEVICE_ROUTE_TYPING=ei).
class DeviceRouteOverEi : public DeviceRoute {
 protected:
  void SetUp() override {
    if (!kTypingOverEi) GTEST_SKIP() << "needs the world with the RemoteDesktop portal (DEVICE_ROUTE_TYPING=ei)";
    DeviceRoute::SetUp();
    start_route_thread();
  }
  void TearDown() override {
    if (!kTypingOverEi) return;
    DeviceRoute::TearDown();
    test::EiDesktop::close_session();
  }
};

TEST_F(DeviceRoute, TheFirstCheckListensAtOnceAndTellsThePage) {
  ASSERT_EQ(current_hotkey_route(), HotkeyRoute::Device);
  EXPECT_EQ(device_hotkey_problem(), std::string());  // before the first check
  start_route_thread();
  EXPECT_TRUE(eventually(listening));
  EXPECT_TRUE(eventually([] { return calls().count("changed") == 1; }));
  EXPECT_EQ(log().find("keyboard shortcuts: "), std::string::npos);
  auto s = status();
  EXPECT_EQ(s.route, "device");
  EXPECT_EQ(s.display, "Ctrl+Alt+Space");
  EXPECT_EQ(s.detail, "");
  EXPECT_FALSE(s.keyboard_help);
  EXPECT_FALSE(keyboard_access_missing());
}

// The paste's own connection to the system bus could not be opened when the route started (see
// start_route_thread), and this is the suite's first paste. While the bus still refuses it, the
// paste tries again up to the route's limit and then fails, its log saying that the bus could not
// be reached, not that the session is locked. Once the bus takes it, the paste opens it, asks
// logind and its text goes out. The bus's trouble is logged once, where it began.
TEST_F(DeviceRoute, APasteReachesLogindAfterTheBusRefusedItsConnection) {
  ASSERT_TRUE(eventually(listening));
  const std::string refused_line = "paste: cannot connect to the system bus to ask logind before the keys: ";
  EXPECT_EQ(occurrences(log_text(), refused_line + std::string(kRefusedAtStart)), 1u) << log_text();
  if (auto h = history_path()) fs::remove(*h);
  test::XclipOwner clipboard(true, "user clipboard");
  ASSERT_TRUE(clipboard.ready());
  test::Child entry({"python3", test::fake_script("gtk_entry.py")});
  ASSERT_TRUE(entry.wait_for_line("focused"));
  struct NoHook {
    ~NoHook() { set_session_bus_open_hook_for_tests({}); }
  } no_hook;
  {
    SCOPED_TRACE("the bus still refusing");
    std::atomic<int> tries{0};
    set_session_bus_open_hook_for_tests([&]() -> std::optional<std::string> {
      ++tries;
      return std::string("org.freedesktop.DBus.Error.LimitsExceeded: still refused");
    });
    const auto log_mark = log_text().size();
    test::ScriptedPolish answers(fake(), {{"Sentence while the bus refuses.", false}});
    ASSERT_NO_FATAL_FAILURE(speak_round());
    ASSERT_NO_FATAL_FAILURE(expect_refused_as_locked(
        entry, log_mark, "Sentence while the bus refuses.",
        "the system bus cannot be reached to ask whether the desktop session is unlocked"));
    const std::string log_now = log_text().substr(log_mark);
    EXPECT_NE(log_now.find("paste: no connection to the system bus within "), std::string::npos) << log_now;
    EXPECT_NE(log_now.find("still refused); logind could not be asked"), std::string::npos) << log_now;
    EXPECT_EQ(log_now.find("locked or inactive"), std::string::npos) << log_now;
    EXPECT_EQ(log_now.find(refused_line), std::string::npos) << "logged again: " << log_now;
    EXPECT_GT(tries.load(), 1) << "the paste gave up at its first try";
    EXPECT_TRUE(listening()) << "the route's own checks depend on nothing of this";
    test::leave_no_round();
    set_phase(app(), Phase::Idle, "");
  }
  {
    SCOPED_TRACE("the bus taking it again");
    set_session_bus_open_hook_for_tests({});
    if (auto h = history_path()) fs::remove(*h);
    const auto log_mark = log_text().size();
    test::ScriptedPolish answers(fake(), {{"Sentence once the bus is back.", false}});
    ASSERT_NO_FATAL_FAILURE(speak_round());
    EXPECT_TRUE(entry.wait_for_line("text \"Sentence once the bus is back.\"", 40s)) << log_text().substr(log_mark);
    EXPECT_TRUE(eventually([] { return snap().phase == Phase::Idle; }, 30s)) << log_text().substr(log_mark);
    auto records = load_history();
    ASSERT_EQ(records.size(), 1u) << log_text().substr(log_mark);
    EXPECT_TRUE(records[0].written);
    const std::string log_now = log_text().substr(log_mark);
    EXPECT_EQ(log_now.find(t("error.write_failed")), std::string::npos) << log_now;
    EXPECT_EQ(occurrences(log_now, "paste: connected to the system bus again to ask logind"), 1u) << log_now;
  }
}

TEST_F(DeviceRoute, AHoldRunsOneRealRoundWithModifiersOnAnotherKeyboard) {
  ASSERT_TRUE(listening());
  const auto mark = calls().size();
  expect_one_round(KEY_SPACE);
  EXPECT_EQ(calls().since(mark), (std::vector<std::string>{"press", "release"}));
  EXPECT_FALSE(device_hotkey_state().lock()->held);
}

TEST_F(DeviceRoute, APressAndAReleaseInOneWriteGiveStartThenRelease) {
  const auto mark = calls().size();
  keys().down("event0", KEY_LEFTCTRL);
  keys().down("event0", KEY_LEFTALT);
  input_event evs[] = {test::Keyboards::event(EV_KEY, KEY_SPACE, 1), test::Keyboards::event(EV_SYN, SYN_REPORT, 0),
                       test::Keyboards::event(EV_KEY, KEY_SPACE, 0), test::Keyboards::event(EV_SYN, SYN_REPORT, 0)};
  keys().write_raw("event1", evs, sizeof evs);
  EXPECT_TRUE(eventually([&] { return calls().size() >= mark + 2; }));
  EXPECT_EQ(calls().since(mark), (std::vector<std::string>{"press", "release"}));
  EXPECT_FALSE(device_hotkey_state().lock()->held);
  EXPECT_TRUE(eventually([] { return snap().phase == Phase::Idle || snap().phase == Phase::Failed; }, 60s)) << log();
}

// Speaking again at once on this route: A is let go, B held, and A's answer arrives while B's
// keys are down. A's text waits for B's release (keys typed now would go out combined with B's
// modifiers) and lands first, B's after it; both written, no failure.
TEST_F(DeviceRoute, AnOlderRoundsTextWaitsForTheNewerRoundsKeyAndLandsFirst) {
  ASSERT_TRUE(listening());
  if (auto h = history_path()) fs::remove(*h);
  test::ScriptedPolish answers(fake(), {{"First sentence.", true}, {" Second sentence.", false}});
  test::Child entry({"python3", test::fake_script("gtk_entry.py")});
  ASSERT_TRUE(entry.wait_for_line("focused"));
  const auto first = snap().round;
  ASSERT_NO_FATAL_FAILURE(speak_round());
  ASSERT_TRUE(answers.arrived(1)) << log();
  std::optional<test::Speech> speech(std::in_place);
  hold(KEY_SPACE);  // B
  ASSERT_TRUE(eventually([&] { return snap().capture && snap().round == first + 2; })) << log();
  answers.let_go(0);
  EXPECT_TRUE(eventually([&] { return log().find("the text waits for its release") != std::string::npos; }, 20s))
      << log();
  while (auto line = entry.line(300ms))
    EXPECT_FALSE(line->starts_with("text ")) << "the entry changed while B's keys were down: " << *line;
  std::this_thread::sleep_for(1000ms);
  speech.reset();
  let_go(KEY_SPACE);
  EXPECT_TRUE(entry.wait_for_line("text \"First sentence.\"", 40s)) << log();
  EXPECT_TRUE(entry.wait_for_line("text \"First sentence. Second sentence.\"", 40s)) << log();
  EXPECT_TRUE(eventually([] { return snap().phase == Phase::Idle; }, 30s)) << log();
  auto records = load_history();
  ASSERT_EQ(records.size(), 2u) << log();
  EXPECT_EQ(records[0].text, " Second sentence.");
  EXPECT_EQ(records[1].text, "First sentence.");
  EXPECT_TRUE(records[0].written && records[1].written);
  EXPECT_EQ(log().find(t("error.write_failed")), std::string::npos) << log();
}

TEST_F(DeviceRoute, SetHotkeyWhileTheKeyIsHeldIsRefused) {
  const std::string before = test::read_bytes(*settings_path());
  hold(KEY_SPACE);
  ASSERT_TRUE(eventually([] { return device_hotkey_state().lock()->held; }));
  auto r = set_hotkey(app(), "Ctrl+Alt+KeyK");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), t("hotkey.failed"));
  EXPECT_NE(log().find("hotkey.failed: Release the recording shortcut before changing it"), std::string::npos);
  EXPECT_EQ(test::read_bytes(*settings_path()), before);
  let_go(KEY_SPACE);
  EXPECT_TRUE(eventually([] { return !device_hotkey_state().lock()->held; }));
  // The round of that hold ends by itself (an abort in its release tail would leave it finishing).
  EXPECT_TRUE(eventually([] { return snap().phase == Phase::Idle || snap().phase == Phase::Failed; }, 60s));
}

TEST_F(DeviceRoute, ALockWhileTheKeyIsHeldAbandonsTheRoundOnce) {
  hold(KEY_SPACE);
  ASSERT_TRUE(eventually([] { return snap().capture; }));
  const auto round = snap().round;
  const auto aborts = calls().count("abort");
  const auto changes = calls().count("changed");
  logind().set(true, true);
  EXPECT_TRUE(eventually([] { return device_hotkey_problem() == kUnusable; }));
  // The capture is dropped without a release: the phase stays as it was.
  EXPECT_TRUE(eventually([] { return !snap().capture; }));
  EXPECT_EQ(snap().phase, Phase::Listening);
  EXPECT_EQ(snap().round, round);
  EXPECT_FALSE(device_hotkey_state().lock()->held);
  let_go(KEY_SPACE);
  // The notice comes after the log line, both after the state changed.
  EXPECT_TRUE(eventually([&] { return calls().count("changed") == changes + 1; }));
  std::this_thread::sleep_for(1s);  // several checks more, which must add nothing
  EXPECT_EQ(calls().count("abort"), aborts + 1);
  EXPECT_EQ(calls().count("changed"), changes + 1);
  EXPECT_EQ(occurrences(log(), "keyboard shortcuts: Desktop session is locked or inactive"), 1u) << log();
  EXPECT_EQ(calls().count("release"), calls().count("press") - 1) << "no release for the abandoned hold";
  // While locked: the page says the route is unavailable, and a change is refused with the reason.
  auto s = status();
  EXPECT_EQ(s.detail, t("hotkey.device_unavailable"));
  EXPECT_FALSE(s.keyboard_help);
  auto r = set_hotkey(app(), "Ctrl+Alt+KeyK");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), t("hotkey.failed"));
  EXPECT_NE(log().find("hotkey.failed: Desktop session is locked or inactive"), std::string::npos);
  // An inactive session (another seat's user in front) is the same.
  logind().set(false, false);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(device_hotkey_problem(), kUnusable);
}

TEST_F(DeviceRoute, AnUnlockRestartsTheListenerWithTheKeyAsStoredNow) {
  ASSERT_EQ(device_hotkey_problem(), kUnusable);
  ASSERT_TRUE(update_settings([](Settings& s) { s.hotkey = "Ctrl+Shift+KeyD"; }));
  const auto changes = calls().count("changed");
  logind().set(true, false);
  EXPECT_TRUE(eventually(listening));
  EXPECT_TRUE(eventually([&] { return calls().count("changed") == changes + 1; }));
  EXPECT_EQ(log().find("keyboard shortcuts: "), std::string::npos) << "the return is not logged";
  expect_no_press(KEY_SPACE, {KEY_LEFTCTRL, KEY_LEFTALT});
  expect_one_round(KEY_D, {KEY_LEFTCTRL, KEY_LEFTSHIFT});
}

TEST_F(DeviceRoute, SetHotkeyMovesTheRoundsToTheNewKey) {
  ASSERT_TRUE(listening());
  const auto changes = calls().count("changed");
  auto r = set_hotkey(app(), "Ctrl+Alt+Space");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(load_settings().hotkey, "Ctrl+Alt+Space");
  EXPECT_EQ(*configured_hotkey().lock(), (ParsedHotkey{kModControl | kModAlt, "Space"}));
  EXPECT_EQ(status().display, "Ctrl+Alt+Space");
  expect_one_round(KEY_SPACE);
  expect_no_press(KEY_D, {KEY_LEFTCTRL, KEY_LEFTSHIFT});
  // Ctrl+Delete reaches the listener as Ctrl+ForwardDelete: the Delete key itself.
  r = set_hotkey(app(), "Ctrl+Delete");
  ASSERT_TRUE(r) << r.error();
  expect_one_round(KEY_DELETE, {KEY_LEFTCTRL});
  r = set_hotkey(app(), "Ctrl+Alt+Space");
  ASSERT_TRUE(r) << r.error();
  // set_hotkey sends its notices itself; the route's own state did not change.
  EXPECT_EQ(calls().count("changed"), changes);
}

TEST_F(DeviceRoute, ReportsOfAnotherRegistrationAreIgnored) {
  // A second key registered on the running listener, as an old key just replaced would be.
  std::uint32_t other = 0;
  {
    auto state = device_hotkey_state().lock();
    ASSERT_TRUE(state->listener);
    auto id = state->listener->handle->register_hotkey({keyboard::kDeviceCtrl | keyboard::kDeviceAlt, KEY_J});
    ASSERT_TRUE(id);
    other = *id;
  }
  expect_no_press(KEY_J, {KEY_LEFTCTRL, KEY_LEFTALT});
  EXPECT_FALSE(device_hotkey_state().lock()->held);
  auto state = device_hotkey_state().lock();
  ASSERT_TRUE(state->listener);
  EXPECT_TRUE(state->listener->handle->unregister_hotkey(other));
}

TEST_F(DeviceRoute, TheLastKeyboardUnpluggedAndPluggedBack) {
  const auto changes = calls().count("changed");
  keys().unplug("event0");
  keys().unplug("event1");
  EXPECT_TRUE(eventually([] { return device_hotkey_problem() == std::string(kNoKeyboard); }));
  // A check between the two unplugs may find a keyboard half gone and stop on that first; the
  // notice of this stop comes after its log line.
  EXPECT_TRUE(eventually([&] {
    return log().find("keyboard shortcuts: No keyboard is connected") != std::string::npos &&
           calls().count("changed") >= changes + 1;
  })) << log();
  EXPECT_EQ(status().detail, t("hotkey.device_unavailable"));
  EXPECT_FALSE(keyboard_access_missing());
  keys().plug("event0");
  keys().plug("event1");
  EXPECT_TRUE(eventually(listening));
  expect_one_round(KEY_SPACE);
}

TEST_F(DeviceRoute, AKeyboardThatCannotBeReadStopsTheRouteWithTheAccessProblem) {
  ASSERT_TRUE(listening());
  keys().plug_unopenable("event5");
  EXPECT_TRUE(eventually(keyboard_access_missing));
  EXPECT_EQ(device_hotkey_problem(), std::string(kKeyboardAccessNotEnabled));
  // The route thread logs after it has set the problem.
  EXPECT_TRUE(eventually([&] {
    return log().find("keyboard shortcuts: Keyboard access has not been enabled by the Vellamor installer") !=
           std::string::npos;
  })) << log();
  auto s = status();
  EXPECT_TRUE(s.keyboard_help);
  EXPECT_EQ(s.detail, t("hotkey.device_no_access"));
  keys().unplug("event5");
  EXPECT_TRUE(eventually(listening));
  EXPECT_FALSE(status().keyboard_help);
}

// A logind that answers after the reads gave up (a busy machine) says nothing about a lock: the
// route keeps listening and the held key keeps its round, whose release still ends it.
TEST_F(DeviceRoute, LateAnswersOfTheSessionKeepTheHeldRound) {
  ASSERT_TRUE(eventually(listening));
  struct OnTime {
    ~OnTime() { logind().set(true, false); }
  } on_time;
  const auto mark = calls().size();
  hold(KEY_SPACE);
  ASSERT_TRUE(eventually([] { return snap().capture; }));
  const auto round = snap().round;
  const auto reads = logind().reads();
  logind().set(true, false, 400);
  // Three checks more, so that at least two read the late session.
  EXPECT_TRUE(eventually([&] { return logind().reads() >= reads + 6; }));
  EXPECT_TRUE(snap().capture);
  EXPECT_EQ(snap().round, round);
  EXPECT_TRUE(listening());
  EXPECT_TRUE(device_hotkey_state().lock()->held);
  logind().set(true, false);
  let_go(KEY_SPACE);
  EXPECT_TRUE(eventually([] { return !snap().capture; }));
  EXPECT_EQ(snap().round, round);
  EXPECT_EQ(calls().since(mark), (std::vector<std::string>{"press", "release"}));
  EXPECT_EQ(log().find("keyboard shortcuts: "), std::string::npos) << log();
  EXPECT_TRUE(eventually([] { return snap().phase == Phase::Idle || snap().phase == Phase::Failed; }, 60s));
}

// While logind answers late nothing vouches for the session: a lock may be what it is slow to
// report. A press then starts no round; it waits for the next answer. A locked session that stays
// silent past the limit drops it without a round or an abort; an unlocked one answering on time
// again, with the key still down, starts its round then.
TEST_F(DeviceRoute, APressWhileLogindAnswersLateWaitsForItsAnswer) {
  for (const bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "locked" : "unlocked");
    ASSERT_TRUE(eventually(listening));
    struct OnTime {
      ~OnTime() { logind().set(true, false); }
    } on_time;
    const auto mark = calls().size();
    const auto round = snap().round;
    const auto reads = logind().reads();
    logind().set(true, locked, 400);
    // Three checks more: the second of them ended on reads of the late session.
    ASSERT_TRUE(eventually([&] { return logind().reads() >= reads + 6; }));
    ASSERT_TRUE(listening());
    hold(KEY_SPACE);
    ASSERT_TRUE(eventually([] { return device_hotkey_state().lock()->held; })) << "the listener never saw the press";
    std::this_thread::sleep_for(1s);  // a hundred polls and four checks, none answered in time
    EXPECT_FALSE(snap().capture) << "a round started while the session was not vouched for";
    EXPECT_EQ(snap().round, round);
    EXPECT_EQ(calls().since(mark), std::vector<std::string>{});
    if (locked) {
      EXPECT_TRUE(eventually([] { return device_hotkey_problem() == kUnusable; }, 60s));
      EXPECT_TRUE(eventually([&] { return calls().size() >= mark + 1; }));
      let_go(KEY_SPACE);
      std::this_thread::sleep_for(500ms);
      EXPECT_EQ(calls().since(mark), std::vector<std::string>{"changed"});
      EXPECT_EQ(snap().round, round);
      EXPECT_FALSE(snap().capture);
    } else {
      logind().set(true, false);
      EXPECT_TRUE(eventually([] { return snap().capture; })) << "the waiting press never started its round";
      EXPECT_EQ(snap().round, round + 1);
      let_go(KEY_SPACE);
      EXPECT_TRUE(eventually([] { return !snap().capture; }));
      EXPECT_EQ(calls().since(mark), (std::vector<std::string>{"press", "release"}));
      EXPECT_TRUE(eventually([] { return snap().phase == Phase::Idle || snap().phase == Phase::Failed; }, 60s));
    }
  }
}

// A text whose round was let go before the lock, arriving once the route reports the session
// locked (at once, or after logind stayed silent past the limit): no key goes into the locked
// session. The failure is shown, the text is in the history as not written and the user's
// clipboard is back.
TEST_F(DeviceRoute, ATextArrivingWhileTheSessionIsLockedIsNotTyped) {
  for (const int delay_ms : {0, 400}) {
    SCOPED_TRACE("logind answering " + std::to_string(delay_ms) + " ms late");
    ASSERT_TRUE(eventually(listening));
    struct OnTime {
      ~OnTime() { logind().set(true, false); }
    } on_time;
    if (auto h = history_path()) fs::remove(*h);
    const auto log_mark = log_text().size();
    test::ScriptedPolish answers(fake(), {{"Locked sentence.", true}});
    test::XclipOwner clipboard(true, "user clipboard");
    ASSERT_TRUE(clipboard.ready());
    test::Child entry({"python3", test::fake_script("gtk_entry.py")});
    ASSERT_TRUE(entry.wait_for_line("focused"));
    const auto mark = calls().size();
    ASSERT_NO_FATAL_FAILURE(speak_round());
    ASSERT_TRUE(answers.arrived(1)) << log();
    logind().set(true, true, delay_ms);
    ASSERT_TRUE(eventually([] { return device_hotkey_problem() == kUnusable; }, 60s));
    answers.let_go(0);
    ASSERT_NO_FATAL_FAILURE(expect_refused_as_locked(entry, log_mark, "Locked sentence."));
    EXPECT_EQ(calls().since(mark), (std::vector<std::string>{"press", "release", "changed"}));
    test::leave_no_round();
    set_phase(app(), Phase::Idle, "");
  }
}

// A text arriving while logind is slow to answer: the route, whose reads go unanswered, still
// counts the session as usable (up to its limit), yet logind may be slow to report a lock. The
// paste asks logind itself and waits for the answer: a lock reported late, or no answer within
// the route's limit, and nothing is typed; the paste fails as into a locked session.
TEST_F(DeviceRoute, ATextArrivingWhileLogindIsSlowToReportALockIsNotTyped) {
  struct Case {
    int delay_ms;
    bool locked;
  } const cases[] = {
      {400, true},
      {150, true},
      // Unlocked, but answering only past the limit: no answer counts as a lock.
      {static_cast<int>(kRouteTiming.unanswered_limit.count()) + 3000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("logind answering " + std::to_string(c.delay_ms) + " ms late, " + (c.locked ? "locked" : "unlocked"));
    ASSERT_TRUE(eventually(listening));
    struct OnTime {
      ~OnTime() { logind().set(true, false); }
    } on_time;
    if (auto h = history_path()) fs::remove(*h);
    const auto log_mark = log_text().size();
    test::ScriptedPolish answers(fake(), {{"Sentence for a slow logind.", true}});
    test::XclipOwner clipboard(true, "user clipboard");
    ASSERT_TRUE(clipboard.ready());
    test::Child entry({"python3", test::fake_script("gtk_entry.py")});
    ASSERT_TRUE(entry.wait_for_line("focused"));
    ASSERT_NO_FATAL_FAILURE(speak_round());
    ASSERT_TRUE(answers.arrived(1)) << log();
    logind().set(true, c.locked, c.delay_ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(listening()) << "the route saw the lock: the case tests nothing";
    answers.let_go(0);
    ASSERT_NO_FATAL_FAILURE(expect_refused_as_locked(entry, log_mark, "Sentence for a slow logind."));
    if (!c.locked) {
      EXPECT_NE(log_text().find("paste: logind did not answer within", log_mark), std::string::npos)
          << log_text().substr(log_mark);
    }
    test::leave_no_round();
    set_phase(app(), Phase::Idle, "");
  }
}

// A lock that comes between two of the route's checks, right as the paste is about to type:
// logind is asked right before the keys, so none goes out.
TEST_F(DeviceRoute, ALockRightBeforeTheKeysIsNotTypedInto) {
  ASSERT_TRUE(eventually(listening));
  struct OnTime {
    ~OnTime() { logind().set(true, false); }
  } on_time;
  if (auto h = history_path()) fs::remove(*h);
  const auto log_mark = log_text().size();
  test::ScriptedPolish answers(fake(), {{"Sentence before a lock.", false}});
  test::XclipOwner clipboard(true, "user clipboard");
  ASSERT_TRUE(clipboard.ready());
  test::Child entry({"python3", test::fake_script("gtk_entry.py")});
  ASSERT_TRUE(entry.wait_for_line("focused"));
  std::atomic<bool> locked{false};
  set_before_keys_hook_for_tests([&] {
    if (!locked.exchange(true)) logind().set(true, true);
  });
  struct NoHook {
    ~NoHook() { set_before_keys_hook_for_tests({}); }
  } no_hook;
  ASSERT_NO_FATAL_FAILURE(speak_round());
  ASSERT_TRUE(eventually([&] { return locked.load(); }, 40s)) << log();
  ASSERT_NO_FATAL_FAILURE(expect_refused_as_locked(entry, log_mark, "Sentence before a lock."));
  test::leave_no_round();
  set_phase(app(), Phase::Idle, "");
}

// Unlocked, but logind answers late: the text still goes out, once logind has said so.
TEST_F(DeviceRoute, ATextArrivingWhileLogindAnswersLateGoesOutOnItsAnswer) {
  constexpr int kDelayMs = 400;
  ASSERT_TRUE(eventually(listening));
  struct OnTime {
    ~OnTime() { logind().set(true, false); }
  } on_time;
  if (auto h = history_path()) fs::remove(*h);
  const auto log_mark = log_text().size();
  test::ScriptedPolish answers(fake(), {{"Sentence for a late logind.", true}});
  test::Child entry({"python3", test::fake_script("gtk_entry.py")});
  ASSERT_TRUE(entry.wait_for_line("focused"));
  std::mutex m;
  std::optional<std::chrono::steady_clock::time_point> before_keys;
  set_before_keys_hook_for_tests([&] {
    std::lock_guard g(m);
    if (!before_keys) before_keys = std::chrono::steady_clock::now();
  });
  struct NoHook {
    ~NoHook() { set_before_keys_hook_for_tests({}); }
  } no_hook;
  ASSERT_NO_FATAL_FAILURE(speak_round());
  ASSERT_TRUE(answers.arrived(1)) << log();
  logind().set(true, false, kDelayMs);
  std::this_thread::sleep_for(300ms);
  answers.let_go(0);
  EXPECT_TRUE(entry.wait_for_line("text \"Sentence for a late logind.\"", 40s)) << log_text().substr(log_mark);
  const auto typed = std::chrono::steady_clock::now();
  {
    std::lock_guard g(m);
    ASSERT_TRUE(before_keys.has_value());
    // Its answer comes kDelayMs after the question, asked once the paste was at the keys.
    EXPECT_GE(typed - *before_keys, std::chrono::milliseconds(kDelayMs));
  }
  EXPECT_NE(log_text().find("ms for logind's answer", log_mark), std::string::npos) << log_text().substr(log_mark);
  EXPECT_TRUE(eventually([] { return snap().phase == Phase::Idle; }, 30s)) << log_text().substr(log_mark);
  auto records = load_history();
  ASSERT_EQ(records.size(), 1u) << log_text().substr(log_mark);
  EXPECT_TRUE(records[0].written);
  EXPECT_EQ(log_text().find(t("error.write_failed"), log_mark), std::string::npos) << log_text().substr(log_mark);
}

// A logind that stays silent past the limit counts as a locked session; its next answer restarts
// the route.
TEST_F(DeviceRoute, ASessionThatStaysSilentStopsTheRouteAfterTheLimit) {
  ASSERT_TRUE(eventually(listening));
  struct OnTime {
    ~OnTime() { logind().set(true, false); }
  } on_time;
  const auto changes = calls().count("changed");
  const auto silent_from = std::chrono::steady_clock::now();
  logind().set(true, false, 400);
  EXPECT_TRUE(eventually([] { return device_hotkey_problem() == kUnusable; }, 60s));
  // The limit runs from the last answered check, a little before the fake turned late.
  EXPECT_GE(std::chrono::steady_clock::now() - silent_from, kRouteTiming.unanswered_limit / 2);
  EXPECT_TRUE(eventually([&] { return calls().count("changed") == changes + 1; }));
  EXPECT_EQ(occurrences(log(), "keyboard shortcuts: Desktop session is locked or inactive"), 1u) << log();
  logind().set(true, false);
  EXPECT_TRUE(eventually(listening));
  EXPECT_TRUE(eventually([&] { return calls().count("changed") == changes + 2; }));
}

// Run alone, without logind or without a display session of the user (DEVICE_ROUTE_LOGIND),
// through the talk-key start as the setup hook makes it.
TEST_F(DeviceRoute, WithoutLogindTheRouteNeverListens) {
  if (!kWithoutLogind) GTEST_SKIP() << "needs a world without logind";
  auto started = app().run_on_main_and_wait([] { start_talk_key(app()); });
  ASSERT_TRUE(started);
  EXPECT_TRUE(eventually([] { return device_hotkey_problem() == kUnusable; }));
  // The route thread writes its log line after it set the problem, and a loaded machine can hold
  // it there (or in the file write) for a while: the line is awaited, then the checks that follow
  // must not add another.
  const std::string line = "keyboard shortcuts: Desktop session is locked or inactive";
  EXPECT_TRUE(eventually([&] { return occurrences(log(), line) >= 1; })) << log();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(device_hotkey_problem(), kUnusable);
  EXPECT_EQ(occurrences(log(), line), 1u) << log();
  const auto round = snap().round;
  hold(KEY_SPACE);
  std::this_thread::sleep_for(500ms);
  let_go(KEY_SPACE);
  EXPECT_EQ(snap().round, round);
}

// EI types beside the user's keys, so a talk key pressed for a newer round right as an older
// text's keys are about to go out (the wait for held modifiers over) would combine with them. The
// keys are held back: the text waits for that round's release and goes out then, once, and that
// round's own text after it.
TEST_F(DeviceRouteOverEi, ATalkKeyPressedAgainRightBeforeTheKeysMakesThePasteWaitForThatRound) {
  ASSERT_TRUE(eventually(listening));
  ASSERT_EQ(current_hotkey_route(), HotkeyRoute::Device);
  ASSERT_EQ(current_input_route(), InputRoute::Portal);
  if (auto h = history_path()) fs::remove(*h);
  test::ScriptedPolish answers(fake(), {{"First sentence.", false}, {" Second sentence.", false}});
  const auto typed_before = ei_desktop().keys().size();
  const auto first = snap().round;
  std::atomic<bool> pressed{false};
  set_before_keys_hook_for_tests([&] {
    if (pressed.exchange(true)) return;
    hold(KEY_SPACE);
    EXPECT_TRUE(eventually([&] { return snap().capture && snap().round == first + 2; })) << "no newer round";
  });
  struct NoHook {
    ~NoHook() { set_before_keys_hook_for_tests({}); }
  } no_hook;

  ASSERT_NO_FATAL_FAILURE(speak_round());
  ASSERT_TRUE(eventually([&] { return pressed.load(); }, 30s)) << log();
  ASSERT_TRUE(eventually([&] { return snap().capture && snap().round == first + 2; })) << log();
  std::optional<test::Speech> speech(std::in_place);
  EXPECT_TRUE(eventually([&] { return log().find("the text waits for that round") != std::string::npos; })) << log();
  std::this_thread::sleep_for(1000ms);
  // No key went out while the newer round's keys were down, and nothing is written yet.
  EXPECT_EQ(ei_desktop().keys().size(), typed_before) << log();
  auto records = load_history();
  ASSERT_EQ(records.size(), 1u) << log();
  EXPECT_FALSE(records[0].written);
  EXPECT_EQ(log().find("injection ok"), std::string::npos) << log();

  let_go(KEY_SPACE);
  speech.reset();
  EXPECT_TRUE(eventually([&] { return occurrences(log(), "injection ok") == 2; }, 40s)) << log();
  EXPECT_TRUE(eventually([] { return snap().phase == Phase::Idle; }, 30s)) << log();
  // Each text once: one Shift+Insert each.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ei_desktop().keys_since(typed_before), test::EiDesktop::shift_inserts(2));
  records = load_history();
  ASSERT_EQ(records.size(), 2u) << log();
  EXPECT_EQ(records[0].text, " Second sentence.");
  EXPECT_EQ(records[1].text, "First sentence.");
  EXPECT_TRUE(records[0].written && records[1].written);
  EXPECT_EQ(log().find(t("error.write_failed")), std::string::npos) << log();
}

// Over EI as well: a lock right before the keys, and no key goes out.
TEST_F(DeviceRouteOverEi, ALockRightBeforeTheKeysSendsNoKey) {
  ASSERT_TRUE(eventually(listening));
  ASSERT_EQ(current_input_route(), InputRoute::Portal);
  struct OnTime {
    ~OnTime() { logind().set(true, false); }
  } on_time;
  if (auto h = history_path()) fs::remove(*h);
  const auto log_mark = log_text().size();
  test::ScriptedPolish answers(fake(), {{"Sentence before a lock.", false}});
  const auto typed_before = ei_desktop().keys().size();
  std::atomic<bool> locked{false};
  set_before_keys_hook_for_tests([&] {
    if (!locked.exchange(true)) logind().set(true, true);
  });
  struct NoHook {
    ~NoHook() { set_before_keys_hook_for_tests({}); }
  } no_hook;
  ASSERT_NO_FATAL_FAILURE(speak_round());
  const std::string failure = t("error.write_failed") + ": the desktop session is locked or inactive";
  EXPECT_TRUE(eventually([&] { return log_text().find(failure, log_mark) != std::string::npos; }, 40s))
      << log_text().substr(log_mark);
  EXPECT_TRUE(locked.load());
  EXPECT_TRUE(eventually([] { return snap().phase == Phase::Failed; }, 20s)) << log_text().substr(log_mark);
  EXPECT_EQ(ei_desktop().keys().size(), typed_before) << log_text().substr(log_mark);
  EXPECT_EQ(log_text().find("injection ok", log_mark), std::string::npos) << log_text().substr(log_mark);
  auto records = load_history();
  ASSERT_EQ(records.size(), 1u) << log_text().substr(log_mark);
  EXPECT_FALSE(records[0].written);
  test::leave_no_round();
  set_phase(app(), Phase::Idle, "");
}

}  // namespace

int main(int argc, char** argv) {
  if (kTypingOverEi) (void)ei_desktop();
  return shelltest::run_tests(argc, argv, {.app_id = kAppId});
}
