/*
 * Counts how many milliseconds of a recording an embedded neural model takes for speech. The
 * samples are cut into overlapping rows, the rows go through the model in a single run, and each
 * probability that reaches the threshold adds 32 ms. The first check that needs the model loads
 * it; later checks share the stored plan or the stored error. Failures come back as texts whose
 * prefix tells the stage.
 */
#include "vad.h"

#include <cmath>
#include <cstring>

#include "log.h"

extern "C" {
extern const unsigned char vad_model_onnx[];
extern const std::size_t vad_model_onnx_size;
}

namespace vellamor {

std::span<const std::uint8_t> vad_model_bytes() {
  return {reinterpret_cast<const std::uint8_t*>(vad_model_onnx), vad_model_onnx_size};
}

Result<onnx_rt::Plan> load_vad_model(std::span<const std::uint8_t> bytes) {
  using namespace onnx_rt;
  // Which kernels every pass of this process will use: timings in a log make sense only with it.
  static std::once_flag logged;
  // Once per process, even when several models are loaded.
  std::call_once(logged, [] { log_line(std::string("vad kernels: ") + Plan::kernel_isa()); });
  auto model = TRY(Model::read(bytes));
  // Checked first because the declarations below address inputs 0, 1 and 2 by index.
  if (model.input_count() != 3)
    return fail("declare inputs: the model has " + std::to_string(model.input_count()) + " inputs, expected 3");
  // One open row count lets one optimised plan serve recordings of every length.
  const SymbolicDim rows = symbolic_dim("rows");
  TRY(model.declare_input(0, ElementType::f32, {rows, std::int64_t{FRAME + CONTEXT}}));
  const std::int64_t state = VAD_STATE_SIZE;
  TRY(model.declare_input(1, ElementType::f32, {std::int64_t{1}, std::int64_t{1}, state}));
  TRY(model.declare_input(2, ElementType::f32, {std::int64_t{1}, std::int64_t{1}, state}));
  return std::move(model).into_runnable();
}

Result<onnx_rt::Plan> load_vad_model() { return load_vad_model(vad_model_bytes()); }

LazyVadModel::LazyVadModel(Loader loader)
    : loader_(std::move(loader)), model_(std::unexpected(std::string("vad model: not loaded"))) {}

Result<const onnx_rt::Plan*> LazyVadModel::get() {
  // call_once makes the stored result visible to waiting callers. Nothing writes model_
  // afterwards, so it is read without a lock, and the returned pointer holds as long as this
  // object lives.
  std::call_once(once_, [this] {
    // Set before the loader runs, so a load that fails or throws is counted too.
    loads_ = 1;
    try {
      auto r = loader_();
      if (r) model_ = std::move(r);
      else model_ = std::unexpected("vad model: " + r.error());
    } catch (const std::exception& e) {
      // Stored like any other failure: an escaping exception would make call_once try again.
      model_ = std::unexpected(std::string("vad model: ") + e.what());
    }
  });
  if (!model_) return fail(model_.error());
  return &*model_;
}

int LazyVadModel::loads() const { return loads_.load(); }

LazyVadModel VAD_MODEL{[] { return load_vad_model(); }};

std::vector<float> vad_rows(std::span<const float> samples) {
  const std::size_t rows = samples.size() / FRAME;
  std::vector<float> out;
  // Sized once, filled by appending: zeroing 120 s of rows first would cost as much again.
  out.reserve(rows * (FRAME + CONTEXT));
  // Example: 1300 samples give 2 rows of 576 values. Row 1 covers samples 448 to 1023, and the
  // last 276 samples are dropped.
  for (std::size_t r = 0; r < rows; ++r) {
    const float* hop = samples.data() + r * FRAME;
    if (r == 0) out.insert(out.end(), CONTEXT, 0.0f);
    else out.insert(out.end(), hop - CONTEXT, hop);
    out.insert(out.end(), hop, hop + FRAME);
  }
  return out;
}

Result<std::uint32_t> count_speech_ms(std::span<const float> samples, LazyVadModel& model) {
  // Also keeps a tensor of zero rows from reaching the plan.
  if (samples.size() < FRAME) return 0u;
  const onnx_rt::Plan* plan = TRY(model.get());
  const std::size_t rows = samples.size() / FRAME;
  std::vector<onnx_rt::Tensor> inputs(3);
  try {
    inputs[0].shape = {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(FRAME + CONTEXT)};
    inputs[0].values = vad_rows(samples);
    // Both state inputs start at zero, so nothing carries over from an earlier recording.
    for (int k = 1; k <= 2; ++k) {
      inputs[k].shape = {1, 1, static_cast<std::int64_t>(VAD_STATE_SIZE)};
      inputs[k].values.assign(VAD_STATE_SIZE, 0.0f);
    }
  } catch (const std::exception& e) {
    return fail(std::string("vad state: ") + e.what());
  }
  auto outputs = plan->run(inputs);
  if (!outputs) return fail("vad run: " + outputs.error());
  if (outputs->empty()) return fail("vad output: the model gave no outputs");
  const auto& probs = (*outputs)[0].values;
  // The count below takes one probability per hop; another number would give a wrong duration.
  if (probs.size() != rows)
    return fail("vad output: " + std::to_string(probs.size()) + " probabilities for " + std::to_string(rows) + " rows");
  std::uint32_t speech = 0;
  for (float p : probs)
    if (p >= SPEECH_THRESHOLD) ++speech;  // a NaN compares false and is not counted
  // 512 samples at 16 kHz last 32 ms, so 15 speech rows give 480.
  return speech * 32u;
}

Result<std::uint32_t> count_speech_ms(std::span<const float> samples) { return count_speech_ms(samples, VAD_MODEL); }

std::string speech_result_text(const Result<std::uint32_t>& result) {
  if (result) return "Ok(" + std::to_string(*result) + ")";
  std::string out = "Err(\"";
  for (char ch : result.error()) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\")";
}

}  // namespace vellamor
