#pragma once
// The HUD page's poll: a snapshot of the round as the app state holds it (phase, detail, live
// level, clock, the last ten seconds before the limit) and what the page needs to word its hints.
// Inline on the main thread, never failing; logs "hud page saw <Phase>" when the phase it reports
// changes.

#include <chrono>
#include <cstdint>
#include <optional>

#include "commands.h"

namespace vellamor {

// The clock fields of a capturing round.
struct PhaseTimes {
  std::uint64_t elapsed = 0;     // whole seconds since capture started
  std::uint64_t elapsed_ms = 0;  // whole milliseconds, truncated
  std::uint32_t limit = 0;
  std::optional<std::uint64_t> remaining;  // seconds left rounded up, only when 1..10
  bool operator==(const PhaseTimes&) const = default;
};
PhaseTimes phase_times(std::chrono::nanoseconds elapsed, std::uint32_t limit_secs);

// The answer: {detail, elapsed, elapsedMs, flat, hotkey, level, limit, phase, releaseEdge,
// remaining}. A broken app-state lock answers an idle HUD.
commands::Answer current_phase(shell::App& app);

void register_current_phase_command();

}  // namespace vellamor
