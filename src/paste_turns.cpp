#include "paste_turns.h"

#include <algorithm>
#include <optional>

namespace vellamor {

std::uint64_t PasteTurns::take(std::uint64_t round, Clock::time_point answer_due, Clock::duration unanswered_wait) {
  std::lock_guard g(m_);
  const std::uint64_t turn = next_++;
  open_.emplace(turn, Open{round, answer_due, unanswered_wait, false, false, false});
  return turn;
}

void PasteTurns::answered(std::uint64_t turn, Clock::time_point paste_due) {
  std::lock_guard g(m_);
  auto it = open_.find(turn);
  if (it == open_.end()) return;
  it->second.answered = true;
  it->second.due = paste_due;
  cv_.notify_all();
}

void PasteTurns::done(std::uint64_t turn) {
  std::lock_guard g(m_);
  if (open_.erase(turn)) cv_.notify_all();
}

PasteTurns::Waited PasteTurns::wait(std::uint64_t turn) {
  const auto start = Clock::now();
  std::unique_lock l(m_);
  Waited out;
  for (;;) {
    const auto now = Clock::now();
    // The older turns still open, and the earliest bound among those not yet past it.
    std::optional<Clock::time_point> next_due;
    out.overdue_rounds.clear();
    out.unanswered_rounds.clear();
    for (auto it = open_.begin(); it != open_.end() && it->first < turn; ++it) {
      Open& older = it->second;
      // The first wait for an answer that has not come starts its watch; the later waits share it,
      // so a round passed over once holds no later text up again. Compared as durations: the
      // default watch is the longest duration there is.
      if (!older.answered && !older.waited_for) {
        older.waited_for = true;
        if (older.due > now && older.due - now > older.unanswered_wait) older.due = now + older.unanswered_wait;
      }
      if (now >= older.due) {
        out.overdue_rounds.push_back(older.round);
        if (!older.answered) out.unanswered_rounds.push_back(older.round);
      } else {
        next_due = next_due ? std::min(*next_due, older.due) : older.due;
      }
    }
    out.overdue_pastes.clear();
    for (auto it = open_.upper_bound(turn); it != open_.end(); ++it) {
      const Open& newer = it->second;
      if (!newer.pasting) continue;
      if (now >= newer.due) out.overdue_pastes.push_back(newer.round);
      else next_due = next_due ? std::min(*next_due, newer.due) : newer.due;
    }
    if (!next_due) break;
    // A turn that becomes done, or is answered (its bound changes), wakes the wait early.
    cv_.wait_until(l, *next_due);
  }
  // Under the lock that ended the wait: a text whose late answer comes from now on waits for it.
  if (auto own = open_.find(turn); own != open_.end()) own->second.pasting = true;
  out.waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return out;
}

std::size_t PasteTurns::open() const {
  std::lock_guard g(m_);
  return open_.size();
}

PasteTurns& paste_turns() {
  static PasteTurns turns;
  return turns;
}

}  // namespace vellamor
