// App state and phases on the real shell: the phase event reaches the HUD page, the hide timer
// hides the HUD window, and later changes disarm older timers.
#include <cctype>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "api.h"
#include "quota.h"
#include "audio.h"
#include "hud.h"
#include "i18n.h"
#include "lib.h"
#include "log.h"
#include "platform/runtime.h"
#include "recording_cue_player.h"
#include "scoped_env.h"
#include "shell_fixture.h"

using namespace vellamor;
using namespace vellamor::shell;
using namespace std::chrono_literals;
using shelltest::app;
using shelltest::eventually;
using shelltest::mailbox;
using shelltest::Report;

namespace {

using test::log_text;

// The HUD: a window labelled "hud" whose page reports every "phase" event.
Window& hud() {
  static std::optional<Window> w;
  if (!w) {
    if (!session_state(app())) manage_session(app());
    auto built = app().build_window(
        {.label = "hud", .url = page_url("bridge.html"), .title = "hud", .inner_size = {480, 148}, .visible = false});
    EXPECT_TRUE(built) << (built ? "" : built.error());
    EXPECT_TRUE(mailbox().take([](const Report& r) { return r.window == "hud" && r.args.value("tag", "") == "loaded"; }));
    w = *built;
  }
  return *w;
}

std::optional<Report> phase_event(std::chrono::milliseconds limit = 20s) {
  return mailbox().take_tag("phase", limit);
}

void drain_events() {
  while (mailbox().take_tag("phase", 300ms)) {
  }
}

struct Snapshot {
  Phase phase;
  std::string detail;
  std::uint64_t epoch;
  bool stop_at, capture, reminder;
};

Snapshot snapshot() {
  auto hold = session_state(app())->lock();
  return {hold->phase, hold->detail, hold->epoch, hold->stop_at.has_value(), hold->capture.has_value(),
          hold->reminder.has_value()};
}

bool visible() { return hud().is_visible().value_or(false); }

// Keeps the main thread busy with a posted job until released (at the latest when it goes out
// of scope), so that whatever else is posted there waits.
class MainThreadHold {
 public:
  MainThreadHold() {
    auto held = std::make_shared<std::promise<void>>();
    auto running = held->get_future();
    app().post_to_main([held, released = released_.get_future().share()] {
      held->set_value();
      released.wait();
    });
    running.wait();
  }
  ~MainThreadHold() { release(); }
  void release() {
    if (!done_) released_.set_value();
    done_ = true;
  }

 private:
  std::promise<void> released_;
  bool done_ = false;
};

// A press that starts a round, as far as the HUD is concerned.
void press() {
  set_phase(app(), Phase::Listening, "");
  show_hud(app());
}

}  // namespace

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Hud, ShowAndHideWithoutAHudWindowDoNothing) {
  ASSERT_FALSE(app().window("hud"));
  std::string before = log_text();
  show_hud(app());
  hide_hud(app());
  EXPECT_FALSE(app().window("hud"));
  std::string after = log_text();
  EXPECT_EQ(occurrences(after, "hud show"), occurrences(before, "hud show"));
  EXPECT_EQ(occurrences(after, "hud hide"), occurrences(before, "hud hide"));
}

TEST(Phase, WireAndLogNames) {
  // Every phase has names of its own; the wire name is the log name in lower case with a hyphen
  // between words ("NotSignedIn" / "not-signed-in").
  std::set<std::string_view> wire, log;
  for (int p = 0; p <= static_cast<int>(Phase::OutOfCredits); ++p) {
    auto phase = static_cast<Phase>(p);
    EXPECT_TRUE(wire.insert(phase_name(phase)).second) << p;
    EXPECT_TRUE(log.insert(phase_log_name(phase)).second) << p;
    std::string expected;
    for (char c : phase_log_name(phase)) {
      if (std::isupper(static_cast<unsigned char>(c)) && !expected.empty()) expected += '-';
      expected += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(phase_name(phase), expected);
  }
  EXPECT_EQ(phase_name(Phase::Idle), "idle");
  EXPECT_EQ(phase_name(Phase::OutOfCredits), "out-of-credits");
}

TEST(Session, SetPhaseStoresAndTellsOnlyTheHud) {
  hud();
  auto other = app().build_window({.label = "other", .url = page_url("bridge.html"), .title = "other"});
  ASSERT_TRUE(other);
  ASSERT_TRUE(mailbox().take([](const Report& r) { return r.window == "other" && r.args.value("tag", "") == "loaded"; }));
  std::uint64_t before = snapshot().epoch;
  set_phase(app(), Phase::NotSignedIn, "");
  auto e = phase_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->window, "hud");
  EXPECT_EQ(e->args["payload"], (json::Sorted{{"phase", "not-signed-in"}, {"detail", ""}}));
  EXPECT_FALSE(phase_event(800ms));  // the other window heard nothing
  Snapshot s = snapshot();
  EXPECT_EQ(s.phase, Phase::NotSignedIn);
  EXPECT_EQ(s.epoch, before + 1);
  EXPECT_TRUE(other->close());
}

TEST(Session, FailureShowsTheTranslatedTextAndHidesWhenTheTimerFires) {
  hud();
  press();
  drain_events();
  ASSERT_TRUE(eventually([] { return visible(); }));
  std::string text = t("error.network");
  ASSERT_NE(text, "error.network");
  fail_round(app(), text, "connect: refused (technical cause)", 1s);
  auto e = phase_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->args["payload"], (json::Sorted{{"phase", "failed"}, {"detail", text}}));
  EXPECT_EQ(snapshot().detail, text);
  auto idle = phase_event();
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->args["payload"], (json::Sorted{{"phase", "idle"}, {"detail", ""}}));
  EXPECT_TRUE(eventually([] { return !visible(); }));
  EXPECT_EQ(snapshot().phase, Phase::Idle);
  // Only the log has the technical cause.
  std::string all = log_text();
  EXPECT_NE(all.find(text + ": connect: refused (technical cause)"), std::string::npos);
  EXPECT_NE(all.find("hud hide"), std::string::npos);
}

TEST(Session, APressAfterARefusalKeepsListeningWhenTheOldTimerFires) {
  hud();
  fail_round(app(), t("error.network"), "cause", 2s);
  std::this_thread::sleep_for(1s);
  press();
  drain_events();
  std::this_thread::sleep_for(3s);  // well past the refusal's timer
  EXPECT_EQ(snapshot().phase, Phase::Listening);
  EXPECT_TRUE(visible());
  EXPECT_FALSE(phase_event(500ms));
}

TEST(Session, ASecondRefusalReArmsTheTimer) {
  hud();
  press();
  drain_events();
  auto first = std::chrono::steady_clock::now();
  refuse_out_of_credits(app(), {CreditKind::Redeem, 0}, 2s);
  std::this_thread::sleep_for(1s);
  refuse_out_of_credits(app(), {CreditKind::Wait, 5}, 2s);
  auto second = std::chrono::steady_clock::now();
  auto e1 = phase_event();
  auto e2 = phase_event();
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(e1->args["payload"]["detail"], t("hud.out_of_credits_redeem"));
  std::string hours = t_with("hud.out_of_credits_hours", "hours", "5");
  EXPECT_NE(hours.find('5'), std::string::npos);
  EXPECT_EQ(e2->args["payload"], (json::Sorted{{"phase", "out-of-credits"}, {"detail", hours}}));
  // The first timer fires at 2 s and finds a newer epoch: nothing happens then.
  std::this_thread::sleep_until(first + 2500ms);
  if (std::chrono::steady_clock::now() < second + 1900ms) {
    EXPECT_EQ(snapshot().phase, Phase::OutOfCredits);
    EXPECT_TRUE(visible());
  }
  // The second one hides.
  auto idle = phase_event();
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->args["payload"]["phase"], "idle");
  EXPECT_GE(std::chrono::steady_clock::now() - second, 1900ms);
  EXPECT_TRUE(eventually([] { return !visible(); }));
}

TEST(Session, APressRightWhenTheTimerFiresIsNeverOverwritten) {
  hud();
  // Timers of no delay race the press; whichever comes first, the press's Listening stands.
  for (int i = 0; i < 150; ++i) {
    set_phase(app(), Phase::Failed, "x");
    arm_hide_timer(app(), 0s);
    set_phase(app(), Phase::Listening, "");
    std::this_thread::sleep_for(15ms);
    ASSERT_EQ(snapshot().phase, Phase::Listening) << "round " << i;
  }
  drain_events();
}

TEST(Session, APressRightWhenTheTimerFiresKeepsTheHudShown) {
  hud();
  // As above, with the press showing the HUD: a timer that stored its Idle just before the press
  // must not hide the HUD after the press has shown it.
  int hidden = 0;
  for (int i = 0; i < 200 && hidden == 0; ++i) {
    set_phase(app(), Phase::Failed, "x");
    arm_hide_timer(app(), 0s);
    press();
    std::this_thread::sleep_for(40ms);
    hidden += visible() ? 0 : 1;
  }
  EXPECT_EQ(hidden, 0);
  drain_events();
}

TEST(Session, TheRuntimeStillAnswersWhileTheMainLoopWaitsOnIt) {
  hud();
  // As a command body that waits on the runtime would: the main thread is busy while every
  // runtime thread changes the phase and runs hide timers. None of them may wait for the main
  // loop, or the runtime has no thread left to answer.
  const unsigned threads = rt::runtime().thread_count();
  ASSERT_GT(threads, 0u);
  auto answer = app().run_on_main_and_wait([threads] {
    for (unsigned i = 0; i < threads * 4; ++i) {
      rt::spawn([]() -> asio::awaitable<void> {
        set_phase(app(), Phase::Failed, "x");
        arm_hide_timer(app(), 0s);
        co_return;
      });
    }
    auto probe = rt::spawn([]() -> asio::awaitable<int> { co_return 7; });
    return probe.wait_for(20s);
  });
  ASSERT_TRUE(answer);
  ASSERT_TRUE(*answer) << answer->error().text;
  EXPECT_EQ(**answer, 7);
  // What was posted meanwhile still reaches the HUD once the loop is free, and the last timer
  // leaves the HUD idle.
  EXPECT_TRUE(phase_event());
  EXPECT_TRUE(eventually([] { return snapshot().phase == Phase::Idle; }));
  drain_events();
}

// The interleaving the loop above can only hope for, built on purpose: the timer has stored its
// Idle, a press stores Listening, and only then does the timer's hide reach the main thread.
TEST(Session, AHideThatReachesTheMainThreadAfterAPressLeavesTheHudShown) {
  hud();
  press();
  drain_events();
  ASSERT_TRUE(eventually([] { return visible(); }));
  set_phase(app(), Phase::Failed, "x");
  const std::uint64_t armed = snapshot().epoch;

  // Declared first so that it is joined last, after the main thread is free again.
  std::jthread presser;
  MainThreadHold hold;
  auto timer = rt::spawn(hide_after(app(), armed, 0s));
  ASSERT_TRUE(eventually([] { return snapshot().phase == Phase::Idle; }));
  // The press stores Listening; its event, like the timer's hide, waits in the main thread's queue.
  presser = std::jthread([] { set_phase(app(), Phase::Listening, ""); });
  ASSERT_TRUE(eventually([] { return snapshot().phase == Phase::Listening; }));
  hold.release();
  ASSERT_TRUE(timer.wait_for(30s));
  presser.join();

  EXPECT_EQ(snapshot().phase, Phase::Listening);
  EXPECT_TRUE(visible());
  drain_events();
}

TEST(Session, AbortLeavesThePhaseAndSendsNothing) {
  hud();
  press();
  drain_events();
  // A recording round: a capture, its reminder (far off) and a release already made.
  auto capture = open_capture(60);
  ASSERT_TRUE(capture) << capture.error();
  auto samples = capture->state();
  SharedPumpState pump;
  {
    auto hold = session_state(app())->lock();
    hold->capture.emplace(std::move(*capture));
    hold->reminder.emplace(spawn_reminder(std::chrono::steady_clock::now(), 60));
    // Its stream, to a service that is not there: it is abandoned with the round.
    set_api_base_for_tests("http://127.0.0.1:9");
    hold->upload = start_stream_upload_for(auth::Session{"tok", "client", 0, "", ""}, "source", samples, 60);
    set_api_base_for_tests("");
    ASSERT_TRUE(hold->upload);
    pump = hold->upload->pump;
    hold->stop_at = std::chrono::steady_clock::now();
  }
  EXPECT_TRUE(eventually([&] { return samples->lock()->samples.size() > 0; }));
  Snapshot before = snapshot();
  EXPECT_TRUE(before.capture && before.reminder);
  abort_round(app());
  Snapshot after = snapshot();
  EXPECT_EQ(after.phase, Phase::Listening);
  EXPECT_EQ(after.epoch, before.epoch);
  EXPECT_FALSE(after.stop_at);
  EXPECT_FALSE(after.capture);
  EXPECT_FALSE(after.reminder);
  EXPECT_FALSE(session_state(app())->lock()->upload);
  EXPECT_TRUE(pump->lock()->ended);
  EXPECT_FALSE(pump->lock()->sender);
  // The stream has stopped: no sample arrives any more.
  std::size_t count = samples->lock()->samples.size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(samples->lock()->samples.size(), count);
  EXPECT_FALSE(phase_event(800ms));
  EXPECT_TRUE(visible());
}

TEST(Hud, ShowCentresTheHudOnThePointersMonitor) {
  auto w = hud();
  ASSERT_TRUE(w.hide());
  show_hud(app());
  EXPECT_TRUE(eventually([] { return visible(); }));
  auto pos = w.outer_position();
  ASSERT_TRUE(pos);
  EXPECT_TRUE(eventually([&] {
    auto p = w.outer_position();
    return p && p->x == (1280 - 480) / 2 && p->y == (800 - 148) / 2;
  })) << pos->x << "," << pos->y;
  hide_hud(app());
  EXPECT_TRUE(eventually([] { return !visible(); }));
}

int main(int argc, char** argv) { return shelltest::run_tests(argc, argv, {.app_id = "app.vellamor.SessionTest"}); }
