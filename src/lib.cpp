// App state and phases.
#include "lib.h"

#include "hud.h"
#include "i18n.h"
#include "input_route.h"
#include "input_session_injector.h"
#include "log.h"
#include "platform/runtime.h"
#include "quota.h"

namespace vellamor {

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::Idle: return "idle";
    case Phase::Listening: return "listening";
    case Phase::Finishing: return "finishing";
    case Phase::Working: return "working";
    case Phase::NotSignedIn: return "not-signed-in";
    case Phase::Failed: return "failed";
    case Phase::OutOfCredits: return "out-of-credits";
  }
  return "idle";
}

std::string_view phase_log_name(Phase phase) {
  switch (phase) {
    case Phase::Idle: return "Idle";
    case Phase::Listening: return "Listening";
    case Phase::Finishing: return "Finishing";
    case Phase::Working: return "Working";
    case Phase::NotSignedIn: return "NotSignedIn";
    case Phase::Failed: return "Failed";
    case Phase::OutOfCredits: return "OutOfCredits";
  }
  return "Idle";
}

void manage_session(shell::App& app) { app.manage(std::make_shared<SessionState>()); }

std::shared_ptr<SessionState> session_state(const shell::App& app) { return app.state<SessionState>(); }

namespace {

// What the HUD and the injection thread are told of a stored phase. The event is a hint: the page
// also polls. It is posted, never waited for: phases are set from runtime threads while the main
// thread may be waiting on the runtime. Posts run in order, so the HUD hears the phases in the
// order stored. On the portal typing route a round that starts listening gets the input session
// ready (the desktop may have to ask the user), and the return to Idle lets it close soon; the
// hide timer's Idle comes through here too.
void announce(shell::App& app, Phase phase, const std::string& detail) {
  if ((phase == Phase::Listening || phase == Phase::Idle) && current_input_route() == InputRoute::Portal)
    post_injection_request(phase == Phase::Listening ? InjectionKind::Prepare : InjectionKind::Relax);
  json::Ordered payload;
  payload["detail"] = detail;
  payload["phase"] = std::string(phase_name(phase));
  app.post_emit_to(kHudLabel, "phase", payload);
}

// The hide of the Idle stored with `stored` (none when the lock was broken): made only while
// that Idle still stands. Main thread.
void hide_while_idle(shell::App& app, const std::shared_ptr<SessionState>& state, std::optional<std::uint64_t> stored) {
  if (stored && state) {
    auto hold = state->lock();
    if (!hold.broken() && hold->epoch != *stored) return;
  }
  hide_hud(app);
}

}  // namespace

void set_phase(shell::App& app, Phase phase, std::string detail) {
  if (auto state = session_state(app)) {
    auto hold = state->lock();
    if (!hold.broken()) {
      hold->phase = phase;
      hold->detail = detail;
      ++hold->epoch;
    }
  }
  announce(app, phase, detail);
}

void arm_hide_timer(shell::App& app, std::chrono::seconds seconds) {
  std::optional<std::uint64_t> armed;
  if (auto state = session_state(app)) {
    auto hold = state->lock();
    if (!hold.broken()) armed = hold->epoch;
  }
  rt::spawn(hide_after(app, armed, seconds));
}

asio::awaitable<void> hide_after(shell::App app, std::optional<std::uint64_t> armed, std::chrono::seconds seconds) {
  co_await rt::sleep(seconds);
  auto state = session_state(app);
  if (!state) co_return;
  // The comparison and the store happen under one hold of the lock, so that a press landing
  // right now either comes first (and the epoch differs) or comes after (and its Listening
  // stands): it is never overwritten by this Idle.
  bool act = false;
  std::optional<std::uint64_t> stored;  // the epoch of this Idle
  {
    auto hold = state->lock();
    if (hold.broken()) {
      act = !armed;
    } else if (armed && hold->epoch == *armed) {
      hold->phase = Phase::Idle;
      hold->detail.clear();
      stored = ++hold->epoch;
      act = true;
    }
  }
  if (!act) co_return;
  announce(app, Phase::Idle, "");
  // A press right after the store shows the HUD again, on the main thread and after its own
  // store. The hide runs there too (posted: this timer never waits for the main loop), and only
  // while the epoch is still this Idle's: it then either comes before that show or sees the newer
  // epoch, and never hides the HUD of a newer round.
  app.post_to_main([app, state, stored]() mutable { hide_while_idle(app, state, stored); });
}

bool settle_idle(shell::App& app, std::uint64_t round) {
  auto state = session_state(app);
  std::optional<std::uint64_t> stored;  // the epoch of this Idle
  if (state) {
    auto hold = state->lock();
    if (!hold.broken()) {
      // Checked under the hold that stores the Idle: a press that came meanwhile keeps its phase.
      if (hold->round != round || hold->capture) return false;
      hold->phase = Phase::Idle;
      hold->detail.clear();
      stored = ++hold->epoch;
    }
  }
  announce(app, Phase::Idle, "");
  // Waited for: the next text's keys go out only once this window is gone. Whatever shows after
  // this Idle (an older round's failure that waited for it, a press) stores its phase first and
  // then shows the window on the main thread, so it either comes after this hide or finds it
  // skipped.
  (void)app.run_on_main_and_wait([&app, &state, stored] { hide_while_idle(app, state, stored); });
  return true;
}

void fail_round(shell::App& app, std::string_view text, std::string_view detail, std::chrono::seconds seconds) {
  log_line(std::string(text) + ": " + std::string(detail));
  set_phase(app, Phase::Failed, std::string(text));
  arm_hide_timer(app, seconds);
}

void refuse_out_of_credits(shell::App& app, const CreditCheck& refusal, std::chrono::seconds seconds) {
  std::string text = refusal.kind == CreditKind::Wait
                         ? t_with("hud.out_of_credits_hours", "hours", std::to_string(refusal.hours))
                         : t("hud.out_of_credits_redeem");
  set_phase(app, Phase::OutOfCredits, std::move(text));
  arm_hide_timer(app, seconds);
}

void abort_round(shell::App& app) {
  auto state = session_state(app);
  if (!state) return;
  auto hold = state->lock();
  // Dropped while the lock is held: the reminder thread is woken, the input stream stopped, the
  // streamed upload abandoned. Also with a broken lock: nothing else would ever stop them, and
  // the microphone would stay open for the rest of the process. The rest of a broken record is
  // left as it is.
  hold->reminder.reset();
  hold->capture.reset();
  hold->upload.reset();
  if (hold.broken()) return;
  hold->stop_at.reset();
}

}  // namespace vellamor
