/*
 * Collects microphone buffers into a bounded recording and converts samples to 16 kHz mono and WAV
 * bytes. The stream's callback runs capture_buffer, which updates level, peak and samples under
 * the one lock that guards the shared state. The conversions are separate steps made to be
 * chained: downmix, then a resampler, then trimming and encoding. Resampling works on a whole clip
 * or piecewise, where StreamResampler remembers how many outputs were already delivered.
 */
#include "audio.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace vellamor {

// ---- capture

std::uint64_t capture_cap(std::uint16_t channels, std::uint32_t sample_rate, std::uint32_t limit_secs) {
  // A limit of 0 counts as one second. The cap counts the samples of all channels together: 2
  // channels at 48000 Hz for 1 second give 96000.
  std::uint64_t secs = limit_secs == 0 ? 1 : limit_secs;
  return std::uint64_t{channels} * std::uint64_t{sample_rate} * secs;
}

void capture_buffer(Guarded<CaptureState>& guarded, std::uint64_t cap, std::span<const float> buffer) {
  auto state = guarded.lock();
  if (state.broken()) return;
  const std::size_t n = buffer.size();

  double sum = 0.0;
  for (float x : buffer) sum += static_cast<double>(x) * static_cast<double>(x);
  float rms = n == 0 ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(n)));

  // The buffer interleaves all channels, so 960 samples of 48000 Hz stereo last 10 ms, and the
  // held level falls to about 0.82 of its value. Decaying by time rather than per call makes the
  // fall independent of the buffer size.
  float duration = static_cast<float>(n) / (static_cast<float>(state->channels) * static_cast<float>(state->sample_rate));
  float decay = std::exp(-duration / 0.0504f);
  float held = state->level * decay;
  // The square root lifts quiet input: an RMS of 0.04 gives a level of 0.2.
  float fresh = std::sqrt(std::min(rms, 1.0f));
  if (std::isnan(rms)) fresh = std::numeric_limits<float>::quiet_NaN();
  // A NaN on one side gives way to the other. Without this a NaN level would stick, since std::max
  // returns its first argument when the comparison is false.
  if (std::isnan(held))
    state->level = fresh;
  else if (std::isnan(fresh))
    state->level = held;
  else
    state->level = std::max(held, fresh);

  float peak = 0.0f;
  for (float x : buffer) {
    float a = std::fabs(x);
    if (a > peak) peak = a;  // false for NaN, which is thus skipped
  }
  if (peak > state->peak) state->peak = peak;

  std::uint64_t stored = state->samples.size();
  std::uint64_t room = stored >= cap ? 0 : cap - stored;
  // Only what still fits is stored: with a cap of 96000 and 95900 samples held, a buffer of 960
  // adds 100. Level and peak were taken from the whole buffer, so they keep moving once the
  // recording is full.
  std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, n));
  state->samples.insert(state->samples.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(take));
}

Capture::Capture(alsa::Stream stream, SharedCaptureState state) : state_(std::move(state)), stream_(std::move(stream)) {}

Result<Capture> open_capture_on(const std::string& device, std::uint32_t limit_secs) {
  auto config = alsa::default_input_config(device);
  if (!config) return fail("input config: " + config.error());

  auto state = std::make_shared<Guarded<CaptureState>>();
  const std::uint64_t cap = capture_cap(config->channels, config->sample_rate, limit_secs);
  {
    // Rate and channel count must be set before the stream exists, because the callback divides by
    // them.
    auto s = state->lock();
    s->sample_rate = config->sample_rate;
    s->channels = config->channels;
    // Reserved up front so the audio thread never moves the recording while it holds the lock;
    // pages are only touched as samples arrive.
    try {
      // A failed reservation is not an error; the vector then grows as samples arrive.
      s->samples.reserve(static_cast<std::size_t>(cap));
    } catch (const std::exception&) {
    }
  }

  alsa::Stream stream;
  {
    // The callback holds its own reference to the state, so the state lives at least as long as
    // the callback does.
    auto built = alsa::build_input_stream(
        device, *config, [state, cap](std::span<const float> buffer) { capture_buffer(*state, cap, buffer); },
        [](std::string_view message) {
          std::string line = "input stream error: " + std::string(message) + "\n";
          std::fwrite(line.data(), 1, line.size(), stderr);
        });
    if (!built) return fail("build input stream: " + built.error());
    stream = std::move(*built);
  }
  if (auto started = stream.start(); !started) {
    stream.drop();
    return fail("start stream: " + started.error());
  }
  return Capture(std::move(stream), std::move(state));
}

Result<Capture> open_capture(std::uint32_t limit_secs) { return open_capture_on("default", limit_secs); }

// ---- conversion

std::vector<float> downmix(std::span<const float> samples, std::uint16_t channels) {
  // Zero channels take this path too, which keeps the steps below from dividing by zero or never
  // advancing.
  if (channels < 2) return {samples.begin(), samples.end()};
  const std::size_t c = channels;
  std::vector<float> out;
  out.reserve((samples.size() + c - 1) / c);
  for (std::size_t i = 0; i < samples.size(); i += c) {
    float sum = 0.0f;
    std::size_t end = std::min(i + c, samples.size());
    for (std::size_t k = i; k < end; ++k) sum += samples[k];
    // A cut-off last frame is still divided by the full channel count: stereo 0.2, 0.4, 0.6 gives
    // 0.3 and 0.3.
    out.push_back(sum / static_cast<float>(channels));
  }
  return out;
}

namespace {

// Converting a double outside the integer's range is undefined, so the ends are handled first. The
// negated test also sends NaN to 0, and the literal rounds to 2^64, the first value that does not
// fit.
std::uint64_t saturating_count(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Needs at least one sample. At 44100 Hz the ratio is 2.75625, so output 1 mixes 0.24375 of sample
// 2 with 0.75625 of sample 3. Past the end both neighbours are the last sample.
float interpolate(std::span<const float> mono, double ratio, std::uint64_t k) {
  double p = static_cast<double>(k) * ratio;
  std::uint64_t j = static_cast<std::uint64_t>(p);
  std::uint64_t last = mono.size() - 1;
  if (j > last) j = last;
  std::uint64_t j1 = std::min(j + 1, last);
  float f = static_cast<float>(p - static_cast<double>(j));
  return (1.0f - f) * mono[j] + f * mono[j1];
}

}  // namespace

std::vector<float> resample_all_16k(std::span<const float> mono, std::uint32_t rate) {
  if (mono.empty() || rate == 16000) return {mono.begin(), mono.end()};
  double ratio = static_cast<double>(rate) / 16000.0;
  std::uint64_t count = saturating_count(std::floor(static_cast<double>(mono.size()) / ratio));
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t k = 0; k < count; ++k) out.push_back(interpolate(mono, ratio, k));
  return out;
}

// Delivers outputs from r.emitted up to, not including, upto. Each position comes from the
// absolute index k instead of a running sum, so splitting the work over several calls does not
// shift it.
std::vector<float> resample_16k(StreamResampler& r, std::uint64_t upto) {
  std::vector<float> out;
  if (upto <= r.emitted) return out;
  const std::uint64_t len = r.mono_samples.size();
  if (r.rate == 16000) {
    upto = std::min(upto, len);  // beyond what exists is a caller error; deliver what there is
    if (upto > r.emitted)
      out.assign(r.mono_samples.begin() + static_cast<std::ptrdiff_t>(r.emitted),
                 r.mono_samples.begin() + static_cast<std::ptrdiff_t>(upto));
    r.emitted = std::max(r.emitted, upto);
    return out;
  }
  // With no input yet, emitted stays unchanged, so the same outputs can be asked for again later.
  if (len == 0) return out;
  double ratio = static_cast<double>(r.rate) / 16000.0;
  out.reserve(static_cast<std::size_t>(upto - r.emitted));
  for (std::uint64_t k = r.emitted; k < upto; ++k) {
    double p = ratio * static_cast<double>(k);
    std::uint64_t j = std::min<std::uint64_t>(static_cast<std::uint64_t>(p), len - 1);
    std::uint64_t j1 = std::min(j + 1, len - 1);
    float f = static_cast<float>(p - static_cast<double>(j));
    out.push_back(f * r.mono_samples[j1] + (1.0f - f) * r.mono_samples[j]);
  }
  r.emitted = upto;
  return out;
}

std::uint64_t resample_ready_upto(const StreamResampler& r) {
  const std::uint64_t len = r.mono_samples.size();
  if (r.rate == 16000) return len;
  double ratio = static_cast<double>(r.rate) / 16000.0;
  std::uint64_t limit = saturating_count(std::floor(static_cast<double>(len) / ratio));
  std::uint64_t k = r.emitted;
  while (k < limit && static_cast<std::uint64_t>(std::floor(static_cast<double>(k) * ratio)) + 1 < len) ++k;
  return k;
}

// For the end of the input, when no further neighbour will come. With the same 4 samples at 8000
// Hz it answers 8, and outputs 6 and 7 both repeat sample 3.
std::uint64_t resample_final_upto(const StreamResampler& r) {
  const std::uint64_t len = r.mono_samples.size();
  if (r.rate == 16000) return len;
  double ratio = static_cast<double>(r.rate) / 16000.0;
  return saturating_count(std::floor(static_cast<double>(len) / ratio));
}

// NaN is handled first because clamp lets it through and converting it to an integer is undefined.
// 1.0 becomes 32767, -1.0 becomes -32767 and 0.5 becomes 16383.
std::int16_t pcm16_sample(float x) {
  if (std::isnan(x)) return 0;
  float v = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
  v = std::clamp(v, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(v);  // truncates toward zero
}

std::vector<std::int16_t> to_pcm16(std::span<const float> samples) {
  std::vector<std::int16_t> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = pcm16_sample(samples[i]);
  return out;
}

std::vector<std::int16_t> first_channel_samples(std::span<const std::uint8_t> data, std::size_t stride) {
  std::vector<std::int16_t> out;
  // The stride is the byte length of one frame. Below 2 it cannot hold a 16-bit sample, and 0
  // would keep the loop from advancing.
  if (stride < 2) return out;
  out.reserve(data.size() / stride);
  // A trailing partial frame is ignored: 10 bytes at stride 4 give two samples, read from bytes
  // 0-1 and 4-5, low byte first.
  for (std::size_t i = 0; i + stride <= data.size(); i += stride)
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(data[i] | (data[i + 1] << 8))));
  return out;
}

// ---- the clip

std::vector<float> trim_silence(std::span<const float> samples) {
  // At 16 kHz a window is 20 ms and the margin 400 ms. A window counts as voiced from an RMS of
  // about 0.0153 of full scale.
  constexpr std::size_t kWindow = 320;
  constexpr std::size_t kMargin = 6400;
  constexpr float kVoiced = 500.0f / 32768.0f;
  const std::size_t n = samples.size();
  if (n == 0) return {};
  bool any = false;
  std::size_t first_start = 0, last_end = 0;
  for (std::size_t start = 0; start < n; start += kWindow) {
    std::size_t end = std::min(start + kWindow, n);
    double sum = 0.0;
    for (std::size_t i = start; i < end; ++i) sum += static_cast<double>(samples[i]) * static_cast<double>(samples[i]);
    // The last window may be short, so it is averaged over its own length.
    float rms = static_cast<float>(std::sqrt(sum / static_cast<double>(end - start)));
    if (rms >= kVoiced) {
      if (!any) first_start = start;
      any = true;
      last_end = end;
    }
  }
  // With no voiced window the whole clip comes back, so a quiet recording is never emptied.
  if (!any) return {samples.begin(), samples.end()};
  // Comparing first avoids unsigned wrap-around: a voiced start at 9600 keeps audio from 3200, one
  // at 3200 keeps it from 0.
  std::size_t from = first_start > kMargin ? first_start - kMargin : 0;
  std::size_t to = std::min(last_end + kMargin, n);
  return {samples.begin() + static_cast<std::ptrdiff_t>(from), samples.begin() + static_cast<std::ptrdiff_t>(to)};
}

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_wav(std::span<const float> samples) {
  // The zero bytes at offsets 4 and 40 are size fields, filled in once the samples are written.
  static constexpr std::uint8_t kHeader[44] = {
      'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
      16, 0, 0, 0,                 // fmt chunk size
      1, 0,                        // PCM
      1, 0,                        // mono
      0x80, 0x3E, 0, 0,            // 16000 Hz
      0x00, 0x7D, 0, 0,            // 32000 bytes per second
      2, 0,                        // block align
      16, 0,                       // bits per sample
      'd', 'a', 't', 'a', 0, 0, 0, 0};
  std::vector<std::uint8_t> out;
  try {
    out.reserve(44 + 2 * samples.size());
    out.assign(std::begin(kHeader), std::end(kHeader));
  } catch (const std::exception& e) {
    return fail(std::string("wav writer: ") + e.what());
  }
  try {
    for (float x : samples) {
      auto v = static_cast<std::uint16_t>(pcm16_sample(x));
      out.push_back(static_cast<std::uint8_t>(v & 0xFF));
      out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  } catch (const std::exception& e) {
    return fail(std::string("wav write: ") + e.what());
  }
  std::uint64_t data = 2 * static_cast<std::uint64_t>(samples.size());
  // The RIFF size covers all but the first 8 bytes, so 36 header bytes plus the data must fit in
  // 32 bits. 16000 samples are 32000 data bytes, which puts 32036 at offset 4 and 32000 at offset
  // 40.
  if (data + 36 > 0xFFFFFFFFull) return fail("wav finalize: too much audio for a WAV header");
  put_u32(out, 4, static_cast<std::uint32_t>(36 + data));
  put_u32(out, 40, static_cast<std::uint32_t>(data));
  return out;
}

}  // namespace vellamor
