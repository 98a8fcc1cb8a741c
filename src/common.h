#pragma once
// Small helpers every module uses: error propagation, the lock with a broken mark,
// detached worker threads and the wall clock in Unix seconds.

#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace vellamor {

// Errors inside a component are texts: "failing step: cause".
template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// TRY(expr): evaluates to the value of a successful std::expected, or returns its error from the
// enclosing function (whose error type must accept it). A statement expression: a GNU extension
// (g++ and clang), which is why the build compiles as gnu++23 (CMAKE_CXX_EXTENSIONS ON).
#define TRY(...)                                                                  \
  ({                                                                              \
    auto&& vellamor_try_r_ = (__VA_ARGS__);                                       \
    if (!vellamor_try_r_) return std::unexpected(std::move(vellamor_try_r_).error()); \
    std::move(vellamor_try_r_).value();                                           \
  })

// A value behind a mutex that remembers when a holder failed while holding it. A guard that
// is destroyed during stack unwinding marks the value broken for the rest of the process;
// each owner decides what its operations do with a broken value.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T initial) : value_(std::move(initial)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Hold {
   public:
    Hold(Hold&&) = default;
    ~Hold() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_start_) owner_->broken_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // True when an earlier holder failed while holding the lock.
    bool broken() const { return owner_->broken_; }
    void mark_broken() { owner_->broken_ = true; }

   private:
    friend class Guarded;
    explicit Hold(Guarded* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_at_start_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_start_;
  };

  Hold lock() { return Hold(this); }
  bool broken() {
    std::lock_guard g(mutex_);
    return broken_;
  }

 private:
  std::mutex mutex_;
  T value_{};
  bool broken_ = false;
};

// Starts a detached thread with a 2 MiB stack; nobody joins it.
Result<void> spawn_detached(std::function<void()> body);

// Starts a thread with the given stack size and waits for it to finish.
Result<void> run_on_thread_and_join(std::size_t stack_bytes, std::function<void()> body);

// Ends the process with `status` once its event loop is over: standard output and error are
// flushed, and nothing else runs. The detached threads (the talk-key routes, the runtime, the
// renewal) go on until the very end and use objects of static storage; the destructors that
// `exit` would run under them must not run.
[[noreturn]] void end_process(int status);

// Called once at start, before other threads: buffers of a megabyte or more (a round's recording
// and the copies made of it) get pages of their own that go back to the system when freed.
void keep_large_buffers_apart();
// Gives the free pages of every thread's heap back to the system; for the end of a round, whose
// buffers were spread over the heaps of the threads that did its steps.
void return_free_memory();

// The wall clock in whole Unix seconds; 0 when the clock reads before 1970.
std::uint64_t unix_now();

// The text without its surrounding Unicode white space.
std::string_view trim_white_space(std::string_view text);
// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);

// A new random (version 4) UUID as 32 lower-case hexadecimal digits, without hyphens.
std::string random_uuid_hex();
// A new random (version 4) UUID in its hyphenated lower-case form, 36 characters.
std::string random_uuid();

// The text of some bytes with every ill-formed UTF-8 sequence replaced by U+FFFD, one replacement
// per maximal ill-formed subpart (the Unicode recommendation browsers follow).
std::string lossy_utf8(std::string_view bytes);

// The value of a hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

}  // namespace vellamor
