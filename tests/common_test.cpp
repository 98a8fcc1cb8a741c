/*
 * Checks the shared helpers: early return through TRY, a lock that remembers a holder ended by an
 * exception, threads with a chosen stack size, and the wall clock in seconds. The two small
 * fallible functions serve the TRY test only, and the tests share no state.
 */
#include "common.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <pthread.h>
#include <stdexcept>
#include <thread>

using namespace vellamor;

namespace {
Result<int> half(int v) {
  if (v % 2) return fail("half: odd value");
  return v / 2;
}
// 6 halves to 3, and the second TRY then returns the error for the odd 3; an argument of 3 already
// fails at the first.
Result<int> quarter(int v) {
  int h = TRY(half(v));
  return TRY(half(h));
}
}  // namespace

TEST(Try, PropagatesTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error(), "half: odd value");
  EXPECT_EQ(quarter(3).error(), "half: odd value");
}

TEST(Guarded, HolderThatThrowsMarksItBroken) {
  Guarded<int> g(1);
  {
    auto h = g.lock();
    *h = 2;
    EXPECT_FALSE(h.broken());
  }
  EXPECT_FALSE(g.broken());
  try {
    auto h = g.lock();
    *h = 3;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(g.broken());
  // The value stays reachable, so owners can choose to go on with it.
  EXPECT_EQ(*g.lock(), 3);
}

// Only an exception that begins while the lock is held breaks the value. This one was under way
// before the destructor took the lock, so the release counts as clean.
TEST(Guarded, ExceptionAlreadyInFlightDoesNotBreakANewHolder) {
  Guarded<int> g(0);
  struct Unwinder {
    Guarded<int>& g;
    ~Unwinder() {
      auto h = g.lock();  // taken and released cleanly during unwinding
      *h = 5;
    }
  };
  try {
    Unwinder u{g};
    throw 1;
  } catch (int) {
  }
  EXPECT_FALSE(g.broken());
  EXPECT_EQ(*g.lock(), 5);
}

TEST(Threads, DetachedThreadGetsTwoMebibyteStack) {
  std::atomic<std::size_t> stack{0};
  std::atomic<bool> done{false};
  ASSERT_TRUE(spawn_detached([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    std::size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    stack = size;
    done = true;
  }));
  // A detached thread cannot be joined, so its flag is polled for up to 500 times 10 ms, 5 s in
  // all.
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(done);
  EXPECT_EQ(stack.load(), 2u << 20);
}

TEST(Threads, JoinedThreadRunsBeforeReturnAndSwallowsExceptions) {
  int ran = 0;
  ASSERT_TRUE(run_on_thread_and_join(8u << 20, [&] { ran = 1; }));
  EXPECT_EQ(ran, 1);
  // True says that the thread was run and joined, not that its body succeeded.
  EXPECT_TRUE(run_on_thread_and_join(1u << 20, [] { throw std::runtime_error("x"); }));
}

TEST(UnixNow, IsCurrentWallClockSeconds) {
  auto before = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  auto now = unix_now();
  EXPECT_GE(static_cast<long long>(now), before);
  EXPECT_LE(static_cast<long long>(now), before + 1);
}
