// The talk key on X11 and by later launches, on the real shell with real rounds (the world's
// keyring for the sign-in, the paced PulseAudio capture, the fake service): keys pressed through
// XTEST with xdotool, another application's grab held by a second X client (python3-xlib), later
// launches made with the shell's instance probe.
//
// The cases run in order in one process: the talk key in force and the registrar are the
// process's own, as in the program.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "api.h"
#include "audio.h"
#include "auth.h"
#include "fakes/fake_service.h"
#include "held_history_file.h"
#include "history.h"
#include "hotkey_commands.h"
#include "hotkey_start.h"
#include "i18n.h"
#include "lib.h"
#include "log.h"
#include "paste.h"
#include "platform/runtime.h"
#include "platform/x11_grabs.h"
#include "quota.h"
#include "round.h"
#include "round_fixture.h"
#include "second_instance.h"
#include "settings.h"
#include "scoped_env.h"
#include "shell_fixture.h"
#include "talk_key.h"
#include "windows.h"
#include "x11_apps.h"

// The X headers last: their macros (None, Bool, Status...) would reach into everything above.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

using namespace vellamor;
using namespace std::chrono_literals;
using test::GrabHolder;
using test::HeldHistoryFile;
using test::Speech;
using test::xdotool;
using shelltest::app;
using shelltest::eventually;
using shelltest::mailbox;
using shelltest::Report;
namespace fs = std::filesystem;

namespace {

using test::log_text;

constexpr const char* kAppId = "app.vellamor.TalkKeyTest";
const ParsedHotkey kCtrlAltSpace{kModControl | kModAlt, "Space"};
constexpr TalkKeyTiming kQuickNotice{std::chrono::seconds(2)};

fakes::FakeService& fake() {
  static fakes::FakeService f;
  return f;
}

struct Snapshot {
  Phase phase;
  std::string detail;
  std::uint64_t round;
  bool capture;
};

Snapshot snap() {
  auto h = session_state(app())->lock();
  return {h->phase, h->detail, h->round, h->capture.has_value()};
}

bool hud_visible() {
  auto w = app().window("hud");
  return w && w->is_visible().value_or(false);
}

// The fragment the settings window's page loaded at (the test page reports it).
std::string settings_section() {
  auto r = mailbox().take([](const Report& r) { return r.window == kSettingsLabel && r.args.value("tag", "") == "loaded"; });
  return r ? r->args.value("hash", "") : "<no report>";
}

void close_settings_window() {
  if (auto w = app().window(kSettingsLabel)) (void)w->close();
  eventually([] { return !app().window(kSettingsLabel); });
  while (mailbox().take([](const Report& r) { return r.window == kSettingsLabel; }, 0ms)) {
  }
}

class TalkKey : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool once = [] {
      manage_session(app());
      auto hud = app().build_window({.label = "hud", .url = shell::page_url("bridge.html"), .title = "hud",
                                     .inner_size = {480, 148}, .visible = false});
      EXPECT_TRUE(hud);
      install_global_shortcut_handler(app());
      return true;
    }();
    (void)once;
    ASSERT_NO_FATAL_FAILURE(test::sign_in_for_rounds(fake(), "tok-T"));
    mark_ = log_text().size();
  }
  void TearDown() override {
    // Leave no round of this case to the next one (nor to the end of the process): a recording is
    // dropped, a finish under way is waited for.
    test::leave_no_round();
    set_phase(app(), Phase::Idle, "");
  }
  std::string log() const { return log_text().substr(mark_); }
  bool logged(const std::string& what, std::chrono::milliseconds limit = 20s) const {
    return eventually([&] { return log().find(what) != std::string::npos; }, limit);
  }
  // The start as the setup hook makes it: on the main thread.
  void start() {
    auto r = app().run_on_main_and_wait([] { start_talk_key(app(), kQuickNotice); });
    ASSERT_TRUE(r) << r.error();
  }
  // Holds the keys for `hold`, and expects exactly one round to start and end.
  void expect_one_round(const std::string& keys, std::chrono::milliseconds hold = 2s) {
    const auto before = snap().round;
    ASSERT_TRUE(xdotool("keydown " + keys));
    EXPECT_TRUE(eventually([&] { return snap().capture; })) << "no round started";
    std::this_thread::sleep_for(hold);
    ASSERT_TRUE(xdotool("keyup " + keys));
    EXPECT_TRUE(eventually([] { return !snap().capture; })) << "the round did not end";
    EXPECT_EQ(snap().round, before + 1);
  }
  std::size_t mark_ = 0;
};

json::Ordered status() { return hotkey_status(); }

// Recordings end at `secs` (the service's quota says so, and a refresh after a round keeps it).
void recording_limit(std::uint32_t secs) {
  fake().with_state([&](fakes::FakeService::State& s) { s.quota["max_input_seconds"] = secs; });
  store_recording_limit(secs);
}

// The keys the server shows down (QueryKeymap), by key code.
std::vector<int> keys_down() {
  std::vector<int> down;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return {-1};
  char map[32];
  XQueryKeymap(d, map);
  XCloseDisplay(d);
  for (int code = 0; code < 256; ++code)
    if (map[code / 8] & (1 << (code % 8))) down.push_back(code);
  return down;
}

// Lets go of the talk key's keys, whatever a case left down.
struct LetGo {
  ~LetGo() { xdotool("keyup space keyup alt keyup ctrl"); }
};

}  // namespace

TEST_F(TalkKey, ARegistrationRefusedAtStartIsShownOnTheHudAndInTheSettingsWindow) {
  GrabHolder holder({"space", "ctrl", "alt"});
  ASSERT_EQ(holder.answer(), "grabbed");
  start();
  const std::string notice = t_with("hotkey.taken_at_start", "key", "Ctrl+Alt+Space");
  EXPECT_NE(notice.find("Ctrl+Alt+Space"), std::string::npos);
  EXPECT_TRUE(logged("hotkey registration failed: register Ctrl+Alt+Space: HotKey already registered"));
  EXPECT_TRUE(logged(notice + ": register Ctrl+Alt+Space: HotKey already registered"));
  EXPECT_EQ(snap().phase, Phase::Failed);
  EXPECT_EQ(snap().detail, notice);
  EXPECT_TRUE(eventually(hud_visible));
  EXPECT_EQ(registration_error(), notice);
  EXPECT_TRUE(eventually([] { return app().window(kSettingsLabel).has_value(); }));
  EXPECT_EQ(settings_section(), "#hotkey");
  auto s = status();
  EXPECT_EQ(s["route"], "native");
  EXPECT_EQ(s["display"], "");
  EXPECT_EQ(s["detail"], notice);
  // The notice goes away by itself (shortened here).
  EXPECT_TRUE(eventually([] { return snap().phase == Phase::Idle && !hud_visible(); }, 20s));
  close_settings_window();
}

TEST_F(TalkKey, ChangingTheKeyAfterAFailedStartRegistersItAndClearsTheNotice) {
  ASSERT_TRUE(registration_error());
  ASSERT_FALSE(x11::global_shortcuts().is_registered(kCtrlAltSpace));
  auto r = set_hotkey(app(), "Ctrl+Alt+KeyK");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(load_settings().hotkey, "Ctrl+Alt+KeyK");
  EXPECT_EQ(*configured_hotkey().lock(), (ParsedHotkey{kModControl | kModAlt, "KeyK"}));
  EXPECT_FALSE(registration_error());
  auto s = status();
  EXPECT_EQ(s["display"], "Ctrl+Alt+KeyK");
  EXPECT_EQ(s["detail"], "");
  // Back to Ctrl+Alt+Space, spelled otherwise: the old key is given back, the text stored as sent.
  r = set_hotkey(app(), "ctrl + alt + space");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(GrabHolder({"k", "ctrl", "alt"}).answer(), "grabbed");
  EXPECT_EQ(GrabHolder({"space", "ctrl", "alt"}).answer(), "refused");
  EXPECT_EQ(status()["display"], "ctrl + alt + space");
}

TEST_F(TalkKey, TheSameKeyAgainWritesNothing) {
  const auto path = *settings_path();
  const std::string bytes = test::read_bytes(path);
  const auto mtime = fs::last_write_time(path);
  for (std::string raw : {"Ctrl+Alt+Space", "CTRL+ALT+SPACE"}) {
    auto r = set_hotkey(app(), raw);
    EXPECT_TRUE(r) << r.error();
  }
  EXPECT_EQ(test::read_bytes(path), bytes);
  EXPECT_EQ(fs::last_write_time(path), mtime);
  EXPECT_TRUE(x11::global_shortcuts().is_registered(kCtrlAltSpace));
}

TEST_F(TalkKey, HoldingTheKeyRunsOneRoundAndOtherShortcutsStartNothing) {
  ASSERT_TRUE(x11::global_shortcuts().is_registered(kCtrlAltSpace));
  expect_one_round("ctrl+alt+space");
  EXPECT_TRUE(eventually([] { return snap().phase == Phase::Idle; }, 30s));
  // Another shortcut of the registrar reaches the handler, which ignores it.
  const ParsedHotkey other{kModControl | kModAlt, "KeyB"};
  ASSERT_TRUE(x11::global_shortcuts().register_shortcut(other));
  const auto before = snap().round;
  ASSERT_TRUE(xdotool("key ctrl+alt+b"));
  expect_one_round("ctrl+alt+space", 200ms);
  EXPECT_EQ(snap().round, before + 1);
  ASSERT_TRUE(x11::global_shortcuts().unregister_shortcut(other));
}

TEST_F(TalkKey, AKeyAnotherClientHoldsIsRefusedAndTheOldKeyStillWorks) {
  GrabHolder holder({"g", "ctrl", "alt"});
  ASSERT_EQ(holder.answer(), "grabbed");
  const std::string bytes = test::read_bytes(*settings_path());
  auto r = set_hotkey(app(), "ctrl+alt+g");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), t_with("hotkey.taken", "key", "ctrl+alt+g"));
  EXPECT_TRUE(logged("hotkey.taken: register Ctrl+Alt+KeyG: HotKey already registered"));
  EXPECT_EQ(test::read_bytes(*settings_path()), bytes);
  EXPECT_EQ(*configured_hotkey().lock(), kCtrlAltSpace);
  expect_one_round("ctrl+alt+space", 200ms);
}

TEST_F(TalkKey, AFailedSettingsWriteGivesTheNewKeyBack) {
  const auto path = *settings_path();
  const std::string bytes = test::read_bytes(path);
  fs::remove(path);
  fs::create_directories(path / "in the way");
  auto r = set_hotkey(app(), "Ctrl+Alt+KeyJ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), t("hotkey.failed"));
  EXPECT_TRUE(logged("hotkey.failed: write settings: "));
  EXPECT_FALSE(x11::global_shortcuts().is_registered({kModControl | kModAlt, "KeyJ"}));
  EXPECT_EQ(GrabHolder({"j", "ctrl", "alt"}).answer(), "grabbed");
  EXPECT_TRUE(x11::global_shortcuts().is_registered(kCtrlAltSpace));
  EXPECT_EQ(*configured_hotkey().lock(), kCtrlAltSpace);
  fs::remove_all(path);
  test::write_bytes(path, bytes);
}

TEST_F(TalkKey, AnyOtherRegistrationFailureAtStartUsesTheUnusableNotice) {
  // The configured key is one the keyboard map lacks.
  const ParsedHotkey f9{kModControl | kModAlt, "F9"};
  ASSERT_TRUE(update_settings([](Settings& s) { s.hotkey = "Ctrl+Alt+F9"; }));
  *configured_hotkey().lock() = f9;
  test::KeymapChange keymap;
  ASSERT_TRUE(keymap.remove_keysym("F9"));
  start();
  const std::string notice = t_with("hotkey.unusable_at_start", "key", "Ctrl+Alt+F9");
  EXPECT_TRUE(logged("hotkey registration failed: register Ctrl+Alt+F9: no key code for F9"));
  EXPECT_EQ(snap().detail, notice);
  EXPECT_EQ(registration_error(), notice);
  EXPECT_EQ(status()["detail"], notice);
  EXPECT_TRUE(eventually([] { return app().window(kSettingsLabel).has_value(); }));
  EXPECT_TRUE(eventually([] { return snap().phase == Phase::Idle; }, 20s));
  close_settings_window();
}

TEST_F(TalkKey, AProtectedKeyIsOnlyLoggedAtStart) {
  set_registration_error(std::nullopt);
  ASSERT_TRUE(update_settings([](Settings& s) { s.hotkey = "Ctrl+KeyS"; }));
  *configured_hotkey().lock() = {kModControl, "KeyS"};
  start();
  EXPECT_TRUE(logged(t("hotkey.protected")));
  EXPECT_EQ(log().find("hotkey registration failed"), std::string::npos);
  EXPECT_FALSE(x11::global_shortcuts().is_registered({kModControl, "KeyS"}));
  EXPECT_EQ(snap().phase, Phase::Idle);
  EXPECT_FALSE(registration_error());
  EXPECT_FALSE(app().window(kSettingsLabel));
  auto s = status();
  EXPECT_EQ(s["display"], "");
  EXPECT_EQ(s["detail"], t("hotkey.not_bound"));
  // Back to the key the later cases use.
  ASSERT_TRUE(update_settings([](Settings& s) { s.hotkey = "Ctrl+Alt+Space"; }));
  *configured_hotkey().lock() = kCtrlAltSpace;
}

TEST_F(TalkKey, TheEdgeRouterPassesEveryEdgeOnAndEndsWithTheChannel) {
  // A release without a press still releases: here the round of a toggle launch.
  {
    auto [tx, rx] = rt::unbounded<HotkeyEdge>();
    std::thread router(route_hotkey_edges, std::move(rx), app());
    start_round(app(), false);
    ASSERT_TRUE(snap().capture);
    tx.send(HotkeyEdge::Release);
    EXPECT_TRUE(eventually([] { return !snap().capture; }));
    tx = rt::Sender<HotkeyEdge>();
    router.join();
  }
  EXPECT_TRUE(eventually([] { return snap().phase == Phase::Idle; }, 30s));
  // An edge sent just before the channel closes is still handled, then the router ends.
  const auto before = snap().round;
  auto [tx, rx] = rt::unbounded<HotkeyEdge>();
  tx.send(HotkeyEdge::Press);
  tx = rt::Sender<HotkeyEdge>();
  auto done = std::async(std::launch::async, [rx = std::move(rx)]() mutable { route_hotkey_edges(std::move(rx), app()); });
  EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(snap().round, before + 1);
  EXPECT_TRUE(snap().capture);
}

TEST_F(TalkKey, XErrorsThatGdkTrapsOnItsDisplayLeaveTheProgramRunning) {
  ASSERT_TRUE(x11::global_shortcuts().is_registered(kCtrlAltSpace));  // our handler is in place
  auto codes = app().run_on_main_and_wait([] {
    GdkDisplay* display = gdk_display_get_default();
    Display* xdisplay = gdk_x11_display_get_xdisplay(display);
    // A trap that is read back...
    gdk_x11_display_error_trap_push(display);
    XMapWindow(xdisplay, 0x7FFFFF);
    int read_back = gdk_x11_display_error_trap_pop(display);
    // ... and one that is dropped: its error arrives later, through whatever handler is in place.
    gdk_x11_display_error_trap_push(display);
    XMapWindow(xdisplay, 0x7FFFFE);
    gdk_x11_display_error_trap_pop_ignored(display);
    XSync(xdisplay, False);
    return read_back;
  });
  ASSERT_TRUE(codes);
  EXPECT_EQ(*codes, BadWindow);
  // Still running, and the talk key still works.
  expect_one_round("ctrl+alt+space", 200ms);
}

// The round reaches its limit while Ctrl+Alt+Space are still down: the talk key's grab is still
// active then and takes every key the paste sends. The text must land in the focused entry once,
// the history say written, the user's later release start, end and leave down nothing, and the
// next round paste as well.
TEST_F(TalkKey, ARoundClosedAtItsLimitWithTheKeyStillHeldPastesAndTheLaterReleaseChangesNothing) {
  // Registered by the cases before; run alone, the case registers it itself.
  if (!x11::global_shortcuts().is_registered(kCtrlAltSpace)) {
    ASSERT_TRUE(x11::global_shortcuts().register_shortcut(kCtrlAltSpace));
  }
  const std::string text = "Hello from the fake service.";
  struct Case {
    const char* name;
    const char* release;                   // xdotool's keys
    std::chrono::milliseconds after_close;  // when, counted from the close (0: once the text is in)
  };
  for (const Case& c : {Case{"all let go once the text is in", "keyup space keyup alt keyup ctrl", 0ms},
                        Case{"Space let go last, 5 s after the close", "keyup ctrl keyup alt sleep 0.3 keyup space",
                             5000ms}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(SetUp());
    if (auto h = history_path()) fs::remove(*h);
    recording_limit(2);
    test::Child entry({"python3", test::fake_script("gtk_entry.py")});
    ASSERT_TRUE(entry.wait_for_line("focused")) << test::run("xdotool getwindowfocus getwindowname").out;
    LetGo let_go;
    const auto first = snap().round;

    ASSERT_TRUE(xdotool("keydown ctrl+alt+space"));
    ASSERT_TRUE(eventually([] { return snap().capture; })) << "no round started";
    std::optional<Speech> speech(std::in_place);
    ASSERT_TRUE(eventually([] { return !snap().capture; }, 20s)) << "the limit did not end the round";
    const auto closed = std::chrono::steady_clock::now();
    speech.reset();
    EXPECT_TRUE(logged("no release edge arrived; closing the round at the limit"));
    ASSERT_TRUE(logged("injection ok", 40s)) << log();
    EXPECT_TRUE(entry.wait_for_line("text \"" + text + "\"")) << log();
    EXPECT_TRUE(logged("paste: lifted the talk key (space), which ended its grab\n")) << log();
    auto records = load_history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, text);
    EXPECT_TRUE(records[0].written);

    std::this_thread::sleep_until(closed + c.after_close);
    ASSERT_TRUE(xdotool(c.release));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(snap().round, first + 1);
    EXPECT_FALSE(snap().capture);
    EXPECT_EQ(keys_down(), std::vector<int>{});
    // Nothing more reached the entry: no repeated Space, no second paste.
    while (auto line = entry.line(500ms)) EXPECT_FALSE(line->starts_with("text ")) << *line;
    EXPECT_TRUE(eventually([] { return snap().phase == Phase::Idle; }, 30s));

    // The next round: pressed, spoken, let go, pasted after the first text.
    const auto mark = log_text().size();
    ASSERT_TRUE(xdotool("keydown ctrl+alt+space"));
    ASSERT_TRUE(eventually([] { return snap().capture; })) << "the next press started no round";
    speech.emplace();
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(xdotool("keyup space keyup alt keyup ctrl"));
    speech.reset();
    EXPECT_TRUE(eventually([&] { return log_text().find("injection ok", mark) != std::string::npos; }, 40s)) << log();
    EXPECT_TRUE(entry.wait_for_line("text \"" + text + text + "\""));
    EXPECT_EQ(snap().round, first + 2);
    records = load_history();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].written);
    EXPECT_EQ(keys_down(), std::vector<int>{});
    TearDown();
  }
}

// Speaking again at once: round A is let go, round B pressed and held, and A's answer arrives
// while B's key is down (its grab takes every key then). A's text waits for B's key to come up
// and lands first, B's after it, each once; the history has both as written and no failure shows.
// Held past its limit, B's key is lifted by A's paste after the usual bound, and both still land
// in that order; the next round works as ever.
TEST_F(TalkKey, AnOlderRoundsTextWaitsForTheNewerRoundsKeyAndTheTextsLandInTheOrderSpoken) {
  if (!x11::global_shortcuts().is_registered(kCtrlAltSpace)) {
    ASSERT_TRUE(x11::global_shortcuts().register_shortcut(kCtrlAltSpace));
  }
  struct Case {
    const char* name;
    std::uint32_t limit;              // seconds
    std::chrono::milliseconds b_held;  // after A's answer came; B's limit ends the round first when shorter
    bool b_past_limit;
  };
  for (const Case& c : {Case{"B let go 1.5 s after A's answer", 10, 1500ms, false},
                        Case{"B held past its limit", 3, 6000ms, true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(SetUp());
    if (auto h = history_path()) fs::remove(*h);
    recording_limit(c.limit);
    test::ScriptedPolish answers(fake(), {{"First sentence.", true}, {" Second sentence.", false}});
    test::Child entry({"python3", test::fake_script("gtk_entry.py")});
    ASSERT_TRUE(entry.wait_for_line("focused")) << test::run("xdotool getwindowfocus getwindowname").out;
    LetGo let_go;
    const auto first = snap().round;
    {
      Speech speech;
      ASSERT_TRUE(xdotool("keydown ctrl+alt+space"));
      ASSERT_TRUE(eventually([] { return snap().capture; })) << "no round started";
      std::this_thread::sleep_for(1500ms);
      ASSERT_TRUE(xdotool("keyup space keyup alt keyup ctrl"));
      ASSERT_TRUE(eventually([] { return !snap().capture; }));
    }
    ASSERT_TRUE(answers.arrived(1)) << log();
    std::optional<Speech> speech(std::in_place);
    ASSERT_TRUE(xdotool("keydown ctrl+alt+space"));  // B, held
    ASSERT_TRUE(eventually([&] { return snap().capture && snap().round == first + 2; })) << log();
    answers.let_go(0);
    if (!c.b_past_limit) {
      EXPECT_TRUE(logged("paste: a newer round holds the talk key; the text waits for its release")) << log();
      // Nothing goes out while B's key is down.
      while (auto line = entry.line(300ms))
        EXPECT_FALSE(line->starts_with("text ")) << "the entry changed while B's key was down: " << *line;
    }
    std::this_thread::sleep_for(c.b_held);
    speech.reset();
    ASSERT_TRUE(xdotool("keyup space keyup alt keyup ctrl"));
    EXPECT_TRUE(entry.wait_for_line("text \"First sentence.\"", 40s)) << log();
    EXPECT_TRUE(entry.wait_for_line("text \"First sentence. Second sentence.\"", 40s)) << log();
    EXPECT_TRUE(eventually([] { return snap().phase == Phase::Idle; }, 30s)) << log();
    // Each once: nothing more reached the entry.
    while (auto line = entry.line(500ms)) EXPECT_FALSE(line->starts_with("text ")) << *line;
    auto records = load_history();
    ASSERT_EQ(records.size(), 2u) << log();
    EXPECT_EQ(records[0].text, " Second sentence.");
    EXPECT_EQ(records[1].text, "First sentence.");
    EXPECT_TRUE(records[0].written);
    EXPECT_TRUE(records[1].written);
    EXPECT_EQ(log().find(t("error.write_failed")), std::string::npos) << log();
    EXPECT_EQ(snap().round, first + 2);
    EXPECT_EQ(keys_down(), std::vector<int>{});

    // The next round pastes as ever.
    const auto mark = log_text().size();
    ASSERT_TRUE(xdotool("keydown ctrl+alt+space"));
    ASSERT_TRUE(eventually([] { return snap().capture; })) << "the next press started no round";
    speech.emplace();
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(xdotool("keyup space keyup alt keyup ctrl"));
    speech.reset();
    EXPECT_TRUE(eventually([&] { return log_text().find("injection ok", mark) != std::string::npos; }, 40s)) << log();
    EXPECT_TRUE(entry.wait_for_line("text \"First sentence. Second sentence.Hello from the fake service.\"", 40s));
    EXPECT_EQ(load_history().size(), 3u);
    TearDown();
  }
}

// The talk key pressed again for a newer round right as an older text's keys are about to go out
// (after the paste lifted the keys held past the limit and ended their grab): the keys must not go
// into the new grab or out combined with its modifiers. The text waits for that round's release and
// lands then, written; that round's own text follows.
TEST_F(TalkKey, ATalkKeyPressedAgainRightBeforeTheKeysMakesThePasteWaitForThatRound) {
  if (!x11::global_shortcuts().is_registered(kCtrlAltSpace)) {
    ASSERT_TRUE(x11::global_shortcuts().register_shortcut(kCtrlAltSpace));
  }
  struct Case {
    const char* name;
    bool wait_for_round;  // the press returns only once its round records
  };
  for (const Case& c : {Case{"the newer round records before the last look", true},
                        Case{"the press returns at once, the round starting meanwhile", false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(SetUp());
    if (auto h = history_path()) fs::remove(*h);
    recording_limit(2);
    test::Child entry({"python3", test::fake_script("gtk_entry.py")});
    ASSERT_TRUE(entry.wait_for_line("focused")) << test::run("xdotool getwindowfocus getwindowname").out;
    LetGo let_go;
    const auto first = snap().round;
    std::atomic<bool> pressed{false};
    set_before_keys_hook_for_tests([&] {
      if (pressed.exchange(true)) return;
      EXPECT_TRUE(xdotool("keydown ctrl+alt+space"));
      if (c.wait_for_round) {
        EXPECT_TRUE(eventually([&] { return snap().capture && snap().round == first + 2; })) << "no newer round";
      }
    });
    struct NoHook {
      ~NoHook() { set_before_keys_hook_for_tests({}); }
    } no_hook;

    std::optional<Speech> speech(std::in_place);
    ASSERT_TRUE(xdotool("keydown ctrl+alt+space"));
    ASSERT_TRUE(eventually([] { return snap().capture; })) << "no round started";
    ASSERT_TRUE(eventually([] { return !snap().capture; }, 20s)) << "the limit did not end the round";
    speech.reset();
    ASSERT_TRUE(eventually([&] { return pressed.load(); }, 30s)) << log();
    ASSERT_TRUE(eventually([&] { return snap().capture && snap().round == first + 2; })) << log();
    speech.emplace();
    EXPECT_TRUE(logged("the text waits for that round")) << log();
    std::this_thread::sleep_for(1000ms);
    // Nothing reached the entry while the newer round's key was down, and nothing is written yet.
    while (auto line = entry.line(100ms))
      EXPECT_FALSE(line->starts_with("text ")) << "the entry changed before the release: " << *line;
    auto records = load_history();
    ASSERT_EQ(records.size(), 1u) << log();
    EXPECT_FALSE(records[0].written);
    EXPECT_EQ(log().find("injection ok"), std::string::npos) << log();

    ASSERT_TRUE(xdotool("keyup space keyup alt keyup ctrl"));
    speech.reset();
    EXPECT_TRUE(entry.wait_for_line("text \"Hello from the fake service.\"", 40s)) << log();
    EXPECT_TRUE(entry.wait_for_line("text \"Hello from the fake service.Hello from the fake service.\"", 40s)) << log();
    EXPECT_TRUE(eventually([] { return snap().phase == Phase::Idle; }, 30s)) << log();
    while (auto line = entry.line(500ms)) EXPECT_FALSE(line->starts_with("text ")) << *line;
    records = load_history();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].written);
    EXPECT_TRUE(records[1].written);
    EXPECT_EQ(log().find(t("error.write_failed")), std::string::npos) << log();
    EXPECT_EQ(keys_down(), std::vector<int>{});
    TearDown();
  }
}

// Rounds spoken one after the other: pressed, spoken for 1.2 s, let go, the next pressed 0.3 s
// later.
void speak_rounds(int n) {
  for (int i = 0; i < n; ++i) {
    Speech speech;
    ASSERT_TRUE(xdotool("keydown ctrl+alt+space"));
    ASSERT_TRUE(eventually([] { return snap().capture; })) << "round " << i << " did not start";
    std::this_thread::sleep_for(1200ms);
    ASSERT_TRUE(xdotool("keyup space keyup alt keyup ctrl"));
    ASSERT_TRUE(eventually([] { return !snap().capture; })) << "round " << i << " did not end";
    std::this_thread::sleep_for(300ms);
  }
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Three rounds whose answers come out of order: the texts land in the order spoken, each once and
// written; a text answered early waits for the older rounds' texts and goes out after them.
TEST_F(TalkKey, TextsLandInTheOrderSpokenWhateverOrderTheirAnswersComeIn) {
  if (!x11::global_shortcuts().is_registered(kCtrlAltSpace)) {
    ASSERT_TRUE(x11::global_shortcuts().register_shortcut(kCtrlAltSpace));
  }
  struct Case {
    const char* name;
    bool held[3];          // whose answer the service holds back
    const char* landed;    // the entry while it does
    std::size_t let_go;    // the answers let go then, counted from 0
  };
  for (const Case& c : {Case{"the middle answer delayed past the third", {false, true, false}, "A.", 1},
                        Case{"the first answer delayed past the other two", {true, false, false}, "", 0}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(SetUp());
    if (auto h = history_path()) fs::remove(*h);
    recording_limit(10);
    test::ScriptedPolish answers(fake(), {{"A.", c.held[0]}, {" B.", c.held[1]}, {" C.", c.held[2]}});
    test::Child entry({"python3", test::fake_script("gtk_entry.py")});
    ASSERT_TRUE(entry.wait_for_line("focused")) << test::run("xdotool getwindowfocus getwindowname").out;
    LetGo let_go;
    ASSERT_NO_FATAL_FAILURE(speak_rounds(3));
    ASSERT_TRUE(answers.arrived(3)) << log();
    // The two answers that came: only what the order allows went out.
    ASSERT_TRUE(eventually([&] { return count_of(log(), "polished in ") == 2; }, 30s)) << log();
    if (*c.landed) {
      EXPECT_TRUE(entry.wait_for_line(std::string("text \"") + c.landed + "\"", 20s)) << log();
    }
    while (auto line = entry.line(1500ms))
      EXPECT_FALSE(line->starts_with("text ")) << "a text went out before an older round's: " << *line;
    answers.let_go(c.let_go);
    EXPECT_TRUE(entry.wait_for_line("text \"A. B. C.\"", 40s)) << log();
    EXPECT_TRUE(eventually([] { return snap().phase == Phase::Idle; }, 30s)) << log();
    while (auto line = entry.line(500ms)) EXPECT_FALSE(line->starts_with("text ")) << *line;
    ASSERT_TRUE(flush_history_writes(10s));
    auto records = load_history();
    ASSERT_EQ(records.size(), 3u) << log();
    EXPECT_EQ(records[0].text, " C.");
    EXPECT_EQ(records[1].text, " B.");
    EXPECT_EQ(records[2].text, "A.");
    for (const auto& r : records) EXPECT_TRUE(r.written) << r.text;
    EXPECT_EQ(log().find(t("error.write_failed")), std::string::npos) << log();
    TearDown();
  }
}

// Rounds A and B are let go, C is pressed and held. B's answer comes first and waits for A's text;
// A's comes next and waits for C's key. Were the program ended now, both answered texts would be
// in the history already, as not written. Once C's key comes up, all three land in order.
TEST_F(TalkKey, AnAnsweredTextIsInTheHistoryBeforeAnyWait) {
  if (!x11::global_shortcuts().is_registered(kCtrlAltSpace)) {
    ASSERT_TRUE(x11::global_shortcuts().register_shortcut(kCtrlAltSpace));
  }
  ASSERT_NO_FATAL_FAILURE(SetUp());
  if (auto h = history_path()) fs::remove(*h);
  recording_limit(20);
  test::ScriptedPolish answers(fake(), {{"A.", true}, {" B.", false}, {" C.", false}});
  test::Child entry({"python3", test::fake_script("gtk_entry.py")});
  ASSERT_TRUE(entry.wait_for_line("focused")) << test::run("xdotool getwindowfocus getwindowname").out;
  LetGo let_go;
  const auto first = snap().round;
  ASSERT_NO_FATAL_FAILURE(speak_rounds(2));
  ASSERT_TRUE(answers.arrived(2)) << log();
  std::optional<Speech> speech(std::in_place);
  ASSERT_TRUE(xdotool("keydown ctrl+alt+space"));  // C, held
  ASSERT_TRUE(eventually([&] { return snap().capture && snap().round == first + 3; })) << log();
  ASSERT_TRUE(eventually([&] { return count_of(log(), "polished in ") == 1; }, 30s)) << log();
  answers.let_go(0);
  ASSERT_TRUE(logged("paste: a newer round holds the talk key; the text waits for its release")) << log();

  ASSERT_TRUE(flush_history_writes(10s));
  auto records = load_history();
  ASSERT_EQ(records.size(), 2u) << log();
  EXPECT_EQ(records[0].text, " B.");
  EXPECT_EQ(records[1].text, "A.");
  EXPECT_FALSE(records[0].written);
  EXPECT_FALSE(records[1].written);
  while (auto line = entry.line(300ms)) EXPECT_FALSE(line->starts_with("text ")) << *line;

  speech.reset();
  ASSERT_TRUE(xdotool("keyup space keyup alt keyup ctrl"));
  EXPECT_TRUE(entry.wait_for_line("text \"A. B. C.\"", 40s)) << log();
  EXPECT_TRUE(eventually([] { return snap().phase == Phase::Idle; }, 30s)) << log();
  ASSERT_TRUE(flush_history_writes(10s));
  records = load_history();
  ASSERT_EQ(records.size(), 3u) << log();
  EXPECT_EQ(records[0].text, " C.");
  for (const auto& r : records) EXPECT_TRUE(r.written) << r.text;
}

// A history file that does not answer holds up no paste: the rounds paste in order while their
// records wait, and the records are stored once the file answers again.
TEST_F(TalkKey, AHistoryFileThatDoesNotAnswerHoldsUpNoPaste) {
  if (!x11::global_shortcuts().is_registered(kCtrlAltSpace)) {
    ASSERT_TRUE(x11::global_shortcuts().register_shortcut(kCtrlAltSpace));
  }
  ASSERT_NO_FATAL_FAILURE(SetUp());
  if (auto h = history_path()) fs::remove(*h);
  recording_limit(10);
  test::ScriptedPolish answers(fake(), {{"A.", false}, {" B.", false}, {" C.", false}});
  test::Child entry({"python3", test::fake_script("gtk_entry.py")});
  ASSERT_TRUE(entry.wait_for_line("focused")) << test::run("xdotool getwindowfocus getwindowname").out;
  LetGo let_go;
  std::optional<HeldHistoryFile> held(std::in_place);
  for (const char* landed : {"A.", "A. B.", "A. B. C."}) {
    ASSERT_NO_FATAL_FAILURE(speak_rounds(1));
    EXPECT_TRUE(entry.wait_for_line(std::string("text \"") + landed + "\"", 40s)) << log();
  }
  EXPECT_TRUE(eventually([] { return snap().phase == Phase::Idle; }, 30s)) << log();
  EXPECT_GE(held->touched(), 1);
  EXPECT_FALSE(flush_history_writes(200ms));
  EXPECT_GE(pending_history_writes(), 1u);

  held->let_go();
  ASSERT_TRUE(flush_history_writes(10s));
  held.reset();
  auto records = load_history();
  ASSERT_EQ(records.size(), 3u) << log();
  EXPECT_EQ(records[0].text, " C.");
  EXPECT_EQ(records[2].text, "A.");
  for (const auto& r : records) EXPECT_TRUE(r.written) << r.text;
}

TEST_F(TalkKey, LaterLaunchesToggleRoundsOrBringTheSettingsWindowForward) {
  auto launch = [](std::vector<std::string> args) {
    std::vector<std::string> argv = {PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    test::ChildProcess later(argv, {{"PROBE_APP_ID", kAppId}});
    return later.wait();
  };
  const auto first = snap().round;
  EXPECT_EQ(launch({"toggle"}), 0);
  EXPECT_TRUE(eventually([] { return snap().capture; }));
  EXPECT_EQ(snap().round, first + 1);
  EXPECT_EQ(launch({"toggle"}), 0);
  EXPECT_TRUE(eventually([] { return !snap().capture; }));
  EXPECT_TRUE(eventually([] { return snap().phase == Phase::Idle; }, 30s));
  // Only the exact word counts; anything else brings the settings window.
  for (std::vector<std::string> args : {std::vector<std::string>{"Toggle"}, {"-toggle"}, {}}) {
    close_settings_window();
    EXPECT_EQ(launch(args), 0);
    EXPECT_TRUE(eventually([] { return app().window(kSettingsLabel).has_value(); }));
    EXPECT_EQ(snap().round, first + 1);
  }
  close_settings_window();
  EXPECT_EQ(launch({"x", "toggle", "y"}), 0);
  EXPECT_TRUE(eventually([] { return snap().capture; }));
  EXPECT_EQ(snap().round, first + 2);
  EXPECT_FALSE(app().window(kSettingsLabel));
}

int main(int argc, char** argv) {
  return shelltest::run_tests(argc, argv,
                              {.app_id = kAppId, .on_second_instance = [](shell::App& a, const std::vector<std::string>& args,
                                                                          const std::string& cwd) {
                                 on_second_instance(a, args, cwd);
                               }});
}
