#pragma once
// Our audio I/O layer over ALSA (libasound): the default configuration of a PCM, and input and
// output streams whose callbacks run on one worker thread per stream.
//
// Default configuration rule (the same for capture and playback, and deterministic for a given
// device): the PCM's full configuration space is narrowed in this order, each step keeping only
// what the device allows after the previous steps:
//   1. sample format: the first the device allows of FLOAT_LE, S16_LE, S32_LE, FLOAT64_LE,
//      U16_LE, U32_LE, S8, U8;
//   2. channels: 1 when allowed (one channel is all the program needs), otherwise the smallest
//      count the device allows;
//   3. sample rate: 48000 Hz when allowed, otherwise 44100 Hz when allowed, otherwise the allowed
//      rate nearest to 48000 Hz.
// Devices that convert (plug, pulse, file over null) therefore always give FLOAT_LE, 1 channel,
// 48000 Hz.
//
// Buffer sizes (the layer's default): periods of about 10 ms; a buffer of about 100 ms for
// capture, so a briefly starved worker does not overrun, and about 40 ms for playback, so that
// what a callback writes is heard soon after.
//
// Every PCM is opened non-blocking, so a busy device fails at once instead of holding the caller.
// A stream is stopped by dropping it (drop() or the destructor): the worker is woken and joined
// before the PCM is closed, so no callback runs after drop() returns.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common.h"

namespace vellamor::alsa {

// Sample formats a stream may carry, interleaved and little-endian. ALSA has no 64-bit integer
// formats; the callbacks of the program handle them all the same.
enum class SampleFormat : std::uint8_t { I8, U8, I16, U16, I32, U32, I64, U64, F32, F64 };

std::string_view format_name(SampleFormat format);
std::size_t bytes_per_sample(SampleFormat format);

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

// The default configurations of a PCM (see the rule above). The device is opened for the query
// and closed again.
Result<StreamConfig> default_input_config(const std::string& device);
Result<StreamConfig> default_output_config(const std::string& device);

// Called with n interleaved 32-bit float samples (whole frames) on the worker thread.
using InputCallback = std::function<void(std::span<const float> samples)>;
// Called on the worker thread to fill n interleaved samples of the stream's format at `data`.
using OutputCallback = std::function<void(void* data, std::size_t samples)>;
// Called on the worker thread with the text of an error while the stream runs.
using ErrorCallback = std::function<void(std::string_view message)>;

class Stream {
 public:
  Stream();
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  // Starts the worker; the callbacks run from now on.
  Result<void> start();
  // Stops the stream at once (queued output is discarded) and closes the device; no callback
  // runs after this returns. Dropping an empty or dropped stream does nothing.
  void drop();

  explicit operator bool() const { return impl_ != nullptr; }
  // Frames per period, as the device granted them.
  std::size_t period_frames() const;

  struct Impl;

 private:
  explicit Stream(std::unique_ptr<Impl> impl);
  friend Result<Stream> build_input_stream(const std::string&, const StreamConfig&, InputCallback, ErrorCallback);
  friend Result<Stream> build_output_stream(const std::string&, const StreamConfig&, OutputCallback, ErrorCallback);
  std::unique_ptr<Impl> impl_;
};

// An input stream of 32-bit float samples with the configuration's channels and rate (its format
// field is ignored: capture is always float).
Result<Stream> build_input_stream(const std::string& device, const StreamConfig& config, InputCallback data,
                                  ErrorCallback error);
// An output stream in the configuration's sample format, channels and rate.
Result<Stream> build_output_stream(const std::string& device, const StreamConfig& config, OutputCallback data,
                                   ErrorCallback error);

}  // namespace vellamor::alsa
