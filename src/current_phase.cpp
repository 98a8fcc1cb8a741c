// The current_phase command.
#include "current_phase.h"

#include <cmath>

#include "hud.h"
#include "lib.h"
#include "log.h"
#include "ui_commands.h"

namespace vellamor {

namespace {

// The log name of the phase the page was last told, so that only a change is logged.
Guarded<std::string>& last_hud_phase() {
  // Starts empty, so the first poll also counts as a change and is logged.
  static Guarded<std::string> last;
  return last;
}

// Values copied out under the locks, so that the JSON is built after they are released. The
// defaults are what an idle HUD shows.
struct Snapshot {
  Phase phase = Phase::Idle;
  std::string detail;
  double level = 0;
  std::optional<PhaseTimes> times;
  // The recording round's own: a round started by `toggle` ends at a second launch, whatever
  // the route could deliver. None at rest, where the route decides.
  std::optional<bool> release_edge;
};

// Each early return hands back the defaults. Level, clock and release edge are filled in only
// while a capture exists; phase and detail are copied in any case.
Snapshot snapshot(shell::App& app) {
  Snapshot s;
  auto state = session_state(app);
  if (!state) return s;
  auto hold = state->lock();
  if (hold.broken()) return s;
  if (hold->capture) {
    s.release_edge = hold->release_edge;
    // App-state lock first, capture lock second, as everywhere.
    if (const auto& capture = hold->capture->state()) {
      auto c = capture->lock();
      // A broken capture lock costs only the level, which stays 0; phase and clock are still
      // reported.
      if (!c.broken()) s.level = c->level;
    }
    // A capture without a start time leaves the clock fields null.
    if (hold->started_at)
      s.times = phase_times(std::chrono::steady_clock::now() - *hold->started_at, hold->limit_secs);
  }
  s.phase = hold->phase;
  s.detail = hold->detail;
  return s;
}

void log_phase_change(Phase phase) {
  std::string name(phase_log_name(phase));
  auto hold = last_hud_phase().lock();
  if (hold.broken() || *hold == name) return;
  log_line("hud page saw " + name);
  *hold = std::move(name);
}

}  // namespace

PhaseTimes phase_times(std::chrono::nanoseconds elapsed, std::uint32_t limit_secs) {
  using namespace std::chrono;
  // A negative span would wrap to a huge number in the unsigned casts below.
  if (elapsed < nanoseconds::zero()) elapsed = nanoseconds::zero();
  auto secs = static_cast<std::uint64_t>(duration_cast<seconds>(elapsed).count());
  auto nanos = static_cast<std::uint64_t>((elapsed - seconds(secs)).count());
  PhaseTimes t;
  t.elapsed = secs;
  // For 12,345,678,901 ns, secs is 12 and nanos 345,678,901, which gives 12,345 ms.
  t.elapsed_ms = secs * 1000 + nanos / 1'000'000;
  t.limit = limit_secs;
  // Widened before multiplying, as 32 bits would overflow for limits above 4,294,967 s.
  std::uint64_t limit_ms = std::uint64_t{limit_secs} * 1000;
  // Past the limit the unsigned subtraction would wrap, so nothing is left to report.
  if (t.elapsed_ms <= limit_ms) {
    // Rounds up. With a limit of 60 s, 49,999 ms gives 11 and no countdown, 50,000 ms gives 10,
    // 59,999 ms gives 1, and 60,000 ms gives 0, which is again left out.
    std::uint64_t left = (limit_ms - t.elapsed_ms + 999) / 1000;
    if (left >= 1 && left <= 10) t.remaining = left;
  }
  return t;
}

commands::Answer current_phase(shell::App& app) {
  Snapshot s = snapshot(app);
  log_phase_change(s.phase);
  json::Sorted out = json::Sorted::object();
  out["phase"] = std::string(phase_name(s.phase));
  out["detail"] = s.detail;
  // JSON has no form for NaN or infinity, so such a level goes out as null.
  out["level"] = std::isfinite(s.level) ? json::Sorted(s.level) : json::Sorted(nullptr);
  out["elapsed"] = s.times ? json::Sorted(s.times->elapsed) : json::Sorted(nullptr);
  out["elapsedMs"] = s.times ? json::Sorted(s.times->elapsed_ms) : json::Sorted(nullptr);
  out["limit"] = s.times ? json::Sorted(s.times->limit) : json::Sorted(nullptr);
  out["remaining"] = s.times && s.times->remaining ? json::Sorted(*s.times->remaining) : json::Sorted(nullptr);
  // The round's own value wins over the route's, but the route is looked up on every poll, since
  // the argument is evaluated either way.
  out["releaseEdge"] = s.release_edge.value_or(route_has_release_edge(current_hotkey_route()));
  out["flat"] = hud_surface() == HudSurface::Flat;
  out["hotkey"] = hotkey_label();
  return json::Ordered(out);
}

void register_current_phase_command() {
  commands::register_inline("current_phase", [](shell::App& app, const json::Sorted&) { return current_phase(app); });
}

}  // namespace vellamor
