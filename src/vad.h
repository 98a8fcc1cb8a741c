#pragma once
// The voice-activity model and the speech check: how many milliseconds of a recording the
// embedded model takes for speech.

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common.h"
#include "platform/onnx.h"

namespace vellamor {

// The hop of the speech check (32 ms at 16 kHz) and the samples before each hop fed again with it.
inline constexpr std::size_t FRAME = 512;
inline constexpr std::size_t CONTEXT = 64;
// Rows whose probability reaches this count as speech.
inline constexpr float SPEECH_THRESHOLD = 0.35f;
inline constexpr std::size_t VAD_STATE_SIZE = 128;

// The embedded model file.
std::span<const std::uint8_t> vad_model_bytes();

// Reads, types and optimises a voice-activity model: input 0 is [rows, 576] with `rows` left
// open, inputs 1 and 2 are [1, 1, 128]. The error is the inference layer's text.
Result<onnx_rt::Plan> load_vad_model(std::span<const std::uint8_t> bytes);
// The same for the embedded model.
Result<onnx_rt::Plan> load_vad_model();

// A model loaded on first use and then only read. The first caller runs the loader while
// concurrent callers wait; every later use returns what that one load stored: the model, or
// "vad model: " followed by the loader's error. A failed load is never retried.
class LazyVadModel {
 public:
  using Loader = std::function<Result<onnx_rt::Plan>()>;
  explicit LazyVadModel(Loader loader);
  LazyVadModel(const LazyVadModel&) = delete;
  LazyVadModel& operator=(const LazyVadModel&) = delete;

  Result<const onnx_rt::Plan*> get();
  // How many times the loader has run (0 or 1).
  int loads() const;

 private:
  Loader loader_;
  std::once_flag once_;
  Result<onnx_rt::Plan> model_;
  std::atomic<int> loads_{0};
};

// The process's model, built from the embedded bytes on first use.
extern LazyVadModel VAD_MODEL;

// Milliseconds of speech in mono 16 kHz `samples`: 32 ms for every 512-sample hop whose
// probability is at least 0.35. Fewer than 512 samples give 0 without touching the model.
// Errors: the model's load error, "vad state: ...", "vad run: ...", "vad output: ...".
Result<std::uint32_t> count_speech_ms(std::span<const float> samples);
// The same on a given model (tests use their own).
Result<std::uint32_t> count_speech_ms(std::span<const float> samples, LazyVadModel& model);

// The rows the model reads for `samples`: row r is the 64 samples before hop r (zeros before
// the first hop) followed by the hop's 512; trailing samples short of a hop are left out.
std::vector<float> vad_rows(std::span<const float> samples);

// The text form of a speech result for the log: Ok(480) or Err("...") with quotes and
// backslashes of the error escaped.
std::string speech_result_text(const Result<std::uint32_t>& result);

}  // namespace vellamor
