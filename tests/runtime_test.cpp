/*
 * Drives the coroutine runtime from the outside: coroutines and blocking jobs are spawned, joined,
 * cancelled, raced against each other and fed through channels, and the results are compared with
 * small sums or strings. Fixture tests each get their own two-thread runtime, while the tests at
 * the end build a local or short-lived one or use the process-wide one. Test bodies run on a plain
 * thread, so results come back through wait_for or block_on, and flags watched during a run are
 * atomics. Many task bodies capture the test's locals by reference, so a test has to see such a
 * task end before those locals go out of scope.
 */
#include "platform/runtime.h"

#include <asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace vellamor;
using namespace std::chrono_literals;
using asio::awaitable;

namespace {

// Generous: the suite must pass on a loaded machine. No test relies on it except as a bound
// against hanging.
constexpr auto patience = 60s;

// The sleep forces a real suspension, so whoever awaits this has to wait for a result that is not
// there yet.
awaitable<int> add_later(int a, int b) {
  co_await rt::sleep(5ms);
  co_return a + b;
}

// Has no await of its own, so it finishes in one go once it is run. Tests use it where a result
// must be available at once.
awaitable<int> ready(int v) { co_return v; }

// Sets a flag when destroyed, so a test can see a coroutine's cleanup ran.
struct Cleanup {
  // Not owned: the flag has to outlive the coroutine frame that holds this object.
  std::atomic<bool>* flag;
  // Runs however the coroutine ends, whether by return, exception or cancellation. The store is
  // atomic because it may happen on a runtime thread while the test thread reads the flag.
  ~Cleanup() { flag->store(true); }
};

class RuntimeTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no task or pool thread carries over
  // from one to the next. The short idle exit lets the test that waits for the blocking pool to
  // empty finish quickly. As a member, the runtime is destroyed after the locals of the test body.
  rt::Runtime runtime{rt::Runtime::Options{.threads = 2, .blocking_idle_exit = 200ms}};
};

}  // namespace

TEST_F(RuntimeTest, SpawnedTaskIsAwaitedFromAnotherCoroutineAndFromAPlainThread) {
  auto inner = runtime.spawn(add_later(2, 3));
  // Captures the handle by reference, so inner has to stay alive until outer has been waited for.
  // The sum 2 + 3 comes back as 5 and leaves as 50, while a failed join would show as -1.
  auto outer = runtime.spawn([&inner]() -> awaitable<int> {
    auto r = co_await inner.join();
    co_return r ? *r * 10 : -1;
  });
  auto r = outer.wait_for(patience);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(*r, 50);

  // A plain thread waits on a task directly, and block_on does spawn + wait.
  auto plain = runtime.spawn(add_later(20, 22));
  // Plain, unsynchronised storage: the waiter thread fills it, and joining that thread before the
  // read makes the access ordered.
  std::optional<rt::TaskResult<int>> seen;
  std::thread waiter([&] { seen = plain.wait_for(patience); });
  waiter.join();
  ASSERT_TRUE(seen && seen->has_value());
  EXPECT_EQ(**seen, 42);
  EXPECT_EQ(runtime.block_on(add_later(1, 1)).value(), 2);

  // The result is handed out once.
  auto again = plain.wait_for(1s);
  // The earlier wait on this handle took the 42, so asking again is reported as a failure and not
  // as a timeout, although the task itself succeeded.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, rt::TaskError::Kind::failed);
}

TEST_F(RuntimeTest, LambdaCapturesOutliveTheSpawnCall) {
  auto task = [&] {
    std::string word = "captured";
    // A coroutine lambda reads its captures through the lambda object, not from its own frame.
    // Both that temporary and the outer word are gone by the time the sleep ends, so this passes
    // only if spawn keeps the callable alive as long as the task.
    return runtime.spawn([word]() -> awaitable<std::string> {
      co_await rt::sleep(5ms);
      co_return word + "!";
    });
  }();
  EXPECT_EQ(task.wait_for(patience).value(), "captured!");
}

TEST_F(RuntimeTest, VoidTasksAndThrowingBodies) {
  std::atomic<int> ran{0};
  auto v = runtime.spawn([&]() -> awaitable<void> {
    co_await rt::sleep(1ms);
    ++ran;
  });
  EXPECT_TRUE(v.wait_for(patience).has_value());
  EXPECT_EQ(ran.load(), 1);

  auto bad = runtime.spawn([]() -> awaitable<int> {
    // Suspending first means the exception is thrown after a resume, when spawn has long returned.
    // It has to be stored in the task and reach the waiter as an error value.
    co_await rt::sleep(1ms);
    throw std::runtime_error("disk on fire");
  });
  auto r = bad.wait_for(patience);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, rt::TaskError::Kind::failed);
  EXPECT_EQ(r.error().text, "task failed: disk on fire");
}

TEST_F(RuntimeTest, WaitForTimesOutWithoutLosingTheResult) {
  auto [tx, rx] = rt::oneshot<int>();
  // The lambda is mutable because recv is called on the captured receiver. With the receiver moved
  // in, the task owns the only receiving end.
  auto task = runtime.spawn([rx = std::move(rx)]() mutable -> awaitable<int> {
    auto v = co_await rx.recv();
    co_return v.value_or(-1);
  });
  // Nothing has been sent yet, so the task cannot finish within the 20 ms. The later wait on the
  // same handle still gets the 7, which shows that a timed-out wait neither cancels the task nor
  // uses up its result.
  auto early = task.wait_for(20ms);
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(early.error().timed_out());
  tx.send(7);
  EXPECT_EQ(task.wait_for(patience).value(), 7);
}

TEST_F(RuntimeTest, CancelStopsASleepingTaskAtItsAwaitAndRunsItsCleanup) {
  std::atomic<bool> started{false}, cleaned{false}, passed_sleep{false};
  auto task = runtime.spawn([&]() -> awaitable<int> {
    Cleanup c{&cleaned};
    // Set only after the Cleanup object exists, so a cancel issued once the flag is seen is sure
    // to find something to clean up.
    started = true;
    co_await rt::sleep(60s);
    passed_sleep = true;
    co_return 1;
  });
  while (!started) std::this_thread::sleep_for(1ms);
  auto start = rt::Clock::now();
  // The loop above may see the flag before the task has reached its sleep, so this also covers a
  // cancel that lands just ahead of the await.
  task.cancel();
  auto r = task.wait_for(patience);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().cancelled());
  EXPECT_EQ(r.error().text, "task cancelled");
  EXPECT_TRUE(cleaned);
  EXPECT_FALSE(passed_sleep);
  // Ended well before its 60 s sleep (a bound against hanging, not a timing check).
  EXPECT_LT(rt::Clock::now() - start, 30s);
}

TEST_F(RuntimeTest, CancelReachesNestedAwaitsAndTheJoiningCoroutine) {
  // The inner task sleeps inside first_of inside a nested coroutine; cancelling it must still
  // stop it, and a coroutine joining it sees "cancelled" as the joined result.
  std::atomic<bool> cleaned{false};
  std::atomic<bool> waiting{false};
  auto inner = runtime.spawn([&]() -> awaitable<int> {
    Cleanup c{&cleaned};
    rt::Interval never(1h);
    // Using up the immediate tick leaves the next one an hour away. Neither side of the first_of
    // below can then finish during the test, and only the cancel can end it.
    co_await never.tick();  // immediate
    waiting = true;
    auto r = co_await rt::first_of(rt::sleep(60s), never.tick());
    co_return static_cast<int>(r.index());
  });
  auto joiner = runtime.spawn([&]() -> awaitable<bool> {
    auto r = co_await inner.join();
    // The cancellation arrives as an ordinary error value in the joining coroutine, which goes on
    // running and returns true. Only the inner task was cancelled, not the joiner.
    co_return !r.has_value() && r.error().cancelled();
  });
  auto until = rt::Clock::now() + patience;
  while (!waiting && rt::Clock::now() < until) std::this_thread::sleep_for(1ms);
  inner.cancel();
  EXPECT_TRUE(joiner.wait_for(patience).value());
  EXPECT_TRUE(cleaned);
}

TEST_F(RuntimeTest, CancelBeforeTheTaskRunsAndAfterItEnded) {
  std::atomic<bool> ran{false};
  // Cancelled at once: the body may or may not have begun, but it never gets past its await.
  auto early = runtime.spawn([&]() -> awaitable<void> {
    co_await rt::sleep(30s);
    ran = true;
  });
  early.cancel();
  auto r = early.wait_for(patience);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().cancelled());
  EXPECT_FALSE(ran);

  // Cancelling a finished task changes nothing.
  auto done = runtime.spawn(ready(5));
  while (!done.finished()) std::this_thread::sleep_for(1ms);
  done.cancel();
  EXPECT_EQ(done.wait_for(patience).value(), 5);
}

TEST_F(RuntimeTest, SleepAndIntervalTickInOrder) {
  auto r = runtime.block_on([]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> order;
    auto before = rt::Clock::now();
    co_await rt::sleep(30ms);
    // Each step that holds adds its own word, so a failing comparison at the end shows which of
    // the three checks was missed.
    if (rt::Clock::now() - before >= 30ms) order.push_back("slept");

    // First tick at once (long before its 1 h period), further ticks one period apart.
    rt::Interval slow(1h);
    auto started = rt::Clock::now();
    co_await slow.tick();
    if (rt::Clock::now() - started < 30min) order.push_back("first tick immediate");

    rt::Interval fast(20ms);
    std::vector<rt::Clock::time_point> ticks;
    for (int i = 0; i < 4; ++i) {
      co_await fast.tick();
      ticks.push_back(rt::Clock::now());
    }
    bool spaced = true;
    // Measured from the first tick and not from the previous one: tick 3 must come at least 60 ms
    // after tick 0. A late tick followed by one back on schedule has a gap under 20 ms and must
    // not fail the test.
    for (std::size_t i = 1; i < ticks.size(); ++i) spaced = spaced && ticks[i] - ticks[0] >= 20ms * i;
    if (spaced) order.push_back("periodic");
    co_return order;
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<std::string>{"slept", "first tick immediate", "periodic"}));
}

TEST_F(RuntimeTest, TimeoutGivesTheValueOrTimedOut) {
  auto r = runtime.block_on([]() -> awaitable<std::pair<int, bool>> {
    auto fast = co_await rt::timeout(30s, add_later(1, 2));
    auto slow = co_await rt::timeout(10ms, [](int v) -> awaitable<int> {
      co_await rt::sleep(60s);
      co_return v;
    }(9));
    auto at_once = co_await rt::timeout(0ms, ready(4));  // ready at the deadline: the value wins
    // The expected 7 is 3 from the quick sum plus 4 from the zero timeout. The fallbacks differ so
    // that a miss cannot add up to 7: losing the first gives 3, losing the second gives -97.
    co_return std::pair{fast.value_or(-1) + at_once.value_or(-100), !slow.has_value()};
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, 7);
  EXPECT_TRUE(r->second);
}

TEST_F(RuntimeTest, FirstOfLooksAtTheFirstArgumentWhenBothAreReady) {
  auto r = runtime.block_on([]() -> awaitable<std::vector<int>> {
    std::vector<int> seen;
    // Repeated because a wrong choice might depend on scheduling and show up only now and then.
    for (int i = 0; i < 50; ++i) {
      // Both ready at once, in either order of arguments: the first argument wins.
      auto a = co_await rt::first_of(ready(1), ready(2));
      // Swapping the values shows that the position decides and not the value, so the collected
      // list must read 1, 2, 1, 2 and so on.
      auto b = co_await rt::first_of(ready(2), ready(1));
      seen.push_back(a.index() == 0 ? std::get<0>(a) : -1);
      seen.push_back(b.index() == 0 ? std::get<0>(b) : -1);
    }
    co_return seen;
  }());
  ASSERT_TRUE(r.has_value());
  for (std::size_t i = 0; i < r->size(); i += 2) {
    EXPECT_EQ((*r)[i], 1);
    EXPECT_EQ((*r)[i + 1], 2);
  }

  // The second argument completes first, but the first is ready too by the time the two are
  // settled (it only has one hop left through the executor): the first still wins.
  auto late = runtime.block_on([]() -> awaitable<std::string> {
    std::string out;
    for (int i = 0; i < 50; ++i) {
      bool b_done = false, b_was_first = false;
      auto a = [&]() -> awaitable<int> {
        // Posting to its own executor puts this coroutine at the back of the queue, which gives b
        // the chance to finish first.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        // Records whether b had already completed when this side resumed. Without it, a round in
        // which a simply finished first would pass without testing anything.
        b_was_first = b_done;
        co_return 1;
      };
      auto b = [&]() -> awaitable<int> {
        b_done = true;
        co_return 2;
      };
      auto got = co_await rt::first_of(a(), b());
      // A round counts only if the first argument won although b had completed earlier. Any other
      // outcome leaves a question mark in the string of fifty.
      out += got.index() == 0 && b_was_first ? "a" : "?";
    }
    co_return out;
  }());
  EXPECT_EQ(late.value(), std::string(50, 'a'));
}

TEST_F(RuntimeTest, FirstOfAnswerBeatsADueTickAndATickDoesNotConsumeTheAnswer) {
  // The upload watch: an answer task and a 250 ms-like tick whose first tick is immediate.
  auto answer = runtime.spawn(ready(200));
  while (!answer.finished()) std::this_thread::sleep_for(1ms);
  // The lambda is called on the spot, and its closure lives until the end of this full expression.
  // That covers the whole of block_on, so the captured references stay usable across the awaits.
  auto r = runtime.block_on([&]() -> awaitable<int> {
    rt::Interval tick(1ms);
    co_await rt::sleep(5ms);  // the interval's first tick is due as well
    auto got = co_await rt::first_of(answer.join(), tick.tick());
    co_return got.index() == 0 ? std::get<0>(got).value_or(-1) : -1;
  }());
  EXPECT_EQ(r.value(), 200);

  // A pending answer loses to ticks many times, then wins with its value intact.
  auto [tx, rx] = rt::oneshot<int>();
  auto slow = runtime.spawn([rx = std::move(rx)]() mutable -> awaitable<int> {
    co_return (co_await rx.recv()).value_or(-1);
  });
  std::atomic<int> ticked{0};
  auto watch = runtime.spawn([&]() -> awaitable<std::pair<int, int>> {
    rt::Interval tick(2ms);
    int ticks = 0;
    for (;;) {
      // Each round makes a fresh join and a fresh tick and drops the loser. A dropped join must
      // leave the result in the task, or the round after the send would find nothing to return.
      auto got = co_await rt::first_of(slow.join(), tick.tick());
      if (got.index() == 0) co_return std::pair{std::get<0>(got).value_or(-1), ticks};
      // The plain counter belongs to the coroutine; the atomic copy lets the test thread see that
      // the timer has won at least three rounds before it sends the answer.
      ticked = ++ticks;
    }
  });
  // The timer has won a few rounds before the answer comes.
  auto until = rt::Clock::now() + patience;
  while (ticked < 3 && rt::Clock::now() < until) std::this_thread::sleep_for(1ms);
  tx.send(31);
  auto w = watch.wait_for(patience);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->first, 31);
  EXPECT_GT(w->second, 0);
}

TEST_F(RuntimeTest, FirstOfEitherAloneAndTheLoserEndsBeforeItReturns) {
  std::atomic<bool> loser_a_cleaned{false}, loser_b_cleaned{false};
  // The flag pointer is a parameter, so it is copied into the coroutine frame and does not depend
  // on the lambda object.
  auto sleeper = [](std::atomic<bool>* cleaned) -> awaitable<int> {
    Cleanup c{cleaned};
    co_await rt::sleep(60s);
    co_return -1;
  };
  auto r = runtime.block_on([&]() -> awaitable<std::pair<std::string, std::string>> {
    auto only_b = co_await rt::first_of(sleeper(&loser_a_cleaned), add_later(1, 1));
    // Read straight after first_of returns, with no waiting. It is true only if the losing
    // coroutine was fully unwound before the winner's value was handed over.
    bool a_done = loser_a_cleaned.load();
    auto only_a = co_await rt::first_of(add_later(2, 2), sleeper(&loser_b_cleaned));
    bool b_done = loser_b_cleaned.load();
    // Packs index, value and cleanup into one string: "1:2+" means that the second argument won
    // with 1 + 1 and the loser had been cleaned up. Asking std::get for the side that did not win
    // throws, and that would fail the assertion on r.
    co_return std::pair{
        std::to_string(only_b.index()) + ":" + std::to_string(std::get<1>(only_b)) + (a_done ? "+" : "-"),
        std::to_string(only_a.index()) + ":" + std::to_string(std::get<0>(only_a)) + (b_done ? "+" : "-")};
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, "1:2+");
  EXPECT_EQ(r->second, "0:4+");
}

TEST_F(RuntimeTest, FirstOfRethrowsTheWinnersError) {
  auto r = runtime.block_on([]() -> awaitable<std::string> {
    try {
      co_await rt::first_of([]() -> awaitable<int> {
        co_await rt::sleep(1ms);
        throw std::runtime_error("connection reset");
      }(), rt::sleep(60s));
    } catch (const std::exception& e) {
      co_return e.what();
    }
    co_return "no error";
  }());
  EXPECT_EQ(r.value(), "connection reset");
}

TEST_F(RuntimeTest, OneshotDeliversOnceAndReportsADroppedSender) {
  {
    auto [tx, rx] = rt::oneshot<std::string>();
    auto task = runtime.spawn([rx = std::move(rx)]() mutable -> awaitable<std::string> {
      auto first = co_await rx.recv();
      // One value is all a oneshot carries, so a second receive reads as closed and does not wait.
      auto second = co_await rx.recv();
      co_return first.value_or("closed") + "/" + (second ? *second : "closed");
    });
    EXPECT_TRUE(tx.send("hello"));
    EXPECT_FALSE(tx.send("again"));
    EXPECT_EQ(task.wait_for(patience).value(), "hello/closed");
  }
  {
    auto [tx, rx] = rt::oneshot<int>();
    auto task = runtime.spawn([rx = std::move(rx)]() mutable -> awaitable<bool> {
      auto r = co_await rx.recv();
      co_return !r && r.error() == rt::RecvError::closed;
    });
    // Gives the task time to reach its receive, so that dropping the sender has to wake a waiting
    // receiver.
    std::this_thread::sleep_for(10ms);
    { auto gone = std::move(tx); }
    EXPECT_TRUE(task.wait_for(patience).value());
  }
  {
    // Plain-thread receive, with and without a value in time; a send to a dropped receiver fails.
    auto [tx, rx] = rt::oneshot<int>();
    // A receive that times out leaves the receiver usable; the same rx gets the 3 below.
    EXPECT_EQ(rx.recv_blocking(10ms).error(), rt::RecvError::timed_out);
    std::thread sender([tx = std::move(tx)]() mutable { tx.send(3); });
    EXPECT_EQ(rx.recv_blocking(patience).value(), 3);
    sender.join();
    auto [tx2, rx2] = rt::oneshot<int>();
    { auto gone = std::move(rx2); }
    EXPECT_FALSE(tx2.send(1));
  }
}

TEST_F(RuntimeTest, UnboundedChannelKeepsOrderAcrossManySendersAndClosesWhenAllAreGone) {
  auto [tx, rx] = rt::unbounded<std::pair<int, int>>();
  constexpr int senders = 6, per_sender = 500;
  auto reader = runtime.spawn([rx = std::move(rx)]() mutable -> awaitable<std::vector<std::pair<int, int>>> {
    std::vector<std::pair<int, int>> got;
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) {
        // Closed is the only way out of the loop, so the reader finishes only once the last sender
        // handle is gone and the queue is empty.
        if (v.error() == rt::RecvError::closed) break;
        continue;
      }
      got.push_back(*v);
    }
    co_return got;
  });
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    // The init-capture copies the sender, so each thread holds its own handle and releases it when
    // its closure is destroyed.
    threads.emplace_back([s, tx = tx] {
      for (int i = 0; i < per_sender; ++i) tx.send({s, i});
    });
  }
  // Some senders are coroutines on the runtime.
  for (int s = senders; s < senders + 2; ++s) {
    // The returned handle is dropped at once, which detaches the task. Its copy of the sender
    // keeps the channel open until the body has ended.
    runtime.spawn([s, tx = tx]() -> awaitable<void> {
      for (int i = 0; i < per_sender; ++i) {
        tx.send({s, i});
        if (i % 100 == 0) co_await rt::sleep(1ms);
      }
    });
  }
  // The test's own handle counts as a sender too. If it were kept, the channel would never close
  // and the reader would wait until patience ran out.
  tx.reset();
  for (auto& t : threads) t.join();
  auto got = reader.wait_for(patience);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), static_cast<std::size_t>((senders + 2) * per_sender));
  // Holds the number expected next from each sender. Order is checked per sender only, since
  // senders may interleave freely. Together with the total of 8 * 500 = 4000 this shows that no
  // item was lost or repeated.
  std::vector<int> next(senders + 2, 0);
  for (auto [s, i] : *got) {
    ASSERT_EQ(i, next[s]) << "sender " << s << " out of order";
    ++next[s];
  }
}

TEST_F(RuntimeTest, UnboundedChannelFromPlainThreadsAndAfterTheReceiverIsGone) {
  auto [tx, rx] = rt::unbounded<int>();
  EXPECT_EQ(rx.try_recv().error(), rt::RecvError::empty);
  EXPECT_EQ(rx.recv_blocking(5ms).error(), rt::RecvError::timed_out);
  tx.send(1);
  tx.send(2);
  // The copy keeps the channel open when the original is reset on the next line.
  auto tx2 = tx;
  tx.reset();
  EXPECT_EQ(rx.try_recv().value(), 1);
  // The queue drains before the channel reads as closed.
  { auto last = std::move(tx2); }
  EXPECT_EQ(rx.recv_blocking(patience).value(), 2);
  EXPECT_EQ(rx.recv_blocking(patience).error(), rt::RecvError::closed);

  auto [tx3, rx3] = rt::unbounded<int>();
  { auto gone = std::move(rx3); }
  EXPECT_FALSE(tx3.send(5));
}

TEST_F(RuntimeTest, CancelledReceiveTakesNothing) {
  auto [tx, rx] = rt::unbounded<int>();
  auto r = runtime.block_on([&]() -> awaitable<std::string> {
    // Abandons a receive on an empty channel. If that receive stayed registered, it could swallow
    // the 8 sent next, and the second receive would end as "none".
    auto first = co_await rt::timeout(10ms, rx.recv());
    tx.send(8);
    auto second = co_await rt::timeout(patience, rx.recv());
    // Two results are nested here: the outer one says whether the timeout was met, the inner one
    // whether the channel gave a value. Hence the double dereference.
    co_return std::string(first ? "got" : "timeout") + "," +
        (second && *second ? std::to_string(**second) : "none");
  }());
  EXPECT_EQ(r.value(), "timeout,8");
}

TEST_F(RuntimeTest, BlockingPoolGrowsSoLongJobsNeverStarveOthers) {
  // Each job waits until all eight run at once: that only ends if the pool grew to eight.
  constexpr int jobs = 8;
  std::latch all_running(jobs);
  std::vector<rt::Task<int>> tasks;
  for (int i = 0; i < jobs; ++i) {
    tasks.push_back(runtime.spawn_blocking([&all_running, i] {
      all_running.arrive_and_wait();
      return i;
    }));
  }
  // Awaiting from a coroutine and waiting from a plain thread both work.
  auto sum = runtime.block_on([&]() -> awaitable<int> {
    int s = 0;
    // The first half is joined from a coroutine and gives 0 + 1 + 2 + 3 = 6; the second half is
    // waited for from this thread and gives 22, making 28. A lost job would add -100 instead.
    for (int i = 0; i < jobs / 2; ++i) s += (co_await tasks[i].join()).value_or(-100);
    co_return s;
  }());
  int rest = 0;
  for (int i = jobs / 2; i < jobs; ++i) rest += tasks[i].wait_for(patience).value_or(-100);
  EXPECT_EQ(sum.value() + rest, 28);
  EXPECT_GE(runtime.blocking_threads(), 0u);

  auto bad = runtime.spawn_blocking([]() -> int { throw std::runtime_error("secret service gone"); });
  EXPECT_EQ(bad.wait_for(patience).error().text, "task failed: secret service gone");
  std::atomic<bool> ran{false};
  auto v = runtime.spawn_blocking([&] { ran = true; });
  EXPECT_TRUE(v.wait_for(patience).has_value());
  EXPECT_TRUE(ran);
}

TEST_F(RuntimeTest, BlockingPoolThreadsEndWhenIdle) {
  auto t = runtime.spawn_blocking([] { return 1; });
  EXPECT_EQ(t.wait_for(patience).value(), 1);
  // The fixture lets idle pool threads go after 200 ms, so the count is polled and not checked at
  // one fixed moment.
  auto until = rt::Clock::now() + patience;
  while (runtime.blocking_threads() > 0 && rt::Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runtime.blocking_threads(), 0u);
  // And it starts again on demand.
  EXPECT_EQ(runtime.spawn_blocking([] { return 2; }).wait_for(patience).value(), 2);
}

TEST_F(RuntimeTest, CancelSignalsTheStopTokenOfARunningBlockingJob) {
  std::atomic<bool> started{false};
  auto job = runtime.spawn_blocking([&](std::stop_token stop) {
    started = true;
    auto until = rt::Clock::now() + patience;
    while (!stop.stop_requested() && rt::Clock::now() < until) std::this_thread::sleep_for(1ms);
    // A blocking job cannot be interrupted; cancel only raises the stop request and the job
    // decides when to return. Its return value is still delivered, so the waiter sees "abandoned"
    // and not a cancelled error.
    return stop.stop_requested() ? std::string("abandoned") : std::string("ran out");
  });
  while (!started) std::this_thread::sleep_for(1ms);
  job.cancel();
  EXPECT_EQ(job.wait_for(patience).value(), "abandoned");
}

TEST_F(RuntimeTest, ADroppedCancelOnDropHandleAbandonsItsJob) {
  // A coroutine awaits a blocking transfer and is cancelled meanwhile: the transfer sees the
  // stop request because the coroutine's handle went away with it.
  std::atomic<bool> job_started{false}, job_stopped{false};
  auto waiter = runtime.spawn([&]() -> awaitable<int> {
    // The handle lives in this coroutine's frame. Cancelling the coroutine ends the join below and
    // destroys the handle, and that is what passes the stop request on to the job.
    auto job = runtime
                   .spawn_blocking([&](std::stop_token stop) {
                     job_started = true;
                     auto until = rt::Clock::now() + patience;
                     while (!stop.stop_requested() && rt::Clock::now() < until) std::this_thread::sleep_for(1ms);
                     job_stopped = stop.stop_requested();
                     return 0;
                   })
                   .cancel_on_drop();
    auto r = co_await job.join();
    co_return r.value_or(-1);
  });
  while (!job_started) std::this_thread::sleep_for(1ms);
  waiter.cancel();
  EXPECT_TRUE(waiter.wait_for(patience).error().cancelled());
  // The waiter may end before the job notices the stop request, so the flag is polled. The wait
  // also keeps the captured locals alive while the job still uses them.
  auto until = rt::Clock::now() + patience;
  while (!job_stopped && rt::Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(job_stopped);

  // A plain handle, by contrast, detaches: the task runs to its end.
  std::atomic<bool> finished{false};
  {
    auto detached = runtime.spawn([&]() -> awaitable<void> {
      co_await rt::sleep(10ms);
      finished = true;
    });
  }
  until = rt::Clock::now() + patience;
  while (!finished && rt::Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(finished);
}

TEST(RuntimeTeardown, PendingTasksEndAsFailedAndTheirHandlesOutliveTheRuntime) {
  std::atomic<bool> cleaned{false};
  // Declared outside the inner block, as are the channel and the local runtime, so that they are
  // still there after the doomed runtime has been destroyed.
  rt::Task<int> sleeper, receiver;
  auto [tx, rx] = rt::unbounded<int>();
  rt::LocalRuntime local;
  std::optional<rt::TaskResult<int>> seen_by_local;
  std::thread other;
  {
    rt::Runtime doomed(rt::Runtime::Options{.threads = 2});
    sleeper = doomed.spawn([&]() -> awaitable<int> {
      Cleanup c{&cleaned};
      co_await rt::sleep(60s);
      co_return 1;
    });
    receiver = doomed.spawn([rx = std::move(rx)]() mutable -> awaitable<int> {
      co_return (co_await rx.recv()).value_or(-1);
    });
    // A coroutine on another runtime joins a task of the doomed one.
    other = std::thread([&] {
      // The join is driven by the local runtime while the task belongs to the doomed one, so the
      // end of the task has to wake a waiter on a different loop.
      seen_by_local = local.block_on([&]() -> awaitable<int> {
        auto r = co_await receiver.join();
        // A failed join is turned into the value 2, so block_on itself succeeds and the 2 proves
        // that the waiter was told of the failure.
        co_return r ? 1 : 2;
      });
    });
    // Lets the tasks reach their awaits and the other thread its join before the closing brace
    // destroys the runtime under them.
    std::this_thread::sleep_for(30ms);
  }
  other.join();
  auto r = sleeper.wait_for(patience);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "task failed: the runtime stopped");
  EXPECT_TRUE(cleaned);
  EXPECT_FALSE(tx.send(5));  // the receiving end went with its task
  ASSERT_TRUE(seen_by_local && seen_by_local->has_value());
  EXPECT_EQ(**seen_by_local, 2);
}

TEST(LocalRuntime, BlockOnDrivesTheLoopOnTheCallingThread) {
  rt::LocalRuntime local;
  auto caller = std::this_thread::get_id();
  auto r = local.block_on([caller]() -> awaitable<bool> {
    co_await rt::sleep(5ms);
    auto got = co_await rt::timeout(patience, add_later(3, 4));
    // The thread is compared after two suspensions, so it shows that the loop resumes the
    // coroutine on the thread that called block_on.
    co_return std::this_thread::get_id() == caller && got.value_or(0) == 7;
  }());
  EXPECT_TRUE(r.value());

  // A task spawned there progresses during a later block_on; a blocking job and a channel from
  // another thread wake it.
  auto [tx, rx] = rt::unbounded<int>();
  auto background = local.spawn([rx = std::move(rx)]() mutable -> awaitable<int> {
    int sum = 0;
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) co_return sum;
      sum += *v;
    }
  });
  // The sender moves into the thread's closure and goes away when the thread ends. That closes the
  // channel and lets the background task return 1 + 2 + ... + 10 = 55.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= 10; ++i) tx.send(i);
  });
  // Nothing else runs this loop, so the background task advances only while this call is active.
  // The blocking job finishes on another thread and has to wake the loop to deliver its 99.
  auto blocking = local.block_on([&]() -> awaitable<int> {
    auto done = co_await rt::run_blocking([] { return 99; });
    auto sum = co_await background.join();
    co_return done.value_or(0) + sum.value_or(0);
  }());
  producer.join();
  EXPECT_EQ(blocking.value(), 99 + 55);
}

TEST(ProcessRuntime, IsSharedAndUsableFromPlainThreads) {
  auto& a = rt::runtime();
  auto& b = rt::runtime();
  EXPECT_EQ(&a, &b);
  EXPECT_GE(a.thread_count(), 2u);
  EXPECT_LE(a.thread_count(), 4u);
  EXPECT_EQ(rt::block_on(add_later(5, 6)).value(), 11);
  // The temporary handle lives until the end of the full expression, so the task is not detached
  // before its result has been read.
  EXPECT_EQ(rt::spawn(add_later(1, 2)).wait_for(patience).value(), 3);
  EXPECT_EQ(rt::spawn_blocking([] { return 4; }).wait_for(patience).value(), 4);
}
