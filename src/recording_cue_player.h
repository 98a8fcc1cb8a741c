#pragma once
// The recording reminder: a 250 ms 880 Hz beep on ALSA's `default` output five seconds before the
// round's limit. Each recording round has its own reminder thread; dropping the round's
// ReminderHandle cancels it, and a beep in progress falls silent at the next buffer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common.h"
#include "platform/alsa.h"

namespace vellamor {

using ReminderClock = std::chrono::steady_clock;

// The wake channel between a ReminderHandle and its thread: one message at most.
class ReminderWake {
 public:
  void send();
  // Waits until `deadline`; true when a message came (or had come) first.
  bool wait_until(ReminderClock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// Dropping the handle cancels the reminder: `active` turns false, then the thread is woken.
class ReminderHandle {
 public:
  ReminderHandle() = default;
  ReminderHandle(std::shared_ptr<ReminderWake> wake, std::shared_ptr<std::atomic<bool>> active);
  ReminderHandle(ReminderHandle&& other) noexcept = default;
  ReminderHandle& operator=(ReminderHandle&& other) noexcept;
  ReminderHandle(const ReminderHandle&) = delete;
  ReminderHandle& operator=(const ReminderHandle&) = delete;
  ~ReminderHandle() { cancel(); }

  void cancel();
  explicit operator bool() const { return wake_ != nullptr; }

 private:
  std::shared_ptr<ReminderWake> wake_;
  std::shared_ptr<std::atomic<bool>> active_;
};

// Starts the round's reminder thread (detached, 2 MiB stack). If the thread cannot start, the
// round goes on without a reminder and the log says so.
ReminderHandle spawn_reminder(ReminderClock::time_point started_at, std::uint32_t limit_secs);

// The player a reminder thread calls: plays the beep unless cancelled, gives the layer's error text.
using ReminderPlayer =
    std::function<Result<void>(std::atomic<bool>& active, ReminderWake& wake, ReminderClock::time_point deadline)>;

enum class ReminderOutcome { no_reminder, cancelled, late, played, failed };

// The body of the reminder thread: waits for limit - 5 s, then plays through `player` and logs
// "recording reminder unavailable: ..." when it fails.
ReminderOutcome run_reminder(ReminderWake& wake, std::atomic<bool>& active, ReminderClock::time_point started_at,
                             std::uint32_t limit_secs, const ReminderPlayer& player);

// Plays the beep on `device` for at most 500 ms (ALSA's `default` in the program).
Result<void> play_reminder_on(const std::string& device, std::atomic<bool>& active, ReminderWake& wake,
                              ReminderClock::time_point deadline);
Result<void> play_reminder(std::atomic<bool>& active, ReminderWake& wake, ReminderClock::time_point deadline);

// Frame i of the beep at `rate` frames per second.
float reminder_tone(std::uint64_t i, std::uint32_t rate);

// The state the output callback owns for one beep.
struct ReminderVoice {
  const std::atomic<bool>* active = nullptr;
  const std::atomic<bool>* playing = nullptr;
  std::uint64_t counter = 0;
  std::uint32_t rate = 0;
  std::uint16_t channels = 1;
};
// Fills n interleaved samples of `format`: every channel of a frame carries the same value, the
// beep while active and playing, silence otherwise.
void fill_reminder_buffer(ReminderVoice& voice, alsa::SampleFormat format, void* data, std::size_t samples);

}  // namespace vellamor
