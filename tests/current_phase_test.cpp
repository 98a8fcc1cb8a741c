// current_phase, ui_bundle, route_info and language_catalog: the worked clock values, what the
// HUD page's own polls log, a live capture, the routes, and a broken app state.
#include <fstream>
#include <sstream>

#include "api.h"
#include "audio.h"
#include "auth.h"
#include "commands.h"
#include "registrations.h"
#include "current_phase.h"
#include "hotkey_route.h"
#include "hud.h"
#include "i18n.h"
#include "languages.h"
#include "lib.h"
#include "log.h"
#include "quota.h"
#include "round.h"
#include "settings.h"
#include "scoped_env.h"
#include "shell_fixture.h"
#include "ui_commands.h"

const vellamor::shell::PageSet& vellamor_pages();

using namespace vellamor;
using namespace std::chrono_literals;
using shelltest::app;
using shelltest::eventually;
using shelltest::sh;

namespace {

using test::log_text;

// The search goes on one character after each match, so overlapping occurrences would be counted
// too.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Puts the session state in place when it is missing, so a test can also run alone. A failed
// answer is recorded as a test failure and gives an empty document, so the caller goes on without
// touching an absent value.
json::Ordered poll() {
  if (!session_state(app())) manage_session(app());
  auto a = current_phase(app());
  EXPECT_TRUE(a);
  return a ? *a : json::Ordered();
}

}  // namespace

TEST(PhaseTimes, WorkedValuesOfARoundOf120Seconds) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::uint64_t secs, ms;
    std::optional<std::uint64_t> remaining;
  };
  const Case cases[] = {
      {0ns, 0, 0, std::nullopt},
      {111'200ms, 111, 111'200, 9},
      {110'000ms, 110, 110'000, 10},
      {109'999ms, 109, 109'999, std::nullopt},  // 10001 ms left: 11 s rounded up
      {119'001ms, 119, 119'001, 1},
      {119'999'999'999ns, 119, 119'999, 1},
      {120'000ms, 120, 120'000, std::nullopt},  // nothing left
      {120'500ms, 120, 120'500, std::nullopt},  // the release tail after the limit
      {-5ms, 0, 0, std::nullopt},
  };
  // The time left is rounded up to whole seconds and given only from 1 to 10. At 111,200 ms of 120
  // s, 8,800 ms are left, which gives 9; at 110,000 ms exactly 10 are left, the first value shown.
  // Elapsed seconds and milliseconds are cut off instead, and a negative time counts as 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsed.count());
    EXPECT_EQ(phase_times(c.elapsed, 120), (PhaseTimes{c.secs, c.ms, 120, c.remaining}));
  }
  // Limits of the 32-bit range do not overflow.
  EXPECT_EQ(phase_times(0ns, 0xFFFFFFFFu).remaining, std::nullopt);
  // More time has passed than the limit allows, so an unsigned subtraction without a check would
  // wrap round to a huge number of seconds.
  EXPECT_EQ(phase_times(5s, 0).remaining, std::nullopt);
  EXPECT_EQ(phase_times(2s, 3).remaining, 1u);
}

TEST(CurrentPhase, TheHudPageLogsEachPhaseItSeesOnce) {
  // The real HUD page polls the real command.
  if (!session_state(app())) manage_session(app());
  ASSERT_TRUE(build_hud(app()));
  const char* names[] = {"Idle", "Listening", "Finishing", "Working"};
  ASSERT_TRUE(eventually([] { return count(log_text(), "hud page saw Idle") == 1; }, 30s)) << log_text();
  std::this_thread::sleep_for(500ms);  // more polls at rest: still one line
  EXPECT_EQ(count(log_text(), "hud page saw "), 1u);
  const Phase sequence[] = {Phase::Listening, Phase::Finishing, Phase::Working, Phase::Idle};
  for (std::size_t i = 0; i < std::size(sequence); ++i) {
    set_phase(app(), sequence[i], "");
    // The names begin with the phase at rest, so step i has name i + 1; the last step goes back to
    // Idle, which is past the end of the array.
    std::string name = i + 1 < std::size(sequence) ? names[i + 1] : "Idle";
    // One line is there from the start and each change adds one: 2 after the first step and 5
    // after the last.
    std::size_t want = i + 2;
    // The line is awaited before the next phase is set. The page only polls, so a phase replaced
    // too soon might never be seen. The count covers all phases, so a repeated line would also
    // upset it.
    ASSERT_TRUE(eventually([&] { return count(log_text(), "hud page saw ") == want; })) << log_text();
    EXPECT_NE(log_text().rfind("hud page saw " + name), std::string::npos);
  }
  // The search for the name in the last step could be met by the first Idle line; two of them
  // prove that the return to rest was logged as well.
  EXPECT_EQ(count(log_text(), "hud page saw Idle"), 2u);
}

TEST(CurrentPhase, ARecordingRoundGivesItsLevelAndClock) {
  auto rest = poll();
  EXPECT_EQ(rest["phase"], "idle");
  EXPECT_EQ(rest["detail"], "");
  EXPECT_EQ(rest["level"], 0);
  for (const char* k : {"elapsed", "elapsedMs", "limit", "remaining"}) EXPECT_TRUE(rest[k].is_null()) << k;
  EXPECT_EQ(rest["releaseEdge"], true);
  EXPECT_EQ(rest["flat"], hud_surface() == HudSurface::Flat);
  EXPECT_EQ(rest["hotkey"], "Ctrl+Alt+Space");
  // Keys sorted byte by byte.
  EXPECT_EQ(json::dump(rest).substr(0, 30), R"({"detail":"","elapsed":null,"e)");

  // A tone into the paced sink while the round records.
  std::string tone = std::string(std::getenv("TMPDIR")) + "/tone.wav";
  sh("sox -n -r 48000 -c 1 " + tone + " synth 6 sine 440 vol 0.5");
  // The capture is opened before the tone starts, and the tone plays in the background for 6 s, so
  // there is sound to measure while the test polls.
  auto capture = open_capture(12);
  ASSERT_TRUE(capture) << capture.error();
  sh("paplay --device=\"$VELLAMOR_PULSE_SINK\" " + tone + " >/dev/null 2>&1 &");
  {
    // The block ends the hold before poll(), which needs the same state to read the capture and
    // the clock.
    auto hold = session_state(app())->lock();
    hold->capture.emplace(std::move(*capture));
    // Moving the start back by 3.5 s gives a round well under way without waiting. With a limit of
    // 12 s at most 8.5 s are left, which rounds up to 9 and so falls inside the countdown.
    hold->started_at = std::chrono::steady_clock::now() - 3500ms;
    hold->limit_secs = 12;
  }
  set_phase(app(), Phase::Listening, "");
  json::Ordered live;
  // The first polls may come before the tone reaches the capture. The answer that passes stays in
  // `live`, so the checks below all look at one and the same reading.
  ASSERT_TRUE(eventually([&] { return (live = poll())["level"].is_number() && live["level"].get<double>() > 0.05; }))
      << json::dump(live);
  EXPECT_EQ(live["phase"], "listening");
  EXPECT_LE(live["level"].get<double>(), 1.0);
  EXPECT_GE(live["elapsed"].get<int>(), 3);
  EXPECT_GE(live["elapsedMs"].get<int>(), 3500);
  // Both fields must come from one reading of the clock; two readings could fall on different
  // sides of a full second.
  EXPECT_EQ(live["elapsedMs"].get<int>() / 1000, live["elapsed"].get<int>());
  EXPECT_EQ(live["limit"], 12);
  // 12 s limit, 3.5+ s gone: at most 9 s left, so the countdown shows.
  ASSERT_TRUE(live["remaining"].is_number());
  EXPECT_LE(live["remaining"].get<int>(), 9);

  // The capture handed to the finish step: working, no clock, no level.
  {
    auto hold = session_state(app())->lock();
    // Only the capture is taken out; the start time and the limit stay set. The null clock fields
    // below therefore show that a leftover start time is not enough to display a clock.
    hold->capture.reset();
  }
  set_phase(app(), Phase::Working, "");
  auto working = poll();
  EXPECT_EQ(working["phase"], "working");
  EXPECT_EQ(working["level"], 0);
  for (const char* k : {"elapsed", "elapsedMs", "limit", "remaining"}) EXPECT_TRUE(working[k].is_null()) << k;
  {
    auto hold = session_state(app())->lock();
    hold->started_at.reset();
  }
  set_phase(app(), Phase::Failed, "Microphone unavailable");
  EXPECT_EQ(poll()["detail"], "Microphone unavailable");
  set_phase(app(), Phase::Idle, "");
}

// On X11 a held key releases; a round started by `toggle` ends only at the next launch, and the
// HUD must say so. At rest the route decides again.
TEST(CurrentPhase, ARoundStartedByToggleAsksForASecondPress) {
  if (!session_state(app())) manage_session(app());
  if (!app().window(kHudLabel)) {
    ASSERT_TRUE(build_hud(app()));
  }
  // This route has a release edge, so the false expected for the toggle round can come only from
  // how the round was started.
  set_route_override_for_tests(HotkeyRoute::Native);
  set_api_base_for_tests("http://127.0.0.1:1");  // no round here reaches an upload; none may leave
  ASSERT_TRUE(auth::save_session({"tok-phase", "client-1", static_cast<std::int64_t>(unix_now()) + 86400,
                                  "a@example.com", "user-7"}));
  store_recording_limit(120);
  reset_credit_state_for_tests();
  show_hud(app());
  // Reads the text the page really shows, by letting the page report it back. Every call has a tag
  // of its own, so a late report from an earlier call is not taken for this one. No report within
  // 5 s gives an empty string, and the caller tries again.
  auto hint = [] {
    static int n = 0;
    std::string tag = "hint" + std::to_string(++n);
    (void)app().window(kHudLabel)->eval("window.__VELLAMOR__.invoke('report', { tag: '" + tag +
                                        "', hint: document.getElementById('hint').textContent })");
    auto r = shelltest::mailbox().take_tag(tag, 5s);
    return r ? r->args.value("hint", "") : std::string();
  };
  struct Case {
    const char* name;
    bool release_edge;
    const char* hint_key;
  } cases[] = {{"toggle", false, "hud.press_again_to_end"}, {"held key", true, "hud.release_to_end"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_round(app(), c.release_edge);
    ASSERT_TRUE(session_state(app())->lock()->capture);
    auto live = poll();
    EXPECT_EQ(live["phase"], "listening");
    EXPECT_EQ(live["releaseEdge"], c.release_edge);
    const std::string want = t(c.hint_key);
    std::string shown;
    // The page changes its text on a poll of its own, so the right answer from the command does
    // not mean that the hint is already there.
    EXPECT_TRUE(eventually([&] { return (shown = hint()) == want; })) << shown << " instead of " << want;
    abort_round(app());
    set_phase(app(), Phase::Idle, "");
    // The round is over, so the answer follows the route again, also after the toggle round that
    // had just given false.
    EXPECT_EQ(poll()["releaseEdge"], true);
  }
  // All tests share one process and one app, so the window, the stored record and the route
  // override would otherwise reach into the next test.
  hide_hud(app());
  auth::delete_session();
  set_route_override_for_tests(std::nullopt);
}

TEST(Routes, OnlyTheManualRouteHasNoReleaseEdge) {
  for (auto route : {HotkeyRoute::Native, HotkeyRoute::Portal, HotkeyRoute::Device, HotkeyRoute::Manual}) {
    SCOPED_TRACE(std::string(route_name(route)));
    set_route_override_for_tests(route);
    auto info = route_info();
    ASSERT_TRUE(info);
    bool edge = route != HotkeyRoute::Manual;
    // The whole text is compared, so a new, missing or reordered key fails here as well as a wrong
    // value.
    EXPECT_EQ(json::dump(*info), std::string(R"({"platform":"linux","releaseEdge":)") + (edge ? "true" : "false") +
                                     R"(,"route":")" + std::string(route_name(route)) + R"(","updaterConfigured":false})");
    // poll() agrees with the route only at rest; during a round its start would decide, so this
    // test relies on the phase being idle.
    EXPECT_EQ(poll()["releaseEdge"], edge);
  }
  set_route_override_for_tests(std::nullopt);
}

TEST(UiBundle, CarriesTheLocaleTheSettingAndWhatTranslationGives) {
  for (const char* locale : {"zh-CN", "ja", "en"}) {
    SCOPED_TRACE(locale);
    set_ui_locale(locale);
    auto b = ui_bundle();
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)["locale"], locale);
    EXPECT_EQ((*b)["setting"], "system");  // nothing stored: the default
    EXPECT_EQ((*b)["system"], "system");
    ASSERT_EQ((*b)["languages"].size(), UI_LANGUAGES.size());
    // The position is part of the check: the list is in a fixed order, and Japanese is its ninth
    // entry.
    EXPECT_EQ(json::dump((*b)["languages"][8]), R"({"name":"日本語","tag":"ja"})");
    // Every key of zh-CN, each with the text that a lookup in the locale gives (a key that the
    // locale's table lacks has the zh-CN text).
    const auto& zh = load_string_tables().at("zh-CN");
    // The equal size together with the check of every key shows that the bundle has exactly the
    // keys of zh-CN, also for a locale whose own table is shorter.
    ASSERT_EQ((*b)["strings"].size(), zh.size());
    for (const auto& [key, text] : zh) EXPECT_EQ((*b)["strings"][key], lookup_string(locale, key)) << key;
  }
  // Also puts the locale back for later tests. For zh-CN the texts are compared with the table
  // itself, without going through the lookup.
  set_ui_locale("zh-CN");
  auto b = ui_bundle();
  for (const auto& [key, text] : load_string_tables().at("zh-CN")) EXPECT_EQ((*b)["strings"][key], text);
}

TEST(LanguageCatalog, IsTheLanguageDocument) {
  auto c = language_catalog();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, language_documents());
  EXPECT_EQ((*c)["schema_version"], "language-presentation.v1");
}

// Last: it leaves the app state broken for the rest of the process.
TEST(CurrentPhase, ABrokenAppStateAnswersAnIdleHud) {
  set_phase(app(), Phase::Listening, "");
  {
    auto capture = open_capture(12);
    ASSERT_TRUE(capture);
    auto hold = session_state(app())->lock();
    hold->capture.emplace(std::move(*capture));
    hold->started_at = std::chrono::steady_clock::now();
    hold->limit_secs = 12;
    // Sets by hand the mark that an exception under the lock would leave. Phase, capture, start
    // and limit all describe a live round, so the idle answer below can come only from the mark.
    hold.mark_broken();
  }
  auto a = poll();
  EXPECT_EQ(a["phase"], "idle");
  EXPECT_EQ(a["detail"], "");
  EXPECT_EQ(a["level"], 0);
  for (const char* k : {"elapsed", "elapsedMs", "limit", "remaining"}) EXPECT_TRUE(a[k].is_null()) << k;
  // The shortcut is still reported, so the broken round state takes only the round's own values
  // from the answer.
  EXPECT_EQ(a["hotkey"], "Ctrl+Alt+Space");
  abort_round(app());
}

// The commands are installed before the app runs, because the pages' calls arrive through
// on_command and are passed on to dispatch_command.
int main(int argc, char** argv) {
  install_commands();
  return shelltest::run_tests(argc, argv,
                              {.app_id = "app.vellamor.CurrentPhaseTest",
                               .pages = &vellamor_pages(),
                               .on_command = [](shell::App& a, const shell::Call& c) { return commands::dispatch_command(a, c); }});
}
