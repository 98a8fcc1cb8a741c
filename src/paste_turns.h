#pragma once
// The order in which the rounds' texts go out: the order the rounds were spoken, whatever order
// their answers come in. A round takes its turn as its capture ends (one capture runs at a time,
// so that order is the spoken one); its text goes out once every older round's text went out or
// that round gave its turn up (refused, failed, aborted, no text).
//
// Every wait is bounded. An older round whose answer has not come is waited for at most its
// `unanswered_wait`, counted from the moment a newer text first waits for it (never past the
// end of its upload's own limits, `answer_due`): an answered text is then held by a stuck
// upload for about that long, not for the whole of the upload's budget. Once passed over, that
// round holds up no later text either until its answer comes; its text then goes out when it
// comes. One whose answer came is waited for while its paste runs, up to the longest a paste
// may wait (`paste_due`). Past any bound the newer text goes out and the caller logs why.
//
// One paste runs at a time: a text passed over by newer ones, whose answer comes late, also
// waits for a newer text whose paste is running (its turn ended its wait and is not done). Two
// pastes at once would share the selections, and one window would get the other's text twice.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace vellamor {

class PasteTurns {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes the next turn in spoken order, for `round` (kept for the log), whose answer must come
  // by `answer_due`; a newer text waits for that answer at most `unanswered_wait` from its first
  // wait. The turns are numbered from 1.
  std::uint64_t take(std::uint64_t round, Clock::time_point answer_due,
                     Clock::duration unanswered_wait = Clock::duration::max());
  // The turn's answer came: the turns after it wait for its paste, at most until `paste_due`.
  void answered(std::uint64_t turn, Clock::time_point paste_due);
  // The turn is over: its keys went out, its paste failed, or it gave the turn up. Idempotent.
  void done(std::uint64_t turn);

  struct Waited {
    std::chrono::milliseconds waited{0};
    // The rounds of older turns that were still open at their bound and are passed over.
    std::vector<std::uint64_t> overdue_rounds;
    // Those of them whose answer had not come.
    std::vector<std::uint64_t> unanswered_rounds;
    // The rounds of newer turns whose paste was running past its bound.
    std::vector<std::uint64_t> overdue_pastes;
  };
  // Until every older turn, and every paste running, is done or past its bound. The turn's own
  // paste counts as running from then until it is done.
  Waited wait(std::uint64_t turn);

  // The turns not yet done (for the tests and the log).
  std::size_t open() const;

 private:
  struct Open {
    std::uint64_t round = 0;
    Clock::time_point due;
    Clock::duration unanswered_wait{};
    bool answered = false;
    bool waited_for = false;  // a newer text has waited for its answer: `due` counts from then
    bool pasting = false;     // its wait ended: its paste runs until it is done
  };
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Open> open_;
};

// The process's turns, shared by every round.
PasteTurns& paste_turns();

// One round's turn, given up when the handle goes (whatever path the round's finish took).
class PasteTurn {
 public:
  PasteTurn() = default;
  PasteTurn(std::uint64_t round, PasteTurns::Clock::time_point answer_due,
            PasteTurns::Clock::duration unanswered_wait = PasteTurns::Clock::duration::max())
      : turn_(paste_turns().take(round, answer_due, unanswered_wait)) {}
  PasteTurn(PasteTurn&& other) noexcept : turn_(other.turn_) { other.turn_ = 0; }
  PasteTurn& operator=(PasteTurn&& other) noexcept {
    if (this != &other) {
      give_up();
      turn_ = other.turn_;
      other.turn_ = 0;
    }
    return *this;
  }
  PasteTurn(const PasteTurn&) = delete;
  PasteTurn& operator=(const PasteTurn&) = delete;
  ~PasteTurn() { give_up(); }

  bool held() const { return turn_ != 0; }
  std::uint64_t number() const { return turn_; }
  void answered(PasteTurns::Clock::time_point paste_due) const {
    if (turn_) paste_turns().answered(turn_, paste_due);
  }
  PasteTurns::Waited wait() const { return turn_ ? paste_turns().wait(turn_) : PasteTurns::Waited{}; }
  void give_up() {
    if (turn_) paste_turns().done(turn_);
    turn_ = 0;
  }

 private:
  std::uint64_t turn_ = 0;
};

}  // namespace vellamor
