/*
 * Beeps once, five seconds before a recording reaches its time limit. spawn_reminder starts a
 * detached thread and returns a handle; both sides share the wake channel and the active flag
 * through shared pointers. The thread waits in run_reminder, checks that the beep is still wanted
 * and on time, then opens an output stream whose callback fills the buffers. Cancelling clears the
 * flag and then wakes the thread, which ends the wait before the beep as well as the one during
 * it.
 */
#include "recording_cue_player.h"

#include "log.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numbers>
#include <string_view>
#include <type_traits>

namespace vellamor {

// ---- the wake channel and the handle

void ReminderWake::send() {
  {
    // The flag is set under the mutex, so a waiter cannot miss it between testing the flag and
    // going to sleep.
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  cv_.notify_all();
}

bool ReminderWake::wait_until(ReminderClock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The flag decides, not the notification: a send that came before the wait returns true at once,
  // and a spurious wake-up goes back to waiting.
  return cv_.wait_until(lock, deadline, [this] { return woken_; });
}

ReminderHandle::ReminderHandle(std::shared_ptr<ReminderWake> wake, std::shared_ptr<std::atomic<bool>> active)
    : wake_(std::move(wake)), active_(std::move(active)) {}

ReminderHandle& ReminderHandle::operator=(ReminderHandle&& other) noexcept {
  if (this != &other) {
    // Stops the reminder this handle held so far; otherwise its thread would go on with no handle
    // left to cancel it.
    cancel();
    wake_ = std::move(other.wake_);
    active_ = std::move(other.active_);
  }
  return *this;
}

void ReminderHandle::cancel() {
  // Cleared before the wake-up, so a thread that timed out at this very moment still finds the
  // flag false. The pointers are dropped afterwards, which makes a second call do nothing.
  if (active_) active_->store(false);
  if (wake_) wake_->send();
  wake_.reset();
  active_.reset();
}

// ---- the thread

ReminderOutcome run_reminder(ReminderWake& wake, std::atomic<bool>& active, ReminderClock::time_point started_at,
                             std::uint32_t limit_secs, const ReminderPlayer& player) {
  // Also keeps the unsigned subtraction below from wrapping. A limit of 60 seconds reminds at
  // second 55.
  if (limit_secs <= 5) return ReminderOutcome::no_reminder;
  const auto remind_at = started_at + std::chrono::seconds(limit_secs - 5);
  if (wake.wait_until(remind_at)) return ReminderOutcome::cancelled;
  if (!active.load()) return ReminderOutcome::cancelled;
  // A thread that wakes a second or more late (a loaded machine) stays silent rather than beep
  // at the wrong moment.
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(ReminderClock::now() - started_at).count();
  // Whole seconds are compared: with a limit of 60, waking at 55.9 seconds still plays and waking
  // at 56.0 does not.
  if (elapsed != static_cast<std::int64_t>(limit_secs) - 5) return ReminderOutcome::late;
  auto played = player(active, wake, remind_at + std::chrono::seconds(1));
  if (!played) {
    log_line("recording reminder unavailable: " + played.error());
    return ReminderOutcome::failed;
  }
  return ReminderOutcome::played;
}

ReminderHandle spawn_reminder(ReminderClock::time_point started_at, std::uint32_t limit_secs) {
  auto wake = std::make_shared<ReminderWake>();
  auto active = std::make_shared<std::atomic<bool>>(true);
  // The thread holds its own copies of both pointers, so they stay valid after the handle has been
  // cancelled or destroyed.
  auto started = spawn_detached([wake, active, started_at, limit_secs] {
    run_reminder(*wake, *active, started_at, limit_secs,
                 [](std::atomic<bool>& a, ReminderWake& w, ReminderClock::time_point deadline) {
                   return play_reminder(a, w, deadline);
                 });
  });
  // The handle is returned even without a thread; cancelling it then merely sets flags that nobody
  // waits for.
  if (!started) log_line("recording reminder unavailable: " + started.error());
  return ReminderHandle(std::move(wake), std::move(active));
}

// ---- the beep

float reminder_tone(std::uint64_t i, std::uint32_t rate) {
  // The tone lasts a quarter of a second: 12000 samples at 48000 Hz. Past its end the function
  // gives silence, so the callback may keep asking.
  const std::uint64_t length = rate / 4;
  if (rate < 8 || i >= length) return 0.0f;
  std::uint64_t ramp = rate / 100;
  if (ramp < 2) ramp = 1;
  // The distance to the nearer end of the tone, so that one formula serves both the fade-in and
  // the fade-out.
  const std::uint64_t d = std::min(i, length - 1 - i);
  // A raised cosine avoids clicks at the edges. At 48000 Hz the ramp is 480 samples: e is 0 at
  // sample 0, 0.5 at sample 240 and 1 from 480 until the fade-out.
  const double e = (1.0 - std::cos(std::numbers::pi * static_cast<double>(std::min(ramp, d)) / static_cast<double>(ramp))) * 0.5;
  return static_cast<float>(std::sin(static_cast<double>(i) * 5529.203070318036 / static_cast<double>(rate)) * e * 0.5);
}

namespace {

template <class Int>
Int saturate(double v) {
  // NaN and values out of range are caught first, since casting them to an integer is undefined
  // behaviour. For 16 bits, 1.0 scales to 32768 and is held at 32767.
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  if (v >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return static_cast<Int>(v);
}

template <class T>
T convert(float v);
template <>
std::int8_t convert(float v) {
  return saturate<std::int8_t>(static_cast<double>(v * 128.0f));
}
template <>
std::uint8_t convert(float v) {
  // Unsigned formats have silence in the middle of their range: -128 becomes 0, 0 becomes 128 and
  // 127 becomes 255.
  return static_cast<std::uint8_t>(convert<std::int8_t>(v) + 128);
}
template <>
std::int16_t convert(float v) {
  return saturate<std::int16_t>(static_cast<double>(v * 32768.0f));
}
template <>
std::uint16_t convert(float v) {
  return static_cast<std::uint16_t>(convert<std::int16_t>(v) + 32768);
}
template <>
std::int32_t convert(float v) {
  return saturate<std::int32_t>(static_cast<double>(v) * 2147483648.0);
}
template <>
std::uint32_t convert(float v) {
  // Widened to 64 bits because adding the offset to a positive sample would overflow a signed
  // 32-bit integer.
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(convert<std::int32_t>(v)) + 2147483648LL);
}
template <>
std::int64_t convert(float v) {
  if (std::isnan(v)) return 0;
  long double x = static_cast<long double>(v) * 9223372036854775808.0L;
  if (x <= -9223372036854775808.0L) return std::numeric_limits<std::int64_t>::min();
  if (x >= 9223372036854775807.0L) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(x);
}
template <>
std::uint64_t convert(float v) {
  // The sum is unsigned and wraps on purpose: the lowest signed value becomes 0, and silence
  // becomes the middle of the range.
  return static_cast<std::uint64_t>(convert<std::int64_t>(v)) + 9223372036854775808ULL;
}
template <>
float convert(float v) {
  return v;
}
template <>
double convert(float v) {
  return static_cast<double>(v);
}

template <class T>
void fill(ReminderVoice& voice, void* data, std::size_t samples) {
  // A channel count of 0 is taken as 1, as the loop below would otherwise never advance.
  const std::size_t channels = voice.channels == 0 ? 1 : voice.channels;
  auto* out = static_cast<unsigned char*>(data);
  // The samples argument counts single values across the channels: 6 samples on 2 channels are 3
  // frames, each with one tone value copied to both channels.
  for (std::size_t start = 0; start < samples; start += channels) {
    float v = 0.0f;
    // The counter moves only while both flags are set, so silence written before playback is
    // released does not use up the start of the tone.
    if (voice.active->load(std::memory_order_relaxed) && voice.playing->load(std::memory_order_relaxed))
      v = reminder_tone(voice.counter++, voice.rate);
    const T value = convert<T>(v);
    // Keeps a last, incomplete frame from writing past the buffer.
    const std::size_t end = std::min(start + channels, samples);
    for (std::size_t k = start; k < end; ++k) std::memcpy(out + k * sizeof(T), &value, sizeof(T));
  }
}

}  // namespace

void fill_reminder_buffer(ReminderVoice& voice, alsa::SampleFormat format, void* data, std::size_t samples) {
  using F = alsa::SampleFormat;
  switch (format) {
    case F::I8: return fill<std::int8_t>(voice, data, samples);
    case F::U8: return fill<std::uint8_t>(voice, data, samples);
    case F::I16: return fill<std::int16_t>(voice, data, samples);
    case F::U16: return fill<std::uint16_t>(voice, data, samples);
    case F::I32: return fill<std::int32_t>(voice, data, samples);
    case F::U32: return fill<std::uint32_t>(voice, data, samples);
    case F::I64: return fill<std::int64_t>(voice, data, samples);
    case F::U64: return fill<std::uint64_t>(voice, data, samples);
    case F::F32: return fill<float>(voice, data, samples);
    case F::F64: return fill<double>(voice, data, samples);
  }
}

Result<void> play_reminder_on(const std::string& device, std::atomic<bool>& active, ReminderWake& wake,
                              ReminderClock::time_point deadline) {
  alsa::StreamConfig config = TRY(alsa::default_output_config(device));
  auto playing = std::make_shared<std::atomic<bool>>(false);
  // The voice lives in the callback, which alone touches its counter.
  ReminderVoice voice{&active, playing.get(), 0, config.sample_rate, config.channels};
  alsa::Stream stream = TRY(alsa::build_output_stream(
      device, config,
      [voice, playing, format = config.format](void* data, std::size_t samples) mutable {
        fill_reminder_buffer(voice, format, data, samples);
      },
      [](std::string_view message) {
        std::string line = "recording reminder output: " + std::string(message) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
      }));
  // Opening the device can take time, so the cancel flag and the deadline are looked at again.
  // Leaving here is no error, so an empty result does not prove that a beep was heard.
  if (!active.load()) return {};
  if (ReminderClock::now() >= deadline) return {};
  TRY(stream.start());
  // Released only after the start succeeded; until then the callback writes silence.
  playing->store(true);
  // Twice the length of the tone, which leaves room for output latency. A cancel ends the wait
  // early.
  wake.wait_until(ReminderClock::now() + std::chrono::milliseconds(500));
  // The voice points to the caller's active flag, so the stream must not outlive this call.
  stream.drop();
  return {};
}

Result<void> play_reminder(std::atomic<bool>& active, ReminderWake& wake, ReminderClock::time_point deadline) {
  return play_reminder_on("default", active, wake, deadline);
}

}  // namespace vellamor
