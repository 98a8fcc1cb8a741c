#pragma once
// The round's microphone capture with its live level, the conversions to 16 kHz mono, and the
// clip that is uploaded: silence trimmed and written as WAV.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common.h"
#include "platform/alsa.h"

namespace vellamor {

// The recording of one round, shared by the capture callback and its readers under its own lock
// (the capture lock). Lock order: the app-state lock before this one, never the other way round.
struct CaptureState {
  std::vector<float> samples;  // interleaved as the device delivers them, channel 0 first
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  float level = 0;  // live level for the HUD, 0..1
  float peak = 0;   // largest absolute sample seen
};
using SharedCaptureState = std::shared_ptr<Guarded<CaptureState>>;

// Samples a round may store: channels x rate x limit (a limit of 0 counts as 1), in 64 bits.
std::uint64_t capture_cap(std::uint16_t channels, std::uint32_t sample_rate, std::uint32_t limit_secs);

// The capture callback's work on one buffer of interleaved samples: level, peak, and the
// samples that still fit under the cap. A broken capture lock discards the buffer.
void capture_buffer(Guarded<CaptureState>& state, std::uint64_t cap, std::span<const float> buffer);

// The running input stream of a round and its shared state. Dropping it (drop() or the
// destructor) stops the stream; no sample arrives after that, and the state stays readable for
// whoever holds it.
class Capture {
 public:
  Capture() = default;
  Capture(alsa::Stream stream, SharedCaptureState state);
  Capture(Capture&&) noexcept = default;
  Capture& operator=(Capture&&) noexcept = default;

  const SharedCaptureState& state() const { return state_; }
  void drop() { stream_.drop(); }
  bool running() const { return static_cast<bool>(stream_); }

 private:
  SharedCaptureState state_;  // declared first so the stream, which feeds it, goes first
  alsa::Stream stream_;
};

// Opens and starts the capture of ALSA's `default` device for a round of `limit_secs` seconds.
// Errors: "input config: ...", "build input stream: ...", "start stream: ...".
Result<Capture> open_capture(std::uint32_t limit_secs);
// The same on a named PCM; open_capture is this with "default".
Result<Capture> open_capture_on(const std::string& device, std::uint32_t limit_secs);

// ---- conversion to 16 kHz mono

std::vector<float> downmix(std::span<const float> samples, std::uint16_t channels);
std::vector<float> resample_all_16k(std::span<const float> mono, std::uint32_t rate);

// The step-by-step resampler of a streamed round.
struct StreamResampler {
  std::vector<float> mono_samples;  // at the capture rate; only ever appended to
  std::uint64_t emitted = 0;        // 16 kHz outputs delivered so far
  std::uint32_t rate = 0;
};
// Outputs [emitted, upto); sets emitted to upto.
std::vector<float> resample_16k(StreamResampler& resampler, std::uint64_t upto);
// The `upto` of a turn while more audio may come: every output below it has both neighbours.
std::uint64_t resample_ready_upto(const StreamResampler& resampler);
// The `upto` of the completion: everything, clamping at the very end like resample_all_16k.
std::uint64_t resample_final_upto(const StreamResampler& resampler);

// trunc(clamp(x, -1, 1) x 32767) toward zero; NaN gives 0.
std::int16_t pcm16_sample(float x);
std::vector<std::int16_t> to_pcm16(std::span<const float> samples);
// The little-endian 16-bit value at the start of each whole group of `stride` bytes.
std::vector<std::int16_t> first_channel_samples(std::span<const std::uint8_t> data, std::size_t stride);

// ---- the clip

// One contiguous stretch of 16 kHz mono samples: from 400 ms before the first voiced 20 ms window
// to 400 ms after the last; everything when nothing is voiced.
std::vector<float> trim_silence(std::span<const float> samples);
// A RIFF WAVE clip: PCM 16-bit, mono, 16000 Hz, 44-byte header.
Result<std::vector<std::uint8_t>> encode_wav(std::span<const float> samples);

}  // namespace vellamor
