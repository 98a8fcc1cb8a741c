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
