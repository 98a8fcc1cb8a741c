// App state with a broken lock (a holder failed while holding it): phases are no longer stored,
// but the HUD is still told; the hide timer armed then still hides; abort still stops the recording.
#include <atomic>
#include <stdexcept>

#include "audio.h"
#include "recording_cue_player.h"

#include "hud.h"
#include "lib.h"
#include "shell_fixture.h"

using namespace vellamor;
using namespace vellamor::shell;
using namespace std::chrono_literals;
using shelltest::app;
using shelltest::eventually;
using shelltest::mailbox;
using shelltest::Report;

TEST(BrokenSession, PhasesStillReachTheHudAndTheTimerStillHides) {
  manage_session(app());
  auto hud = app().build_window(
      {.label = "hud", .url = page_url("bridge.html"), .title = "hud", .inner_size = {480, 148}, .visible = false});
  ASSERT_TRUE(hud) << hud.error();
  ASSERT_TRUE(mailbox().take([](const Report& r) { return r.window == "hud" && r.args.value("tag", "") == "loaded"; }));

  set_phase(app(), Phase::Listening, "");
  ASSERT_TRUE(mailbox().take_tag("phase"));
  auto state = session_state(app());
  try {
    auto hold = state->lock();
    hold->stop_at = std::chrono::steady_clock::now();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state->broken());

  show_hud(app());
  ASSERT_TRUE(eventually([&] { return hud->is_visible().value_or(false); }));
  fail_round(app(), "Failed text", "cause", 1s);
  auto failed = mailbox().take_tag("phase");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->args["payload"], (json::Sorted{{"phase", "failed"}, {"detail", "Failed text"}}));
  {
    auto hold = state->lock();
    EXPECT_EQ(hold->phase, Phase::Listening);  // nothing stored
    EXPECT_EQ(hold->detail, "");
  }
  // Armed without an epoch, and still none to read: the timer hides the HUD.
  auto idle = mailbox().take_tag("phase");
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->args["payload"]["phase"], "idle");
  EXPECT_TRUE(eventually([&] { return !hud->is_visible().value_or(true); }));

  abort_round(app());
  EXPECT_TRUE(state->lock()->stop_at.has_value());  // the rest of the record stays
}

TEST(BrokenSession, AbortStillStopsTheMicrophoneAndTheReminder) {
  if (!session_state(app())) manage_session(app());
  auto state = session_state(app());
  try {
    auto hold = state->lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state->broken());

  auto capture = open_capture(60);
  ASSERT_TRUE(capture) << capture.error();
  auto samples = capture->state();
  auto reminding = std::make_shared<std::atomic<bool>>(true);
  {
    auto hold = state->lock();
    hold->capture.emplace(std::move(*capture));
    hold->reminder.emplace(std::make_shared<ReminderWake>(), reminding);
  }
  ASSERT_TRUE(eventually([&] { return samples->lock()->samples.size() > 0; }));
  abort_round(app());
  EXPECT_FALSE(reminding->load());
  {
    auto hold = state->lock();
    EXPECT_FALSE(hold->capture);
    EXPECT_FALSE(hold->reminder);
  }
  // The stream has stopped: no sample arrives any more.
  std::size_t count = samples->lock()->samples.size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(samples->lock()->samples.size(), count);
}

int main(int argc, char** argv) { return shelltest::run_tests(argc, argv, {.app_id = "app.vellamor.BrokenSession"}); }
