#include "platform/runtime.h"

#include "common.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>

namespace vellamor::rt {
namespace detail {
namespace {

thread_local bool runtime_thread = false;

// Marks the current thread as one that drives a runtime while it lives.
class RuntimeThreadMark {
 public:
  RuntimeThreadMark() : previous_(runtime_thread) { runtime_thread = true; }
  ~RuntimeThreadMark() { runtime_thread = previous_; }

 private:
  bool previous_;
};

// A parked coroutine wakes up at the latest after this long and looks again; a wake normally
// comes much sooner from the state's owner.
constexpr auto kParkLimit = std::chrono::hours(1);

}  // namespace

bool on_runtime_thread() { return runtime_thread; }

void assert_may_block() {
  assert(!runtime_thread && "blocking wait on a runtime thread: use co_await instead");
}

void Waiters::wake_all(const asio::execution_context* skip) {
  for (auto& weak : timers) {
    if (auto timer = weak.lock()) {
      if (skip && &asio::query(timer->get_executor(), asio::execution::context) == skip) continue;
      // Timers are not thread-safe: the cancel runs on the waiter's own executor (its strand).
      asio::post(timer->get_executor(), [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    }
  }
  timers.clear();
}

asio::awaitable<void> wait_until(std::mutex& m, Waiters& w, std::move_only_function<bool()> attempt) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto timer = std::make_shared<asio::steady_timer>(ex, kParkLimit);
    {
      std::lock_guard g(m);
      if (attempt()) break;
      w.timers.push_back(timer);
    }
    auto forget = [&] {
      std::lock_guard g(m);
      std::erase_if(w.timers, [&](const std::weak_ptr<asio::steady_timer>& x) {
        auto p = x.lock();
        return !p || p == timer;
      });
    };
    std::error_code ec;
    try {
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } catch (...) {
      forget();
      throw;
    }
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      forget();
      throw asio::system_error(asio::error::operation_aborted, "wait");
    }
    // A wake, or the park limit: look again.
  }
}

bool wait_blocking(std::mutex& m, Waiters& w, std::optional<Duration> limit,
                   std::move_only_function<bool()> attempt) {
  std::unique_lock lock(m);
  if (!limit) {
    w.cv.wait(lock, [&] { return attempt(); });
    return true;
  }
  return w.cv.wait_until(lock, Clock::now() + *limit, [&] { return attempt(); });
}

void TaskCore::cancel(std::shared_ptr<TaskCore> self) {
  cancel_requested.store(true);
  stop.request_stop();
  asio::any_io_executor where;
  {
    std::lock_guard g(m);
    if (done || !ex) return;
    where = ex;
  }
  // The signal belongs to the task's strand; emitting there also orders it with the body.
  asio::post(where, [self = std::move(self)] {
    {
      std::lock_guard g(self->m);
      if (self->done) return;
    }
    self->signal.emit(asio::cancellation_type::terminal);
  });
}

void TaskCore::mark_done_locked(bool abandoned) {
  done = true;
  ex = asio::any_io_executor();
  waiters.wake_all(abandoned ? home : nullptr);
  waiters.cv.notify_all();
}

TaskError TaskCore::error_from(std::exception_ptr e) const {
  if (cancel_requested.load()) return TaskError{TaskError::Kind::cancelled, "task cancelled"};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return TaskError{TaskError::Kind::failed, std::string("task failed: ") + x.what()};
  } catch (...) {
    return TaskError{TaskError::Kind::failed, "task failed: unknown exception"};
  }
}

// ----- Blocking pool -----

struct BlockingPool::Shared {
  std::mutex m;
  std::condition_variable work;     // a job arrived, or the pool stops
  std::condition_variable exited;   // a thread ended
  std::deque<std::move_only_function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
  std::chrono::milliseconds idle_exit;
  std::size_t max_threads;
};

namespace {

void pool_thread(std::shared_ptr<BlockingPool::Shared> s) {
  std::unique_lock lock(s->m);
  for (;;) {
    if (!s->jobs.empty()) {
      auto job = std::move(s->jobs.front());
      s->jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // Jobs catch their own failures; this only keeps the thread alive.
      }
      job = nullptr;  // destroy captures outside the lock
      lock.lock();
      continue;
    }
    if (s->stopping) break;
    ++s->idle;
    bool woke = s->work.wait_for(lock, s->idle_exit, [&] { return !s->jobs.empty() || s->stopping; });
    --s->idle;
    if (!woke) break;  // idle long enough: end
  }
  --s->threads;
  s->exited.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(std::chrono::milliseconds idle_exit, std::size_t max_threads)
    : s_(std::make_shared<Shared>()) {
  s_->idle_exit = idle_exit;
  s_->max_threads = std::max<std::size_t>(1, max_threads);
}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(s_->m);
  s_->stopping = true;
  s_->work.notify_all();
  s_->exited.wait(lock, [&] { return s_->threads == 0; });
}

bool BlockingPool::submit(std::move_only_function<void()> job) {
  std::lock_guard g(s_->m);
  if (s_->stopping) return false;
  s_->jobs.push_back(std::move(job));
  // Every queued job needs a thread of its own, so a long job never holds up a short one.
  if (s_->jobs.size() > s_->idle && s_->threads < s_->max_threads) {
    auto started = spawn_detached([s = s_] { pool_thread(s); });
    if (started) {
      ++s_->threads;
    } else if (s_->threads == 0) {
      s_->jobs.pop_back();
      return false;
    }
  }
  s_->work.notify_one();
  return true;
}

std::size_t BlockingPool::threads() const {
  std::lock_guard g(s_->m);
  return s_->threads;
}

}  // namespace detail

// ----- Runtime -----

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) {
  unsigned n = options.threads;
  if (n == 0) n = std::min(4u, std::max(2u, std::thread::hardware_concurrency()));
  blocking_ = std::make_unique<detail::BlockingPool>(options.blocking_idle_exit, options.blocking_max_threads);
  work_.emplace(io_.get_executor());
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    try {
      threads_.emplace_back([this] {
        detail::RuntimeThreadMark mark;
        for (;;) {
          try {
            io_.run();
            return;
          } catch (...) {
            // Coroutines catch at their edge; a stray handler failure must not end the thread.
          }
        }
      });
    } catch (const std::system_error&) {
      // Out of threads: run with the ones that started (thread_count tells how many).
      break;
    }
  }
}

Runtime::~Runtime() {
  blocking_.reset();
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

Runtime& runtime() {
  // Never destroyed: threads of other modules may use it until the process ends.
  static Runtime* instance = new Runtime();
  return *instance;
}

// ----- LocalRuntime -----

LocalRuntime::LocalRuntime() = default;
LocalRuntime::~LocalRuntime() = default;

void LocalRuntime::drive(const std::function<bool()>& finished) {
  detail::RuntimeThreadMark mark;
  auto work = asio::make_work_guard(io_);
  io_.restart();
  while (!finished()) {
    if (io_.stopped()) io_.restart();
    try {
      io_.run_one();
    } catch (...) {
      // As on the multi-threaded runtime: a stray handler failure does not end the loop.
    }
  }
}

// ----- Timers -----

asio::awaitable<void> sleep(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> Interval::tick() {
  auto now = Clock::now();
  if (!next_) next_ = now;
  if (*next_ > now) {
    asio::steady_timer timer(co_await asio::this_coro::executor, *next_);
    co_await timer.async_wait(asio::use_awaitable);
  }
  auto fired = *next_;
  next_ = fired + period_;
  auto after = Clock::now();
  if (*next_ <= after) next_ = after + period_;
}

}  // namespace vellamor::rt
