// The order in which the rounds' texts go out: the turns, their bounds and what the waits report.
#include "paste_turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace vellamor;
using namespace std::chrono_literals;
using Clock = PasteTurns::Clock;

namespace {

// Whether the wait of `turn` is still going after `after`.
bool still_waits(std::future<PasteTurns::Waited>& waiting, std::chrono::milliseconds after = 200ms) {
  return waiting.wait_for(after) == std::future_status::timeout;
}

}  // namespace

// A turn waits for every older turn still open, whatever order they end in, and never for a newer
// one; a turn given up counts as done.
TEST(PasteTurns, ATurnWaitsForTheOlderTurnsOnly) {
  PasteTurns turns;
  const auto far = Clock::now() + 1h;
  const auto a = turns.take(1, far), b = turns.take(2, far), c = turns.take(3, far);
  EXPECT_EQ(turns.wait(a).waited, 0ms);  // nothing older
  auto c_waits = std::async(std::launch::async, [&] { return turns.wait(c); });
  EXPECT_TRUE(still_waits(c_waits));
  turns.done(b);  // given up (refused, failed, no text)
  EXPECT_TRUE(still_waits(c_waits));
  turns.done(a);
  ASSERT_FALSE(still_waits(c_waits, 5s));
  EXPECT_TRUE(c_waits.get().overdue_rounds.empty());
  turns.done(c);
  turns.done(c);  // twice is harmless
  EXPECT_EQ(turns.open(), 0u);
}

// An older turn whose answer has not come is waited for until its bound only; the wait then names
// its round. An answer that comes meanwhile moves the bound to that of its paste.
TEST(PasteTurns, AnOlderTurnIsWaitedForUntilItsBound) {
  struct Case {
    const char* name;
    bool answered;            // the older turn's answer comes during the wait
    std::size_t overdue;      // rounds passed over
  };
  for (const Case& c : {Case{"its answer never comes", false, 1}, Case{"its answer comes, its paste ends", true, 0}}) {
    SCOPED_TRACE(c.name);
    PasteTurns turns;
    const auto older = turns.take(7, Clock::now() + 600ms);
    const auto newer = turns.take(8, Clock::now() + 1h);
    auto waiting = std::async(std::launch::async, [&] { return turns.wait(newer); });
    if (c.answered) {
      std::this_thread::sleep_for(100ms);
      turns.answered(older, Clock::now() + 1h);
      // Past the first bound, the answered turn is still waited for.
      EXPECT_TRUE(still_waits(waiting, 1s));
      turns.done(older);
    }
    ASSERT_FALSE(still_waits(waiting, 5s));
    auto waited = waiting.get();
    ASSERT_EQ(waited.overdue_rounds.size(), c.overdue);
    if (c.overdue) {
      EXPECT_EQ(waited.overdue_rounds[0], 7u);
    }
    EXPECT_GE(waited.waited, c.answered ? 1000ms : 500ms);
  }
}

// A handle gives its turn up however the round ends, and a moved handle only once.
TEST(PasteTurns, AHandleGivesItsTurnUpWhenItGoes) {
  const std::size_t before = paste_turns().open();
  {
    PasteTurn a(1, Clock::now() + 1h);
    PasteTurn moved = std::move(a);
    EXPECT_FALSE(a.held());
    EXPECT_TRUE(moved.held());
    EXPECT_EQ(paste_turns().open(), before + 1);
  }
  EXPECT_EQ(paste_turns().open(), before);
}

// An older turn whose answer has not come holds a newer text for its watch only, counted from the
// first wait for it; a turn passed over so holds no later text up, until its answer comes: its
// paste is then waited for as any other.
TEST(PasteTurns, AnUnansweredOlderTurnIsWaitedForOnlyItsWatchFromTheFirstWait) {
  PasteTurns turns;
  const auto far = Clock::now() + 1h;  // the upload's own limits: far off
  const auto a = turns.take(7, far, 600ms);
  std::this_thread::sleep_for(400ms);  // the watch counts from the wait, not from the take
  const auto b = turns.take(8, far, 600ms);
  auto b_waits = std::async(std::launch::async, [&] { return turns.wait(b); });
  EXPECT_TRUE(still_waits(b_waits, 400ms));
  ASSERT_FALSE(still_waits(b_waits, 5s));
  const auto waited = b_waits.get();
  EXPECT_GE(waited.waited, 550ms);
  EXPECT_LT(waited.waited, 5s);
  ASSERT_EQ(waited.overdue_rounds, std::vector<std::uint64_t>{7});
  EXPECT_EQ(waited.unanswered_rounds, std::vector<std::uint64_t>{7});
  turns.done(b);

  // A later text passes the unanswered turn at once.
  const auto c = turns.take(9, far, 600ms);
  const auto c_waited = turns.wait(c);
  EXPECT_LT(c_waited.waited, 300ms);
  EXPECT_EQ(c_waited.unanswered_rounds, std::vector<std::uint64_t>{7});
  turns.done(c);

  // Its answer comes: the next text waits for its paste.
  turns.answered(a, Clock::now() + 1h);
  const auto d = turns.take(10, far, 600ms);
  auto d_waits = std::async(std::launch::async, [&] { return turns.wait(d); });
  EXPECT_TRUE(still_waits(d_waits, 1s));
  turns.done(a);
  ASSERT_FALSE(still_waits(d_waits, 5s));
  EXPECT_TRUE(d_waits.get().overdue_rounds.empty());
  turns.done(d);
  EXPECT_EQ(turns.open(), 0u);
}

// One paste at a time: a text passed over while its answer was late, whose answer then comes,
// waits for the newer text whose paste is running; past that paste's bound it goes out and the
// wait names it. A newer text still waiting for its own turn holds it up not at all.
TEST(PasteTurns, ALateOlderTextWaitsForTheNewerPasteThatIsRunning) {
  struct Case {
    const char* name;
    bool newer_paste_ends;  // else it runs past its bound
  };
  for (const Case& c : {Case{"the newer paste ends", true}, Case{"the newer paste runs past its bound", false}}) {
    SCOPED_TRACE(c.name);
    PasteTurns turns;
    const auto far = Clock::now() + 1h;
    const auto a = turns.take(7, far, 100ms);
    const auto b = turns.take(8, far, 100ms);
    turns.answered(b, c.newer_paste_ends ? far : Clock::now() + 800ms);
    ASSERT_EQ(turns.wait(b).unanswered_rounds, std::vector<std::uint64_t>{7});  // b's paste runs from here
    const auto d = turns.take(9, far, 100ms);  // answered, still waiting: no paste of its own yet
    turns.answered(d, far);

    turns.answered(a, far);
    auto a_waits = std::async(std::launch::async, [&] { return turns.wait(a); });
    if (c.newer_paste_ends) {
      EXPECT_TRUE(still_waits(a_waits, 500ms));
      turns.done(b);
      ASSERT_FALSE(still_waits(a_waits, 5s));
      EXPECT_TRUE(a_waits.get().overdue_pastes.empty());
    } else {
      ASSERT_FALSE(still_waits(a_waits, 5s));
      const auto waited = a_waits.get();
      EXPECT_EQ(waited.overdue_pastes, std::vector<std::uint64_t>{8});
      turns.done(b);
    }
    // a's paste runs now: d, spoken after it, waits for it as for any older text.
    auto d_waits = std::async(std::launch::async, [&] { return turns.wait(d); });
    EXPECT_TRUE(still_waits(d_waits));
    turns.done(a);
    ASSERT_FALSE(still_waits(d_waits, 5s));
    turns.done(d);
    EXPECT_EQ(turns.open(), 0u);
  }
}
