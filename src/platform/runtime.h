#pragma once
// The async runtime every module uses: a multi-threaded runtime (the process-wide one and private
// ones for tests), tasks that can be awaited, waited on from plain threads or cancelled, timers,
// "first of two", one-shot and unbounded channels, a growable pool for blocking work, and a
// single-threaded runtime driven from one thread.
//
// Rules for coroutines run here:
// - Start coroutines with `spawn`/`block_on` (of `Runtime` or `LocalRuntime`). Each spawned task
//   runs on its own strand, so a task's body never runs on two threads at once; the waiting
//   primitives below rely on that. Do not `asio::co_spawn` straight onto `Runtime::context()`.
// - Cancellation arrives as asio's `operation_aborted` thrown from the next `co_await` of the
//   cancelled task. Let it propagate (RAII cleanup runs); the task's edge turns it into a
//   "cancelled" result. Other exceptions that leave a body become a "failed" result with the
//   exception's text. No exception leaves the public functions of this header that are called
//   from plain code; the awaitables may throw into the coroutine that awaits them, as asio's do.
// - `wait`, `wait_for`, `block_on` and the `*_blocking` receives block the calling thread. Call
//   them from plain threads (including blocking-pool threads), never from a runtime thread:
//   that can deadlock the runtime. Debug builds assert this.
// - g++ 12 can destroy a temporary twice when it is written inside a `co_await` expression: a
//   lambda that captures anything non-trivial (a string, a shared_ptr) must be a named local
//   first, e.g. `auto job = [s] {...}; co_await rt::run_blocking(std::move(job));`.

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/cancellation_condition.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vellamor::rt {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// ----- Results -----------------------------------------------------------------------------

// Why a task gave no value.
struct TaskError {
  enum class Kind {
    cancelled,  // cancel() reached the task (or it never started)
    failed,     // its body threw, or the runtime stopped before it ended
    timed_out,  // wait_for gave up; the task goes on and can be waited on again
  };
  Kind kind;
  std::string text;  // "task cancelled", "task failed: <what>", "timed out waiting for the task"

  bool cancelled() const { return kind == Kind::cancelled; }
  bool timed_out() const { return kind == Kind::timed_out; }
};

template <class T>
using TaskResult = std::expected<T, TaskError>;

// The awaited operation did not finish in time (see `timeout`).
struct TimedOut {};

// Why a receive gave no value.
enum class RecvError {
  closed,     // every sender is gone and nothing is left
  empty,      // try_recv only: nothing queued right now
  timed_out,  // *_blocking with a limit only
};

template <class T>
using Recv = std::expected<T, RecvError>;

namespace detail {

template <class T>
using value_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// True on the threads of a multi-threaded runtime and inside LocalRuntime::block_on.
bool on_runtime_thread();
void assert_may_block();

// Coroutines and plain threads waiting for a state that lives behind the owner's mutex. Async
// waiters park on a timer that a wake cancels; the list holds them weakly so a waiter that went
// away (cancelled, or its runtime stopped) leaves nothing behind.
struct Waiters {
  std::vector<std::weak_ptr<asio::steady_timer>> timers;
  std::condition_variable cv;

  // Caller holds the owner's mutex. Waiters whose executor belongs to `skip` are left alone
  // (that context is being torn down).
  void wake_all(const asio::execution_context* skip = nullptr);
};

// Suspends the calling coroutine until `attempt()`, called under `m`, returns true. Throws
// operation_aborted when the coroutine is cancelled meanwhile.
asio::awaitable<void> wait_until(std::mutex& m, Waiters& w, std::move_only_function<bool()> attempt);

// Blocks the calling thread until `attempt()` returns true (then true) or the limit passes
// (then false). No limit: waits for ever.
bool wait_blocking(std::mutex& m, Waiters& w, std::optional<Duration> limit,
                   std::move_only_function<bool()> attempt);

// The part of a task's state that does not depend on its value type.
struct TaskCore {
  std::mutex m;
  Waiters waiters;
  bool done = false;   // the result is stored
  bool taken = false;  // the result was handed out
  std::atomic<bool> cancel_requested{false};
  std::stop_source stop;  // seen by blocking jobs that take a std::stop_token
  // The coroutine's strand until it ends (released then, so a handle may outlive its runtime);
  // empty for blocking jobs.
  asio::any_io_executor ex;
  const asio::execution_context* home = nullptr;
  asio::cancellation_signal signal;

  void cancel(std::shared_ptr<TaskCore> self);
  TaskError error_from(std::exception_ptr e) const;
  // Caller holds m and has stored the result.
  void mark_done_locked(bool abandoned);
};

template <class T>
struct TaskState : TaskCore {
  std::optional<TaskResult<T>> result;

  // `abandoned`: the frame is being torn down with its runtime.
  void finish(TaskResult<T> r, bool abandoned = false) {
    std::lock_guard g(m);
    if (done) return;
    result.emplace(std::move(r));
    mark_done_locked(abandoned);
  }

  // Caller holds m and has seen done.
  TaskResult<T> take_locked() {
    if (taken) return std::unexpected(TaskError{TaskError::Kind::failed, "task result already taken"});
    taken = true;
    return std::move(*result);
  }
};

template <class T>
struct AbandonGuard {
  TaskState<T>* st;
  ~AbandonGuard() {
    // Reached with no result only when the frame is destroyed with its stopped runtime.
    st->finish(std::unexpected(TaskError{TaskError::Kind::failed, "task failed: the runtime stopped"}), true);
  }
};

template <class T>
asio::awaitable<void> run_task(asio::awaitable<T> body, std::shared_ptr<TaskState<T>> st) {
  AbandonGuard<T> guard{st.get()};
  std::optional<TaskResult<T>> r;
  if (st->cancel_requested.load()) {
    r.emplace(std::unexpected(TaskError{TaskError::Kind::cancelled, "task cancelled"}));
  } else {
    std::exception_ptr e;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        r.emplace();
      } else {
        r.emplace(co_await std::move(body));
      }
    } catch (...) {
      e = std::current_exception();
    }
    if (e) r.emplace(std::unexpected(st->error_from(e)));
  }
  st->finish(std::move(*r));
}

template <class F>
using awaited_t = typename std::invoke_result_t<F&>::value_type;

template <class F>
asio::awaitable<awaited_t<F>> call(F f) {
  if constexpr (std::is_void_v<awaited_t<F>>) {
    co_await f();
  } else {
    co_return co_await f();
  }
}

template <class T>
asio::awaitable<TaskResult<T>> join_state(std::shared_ptr<TaskState<T>> st) {
  std::optional<TaskResult<T>> out;
  co_await wait_until(st->m, st->waiters, [&] {
    if (!st->done) return false;
    out.emplace(st->take_locked());
    return true;
  });
  co_return std::move(*out);
}

// The growable pool behind spawn_blocking. Jobs never wait for a free thread: when every thread
// is busy a new one starts (up to `max_threads`); a thread idle for `idle_exit` ends.
class BlockingPool {
 public:
  BlockingPool(std::chrono::milliseconds idle_exit, std::size_t max_threads);
  ~BlockingPool();  // waits for running jobs to end; queued jobs still run first
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False when no thread could run the job (the job is dropped).
  bool submit(std::move_only_function<void()> job);
  std::size_t threads() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
};

template <class F>
struct blocking_result {
  using type = std::invoke_result_t<F&>;
};
template <class F>
  requires std::is_invocable_v<F&, std::stop_token>
struct blocking_result<F> {
  using type = std::invoke_result_t<F&, std::stop_token>;
};
template <class F>
using blocking_t = typename blocking_result<F>::type;

template <class F>
std::shared_ptr<TaskState<blocking_t<F>>> submit_blocking(BlockingPool& pool, F f) {
  using R = blocking_t<F>;
  auto st = std::make_shared<TaskState<R>>();
  bool ok = pool.submit([st, f = std::move(f)]() mutable {
    if (st->cancel_requested.load()) {
      st->finish(std::unexpected(TaskError{TaskError::Kind::cancelled, "task cancelled"}));
      return;
    }
    auto run = [&]() -> R {
      if constexpr (std::is_invocable_v<F&, std::stop_token>) {
        return f(st->stop.get_token());
      } else {
        return f();
      }
    };
    std::exception_ptr e;
    std::optional<TaskResult<R>> r;
    try {
      if constexpr (std::is_void_v<R>) {
        run();
        r.emplace();
      } else {
        r.emplace(run());
      }
    } catch (...) {
      e = std::current_exception();
    }
    if (e) r.emplace(std::unexpected(st->error_from(e)));
    st->finish(std::move(*r));
  });
  if (!ok) st->finish(std::unexpected(TaskError{TaskError::Kind::failed, "task failed: no blocking thread could start"}));
  return st;
}

}  // namespace detail

// Debug builds: stops a blocking wait on a runtime thread (it can deadlock the runtime). Every
// waiting call of another module that may be reached from a runtime thread calls it first.
using detail::assert_may_block;
// Whether the caller is a runtime thread (which must hand main-loop work over without waiting).
using detail::on_runtime_thread;

// ----- Tasks -------------------------------------------------------------------------------

// Handle of a spawned task. Dropping it detaches the task (it runs on) unless cancel_on_drop
// was set; `cancel` stops it at its next await point. The result can be taken once, by `join` or
// `wait`/`wait_for`.
template <class T>
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  Task(Task&& o) noexcept : st_(std::move(o.st_)), cancel_on_drop_(std::exchange(o.cancel_on_drop_, false)) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
      cancel_on_drop_ = std::exchange(o.cancel_on_drop_, false);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { drop(); }

  bool valid() const { return st_ != nullptr; }

  // From now on, dropping this handle cancels the task: a pending request whose awaiting
  // coroutine goes away (cancelled, or it returned early) is abandoned with it.
  Task&& cancel_on_drop() && {
    cancel_on_drop_ = true;
    return std::move(*this);
  }
  Task& cancel_on_drop() & {
    cancel_on_drop_ = true;
    return *this;
  }

  // Awaits the result from a coroutine. Cancelling the awaiting coroutine only stops the wait:
  // the task runs on and its result stays for a later join.
  asio::awaitable<TaskResult<T>> join() {
    if (!st_) return no_task();
    return detail::join_state(st_);
  }

  // Plain threads only: waits for the result.
  TaskResult<T> wait() { return wait_impl(std::nullopt); }
  // Plain threads only: waits at most `limit`; on time-out the task runs on (kind timed_out).
  TaskResult<T> wait_for(Duration limit) { return wait_impl(limit); }

  // Asks the task to stop; a spawned coroutine stops at its next await point, a blocking job
  // that has not started yet never runs, and one that runs sees a stop request on its
  // std::stop_token if it takes one (it is not interrupted otherwise). Safe from any thread.
  void cancel() {
    if (st_) st_->cancel(st_);
  }

  bool finished() const {
    if (!st_) return true;
    std::lock_guard g(st_->m);
    return st_->done;
  }

 private:
  static asio::awaitable<TaskResult<T>> no_task() {
    co_return std::unexpected(TaskError{TaskError::Kind::failed, "task failed: no task"});
  }

  TaskResult<T> wait_impl(std::optional<Duration> limit) {
    if (!st_) return std::unexpected(TaskError{TaskError::Kind::failed, "task failed: no task"});
    detail::assert_may_block();
    std::optional<TaskResult<T>> out;
    bool got = detail::wait_blocking(st_->m, st_->waiters, limit, [&] {
      if (!st_->done) return false;
      out.emplace(st_->take_locked());
      return true;
    });
    if (!got) return std::unexpected(TaskError{TaskError::Kind::timed_out, "timed out waiting for the task"});
    return std::move(*out);
  }

  void drop() {
    if (cancel_on_drop_ && st_ && !finished()) cancel();
    cancel_on_drop_ = false;
    st_.reset();
  }

  std::shared_ptr<detail::TaskState<T>> st_;
  bool cancel_on_drop_ = false;
};

// ----- Multi-threaded runtime --------------------------------------------------------------

class Runtime {
 public:
  struct Options {
    unsigned threads = 0;  // 0: max(2, hardware threads), at most 4
    std::chrono::milliseconds blocking_idle_exit{10000};
    std::size_t blocking_max_threads = 256;
  };

  Runtime();
  explicit Runtime(Options options);
  // Ends the blocking pool (waiting for jobs that run), then stops the threads. Tasks still
  // pending then end as failed ("the runtime stopped"). Never destroy it from its own threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts a coroutine on its own strand. Accepts an awaitable or a callable that returns one
  // (the callable is kept alive while the coroutine runs, so lambda captures are safe).
  template <class T>
  Task<T> spawn(asio::awaitable<T> body) {
    auto strand = asio::make_strand(io_);
    auto st = std::make_shared<detail::TaskState<T>>();
    st->ex = strand;
    st->home = &io_;
    asio::co_spawn(strand, detail::run_task<T>(std::move(body), st),
                   asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr) {}));
    return Task<T>(std::move(st));
  }
  template <class F>
    requires std::is_invocable_v<F&>
  Task<detail::awaited_t<F>> spawn(F f) {
    return spawn(detail::call(std::move(f)));
  }

  // Runs `f` on the blocking pool; the task's result is f's value. `f` may take a
  // std::stop_token, which Task::cancel requests to stop.
  template <class F>
  Task<detail::blocking_t<F>> spawn_blocking(F f) {
    return Task<detail::blocking_t<F>>(detail::submit_blocking(*blocking_, std::move(f)));
  }

  // Plain threads only: spawns and waits for the result.
  template <class T>
  TaskResult<T> block_on(asio::awaitable<T> body) {
    detail::assert_may_block();
    return spawn(std::move(body)).wait();
  }
  template <class F>
    requires std::is_invocable_v<F&>
  TaskResult<detail::awaited_t<F>> block_on(F f) {
    return block_on(detail::call(std::move(f)));
  }

  // For asio objects (sockets, acceptors) that need an execution context. Inside a spawned
  // coroutine, construct them with `co_await asio::this_coro::executor` (the task's strand).
  asio::io_context& context() { return io_; }
  unsigned thread_count() const { return static_cast<unsigned>(threads_.size()); }
  std::size_t blocking_threads() const { return blocking_->threads(); }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::unique_ptr<detail::BlockingPool> blocking_;
  std::vector<std::thread> threads_;
};

// The process-wide runtime, started on first use and never stopped.
Runtime& runtime();

template <class T>
Task<T> spawn(asio::awaitable<T> body) {
  return runtime().spawn(std::move(body));
}
template <class F>
  requires std::is_invocable_v<F&>
Task<detail::awaited_t<F>> spawn(F f) {
  return runtime().spawn(std::move(f));
}
template <class F>
Task<detail::blocking_t<F>> spawn_blocking(F f) {
  return runtime().spawn_blocking(std::move(f));
}
// Awaitable form: runs `f` on the process-wide blocking pool and awaits its result.
template <class F>
asio::awaitable<TaskResult<detail::blocking_t<F>>> run_blocking(F f) {
  co_return co_await runtime().spawn_blocking(std::move(f)).join();
}
template <class T>
TaskResult<T> block_on(asio::awaitable<T> body) {
  return runtime().block_on(std::move(body));
}
template <class F>
  requires std::is_invocable_v<F&>
TaskResult<detail::awaited_t<F>> block_on(F f) {
  return runtime().block_on(std::move(f));
}

// ----- Single-threaded runtime -------------------------------------------------------------

// An io_context driven by whoever calls block_on, for a thread that owns its own loop. Tasks
// spawned here make progress only while some block_on runs on the owning thread.
class LocalRuntime {
 public:
  LocalRuntime();
  ~LocalRuntime();
  LocalRuntime(const LocalRuntime&) = delete;
  LocalRuntime& operator=(const LocalRuntime&) = delete;

  template <class T>
  Task<T> spawn(asio::awaitable<T> body) {
    auto st = std::make_shared<detail::TaskState<T>>();
    st->ex = io_.get_executor();
    st->home = &io_;
    asio::co_spawn(io_, detail::run_task<T>(std::move(body), st),
                   asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr) {}));
    return Task<T>(std::move(st));
  }
  template <class F>
    requires std::is_invocable_v<F&>
  Task<detail::awaited_t<F>> spawn(F f) {
    return spawn(detail::call(std::move(f)));
  }

  // Runs the loop on the calling thread until `body` completes.
  template <class T>
  TaskResult<T> block_on(asio::awaitable<T> body) {
    detail::assert_may_block();
    auto st = spawn(std::move(body));
    drive([&] { return st.finished(); });
    return st.wait();
  }
  template <class F>
    requires std::is_invocable_v<F&>
  TaskResult<detail::awaited_t<F>> block_on(F f) {
    return block_on(detail::call(std::move(f)));
  }

  asio::io_context& context() { return io_; }

 private:
  void drive(const std::function<bool()>& finished);
  asio::io_context io_;
};

// ----- Timers ------------------------------------------------------------------------------

// Suspends the calling coroutine for `d`.
asio::awaitable<void> sleep(Duration d);

// A periodic timer: the first tick completes at once, later ones every `period` after it. Ticks
// missed by more than a whole period (nobody waited) are skipped, not delivered in a burst. A
// tick whose wait is cancelled is not used up: the next call waits for the same instant.
// The Interval must outlive the tick being awaited.
class Interval {
 public:
  explicit Interval(Duration period) : period_(period) {}
  asio::awaitable<void> tick();

 private:
  Duration period_;
  std::optional<Clock::time_point> next_;
};

// ----- First of two ------------------------------------------------------------------------

namespace detail {

template <class T>
struct Caught {
  std::variant<std::monostate, value_t<T>, std::exception_ptr> v;
  bool cancelled = false;
};

template <class T>
asio::awaitable<Caught<T>> catch_all(asio::awaitable<T> a) {
  Caught<T> c;
  std::exception_ptr e;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(a);
      c.v.template emplace<1>();
    } else {
      c.v.template emplace<1>(co_await std::move(a));
    }
  } catch (...) {
    e = std::current_exception();
  }
  if (e) {
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    c.cancelled = cs.cancelled() != asio::cancellation_type::none;
    c.v.template emplace<2>(e);
  }
  co_return c;
}

}  // namespace detail

// Runs `a` and `b` together and gives the first to finish (index 0 for `a`, 1 for `b`; a void
// awaitable gives std::monostate); the other is cancelled, and first_of returns only after it
// has ended. When both have finished by then (for example both were ready at once), `a` wins:
// the first argument is the answer and is always looked at first. A value that `b` produced in
// that case is dropped, so pass as `b` an event whose loss is harmless (a timer tick), and as
// `a` one whose cancelled wait loses nothing (Task::join, a channel receive). An exception from
// the winner is rethrown.
template <class A, class B>
asio::awaitable<std::variant<detail::value_t<A>, detail::value_t<B>>> first_of(asio::awaitable<A> a,
                                                                              asio::awaitable<B> b) {
  using Out = std::variant<detail::value_t<A>, detail::value_t<B>>;
  auto ex = co_await asio::this_coro::executor;
  auto [order, ea, ra, eb, rb] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::catch_all(std::move(a)), asio::experimental::deferred),
          asio::co_spawn(ex, detail::catch_all(std::move(b)), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)ea;
  (void)eb;
  if (ra.v.index() == 1) co_return Out(std::in_place_index<0>, std::move(std::get<1>(ra.v)));
  if (ra.v.index() == 2 && !ra.cancelled) std::rethrow_exception(std::get<2>(ra.v));
  if (rb.v.index() == 1) co_return Out(std::in_place_index<1>, std::move(std::get<1>(rb.v)));
  if (rb.v.index() == 2 && !rb.cancelled) std::rethrow_exception(std::get<2>(rb.v));
  // Neither finished on its own: the awaiting coroutine itself was cancelled.
  throw asio::system_error(asio::error::operation_aborted, "first_of");
}

// The value of `a`, or TimedOut when `d` passes first (a value ready at the deadline wins).
template <class T>
asio::awaitable<std::expected<T, TimedOut>> timeout(Duration d, asio::awaitable<T> a) {
  auto r = co_await first_of(std::move(a), sleep(d));
  if (r.index() == 1) co_return std::unexpected(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimedOut>{};
  } else {
    co_return std::move(std::get<0>(r));
  }
}

// ----- One-shot channel --------------------------------------------------------------------

namespace detail {
template <class T>
struct OneshotState {
  std::mutex m;
  Waiters waiters;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;

  // Caller holds m.
  bool attempt(std::optional<Recv<T>>& out) {
    if (value) {
      out.emplace(std::move(*value));
      value.reset();
      sender_alive = false;
      return true;
    }
    if (!sender_alive) {
      out.emplace(std::unexpected(RecvError::closed));
      return true;
    }
    return false;
  }
};

template <class T>
asio::awaitable<Recv<T>> oneshot_recv(std::shared_ptr<OneshotState<T>> st) {
  std::optional<Recv<T>> out;
  co_await wait_until(st->m, st->waiters, [&] { return st->attempt(out); });
  co_return std::move(*out);
}
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // Sends the one value; false when the receiver is gone or a value was sent already.
  bool send(T v) {
    if (!st_) return false;
    auto st = std::move(st_);
    std::lock_guard g(st->m);
    if (!st->receiver_alive || !st->sender_alive) return false;
    st->value.emplace(std::move(v));
    st->waiters.wake_all();
    st->waiters.cv.notify_all();
    return true;
  }

 private:
  void close() {
    if (!st_) return;
    auto st = std::move(st_);
    std::lock_guard g(st->m);
    if (!st->sender_alive) return;
    st->sender_alive = false;
    st->waiters.wake_all();
    st->waiters.cv.notify_all();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotReceiver() { close(); }

  // The value, or closed when the sender was dropped without sending (or it was received).
  asio::awaitable<Recv<T>> recv() {
    if (!st_) return closed();
    return detail::oneshot_recv(st_);
  }
  // Plain threads only. With a limit, gives timed_out when it passes.
  Recv<T> recv_blocking(std::optional<Duration> limit = std::nullopt) {
    if (!st_) return std::unexpected(RecvError::closed);
    detail::assert_may_block();
    std::optional<Recv<T>> out;
    if (!detail::wait_blocking(st_->m, st_->waiters, limit, [&] { return st_->attempt(out); }))
      return std::unexpected(RecvError::timed_out);
    return std::move(*out);
  }

 private:
  static asio::awaitable<Recv<T>> closed() { co_return std::unexpected(RecvError::closed); }
  void close() {
    if (!st_) return;
    std::optional<T> dropped;
    {
      std::lock_guard g(st_->m);
      st_->receiver_alive = false;
      dropped = std::move(st_->value);
      st_->value.reset();
    }
    st_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

// ----- Unbounded multi-producer channel ----------------------------------------------------

namespace detail {
template <class T>
struct ChannelState {
  std::mutex m;
  Waiters waiters;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;

  // Caller holds m.
  bool attempt(std::optional<Recv<T>>& out) {
    if (!queue.empty()) {
      out.emplace(std::move(queue.front()));
      queue.pop_front();
      return true;
    }
    if (senders == 0) {
      out.emplace(std::unexpected(RecvError::closed));
      return true;
    }
    return false;
  }
};

template <class T>
asio::awaitable<Recv<T>> channel_recv(std::shared_ptr<ChannelState<T>> st) {
  std::optional<Recv<T>> out;
  co_await wait_until(st->m, st->waiters, [&] { return st->attempt(out); });
  co_return std::move(*out);
}
}  // namespace detail

// A sending end. Copies are further senders; the channel closes when the last one is dropped.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard g(st_->m);
      ++st_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `v`; never blocks. False when the receiver is gone (the value is dropped).
  bool send(T v) const {
    if (!st_) return false;
    std::lock_guard g(st_->m);
    if (!st_->receiver_alive) return false;
    st_->queue.push_back(std::move(v));
    st_->waiters.wake_all();
    st_->waiters.cv.notify_all();
    return true;
  }
  // Drops this sending end now.
  void reset() {
    if (!st_) return;
    auto st = std::move(st_);
    std::lock_guard g(st->m);
    if (--st->senders == 0) {
      st->waiters.wake_all();
      st->waiters.cv.notify_all();
    }
  }
  bool valid() const { return st_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next value in sending order, or closed once every sender is gone and the queue is empty.
  // A cancelled receive takes nothing.
  asio::awaitable<Recv<T>> recv() {
    if (!st_) return closed();
    return detail::channel_recv(st_);
  }
  Recv<T> try_recv() {
    if (!st_) return std::unexpected(RecvError::closed);
    std::optional<Recv<T>> out;
    std::lock_guard g(st_->m);
    if (st_->attempt(out)) return std::move(*out);
    return std::unexpected(RecvError::empty);
  }
  // Plain threads only. With a limit, gives timed_out when it passes.
  Recv<T> recv_blocking(std::optional<Duration> limit = std::nullopt) {
    if (!st_) return std::unexpected(RecvError::closed);
    detail::assert_may_block();
    std::optional<Recv<T>> out;
    if (!detail::wait_blocking(st_->m, st_->waiters, limit, [&] { return st_->attempt(out); }))
      return std::unexpected(RecvError::timed_out);
    return std::move(*out);
  }

 private:
  static asio::awaitable<Recv<T>> closed() { co_return std::unexpected(RecvError::closed); }
  void close() {
    if (!st_) return;
    std::deque<T> dropped;
    {
      std::lock_guard g(st_->m);
      st_->receiver_alive = false;
      dropped.swap(st_->queue);
    }
    st_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto st = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace vellamor::rt
