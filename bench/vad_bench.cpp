// The speech check's model pass over 120 s of audio (3,750 rows), its one-time load, and the
// memory both take. bench/vad_vs_onnxruntime.js runs this next to ONNX Runtime on the same
// model and input and prints the ratio.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "fma_peak.h"
#include "platform/onnx_kernels.h"
#include "vad.h"

using namespace vellamor;

namespace {

// Peak resident memory of this process in KiB (VmHWM: unlike getrusage's figure it is not
// inherited from the parent across exec).
long max_rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Page faults this process has taken (after the first pass, a pass should take none).
long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// 120 s at 16 kHz: the speech clip of the tests repeated, as the comparison script builds it.
std::vector<float> bench_audio() {
  const char* dir = std::getenv("VELLAMOR_SOURCE_DIR");
  std::ifstream f(std::string(dir ? dir : ".") + "/tests/data/vad_speech.s16", std::ios::binary);
  std::string raw{std::istreambuf_iterator<char>(f), {}};
  if (raw.size() < 2) {
    std::fprintf(stderr, "tests/data/vad_speech.s16 not found (set VELLAMOR_SOURCE_DIR)\n");
    std::exit(2);
  }
  std::vector<float> clip(raw.size() / 2);
  for (std::size_t i = 0; i < clip.size(); ++i)
    clip[i] = static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint8_t>(raw[2 * i]) |
                                                           (static_cast<std::uint8_t>(raw[2 * i + 1]) << 8))) /
              32768.0f;
  std::vector<float> out(120 * 16000);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = clip[i % clip.size()];
  return out;
}

std::vector<onnx_rt::Tensor> inputs_for(const std::vector<float>& audio) {
  std::vector<onnx_rt::Tensor> in(3);
  in[0].values = vad_rows(audio);
  in[0].shape = {static_cast<std::int64_t>(in[0].values.size() / 576), 576};
  in[1].shape = in[2].shape = {1, 1, 128};
  in[1].values.assign(128, 0.0f);
  in[2].values.assign(128, 0.0f);
  return in;
}

void BM_VadLoad(benchmark::State& state) {
  for (auto _ : state) {
    auto plan = load_vad_model();
    if (!plan) state.SkipWithError(plan.error().c_str());
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_VadLoad)->Unit(benchmark::kMillisecond);

void BM_VadPass3750Rows(benchmark::State& state) {
  static auto plan = load_vad_model();
  static const auto in = inputs_for(bench_audio());
  if (!plan) {
    state.SkipWithError(plan.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto out = plan->run(in);
    if (!out) state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows"] = static_cast<double>(in[0].shape[0]);
  state.SetLabel(onnx_rt::Plan::kernel_isa());
}
BENCHMARK(BM_VadPass3750Rows)->Unit(benchmark::kMillisecond)->MinTime(2.0);

#ifdef VELLAMOR_TESTING
// The same pass with each kernel set this processor runs (registered in main).
void BM_VadPassWithKernels(benchmark::State& state, const onnx_rt::kernels::Isa* isa) {
  onnx_rt::kernels::use_isa_for_testing(isa);
  BM_VadPass3750Rows(state);
  onnx_rt::kernels::use_isa_for_testing(nullptr);
}
#endif

void BM_CountSpeech120s(benchmark::State& state) {
  static const auto audio = bench_audio();
  for (auto _ : state) {
    auto ms = count_speech_ms(audio);
    if (!ms) state.SkipWithError(ms.error().c_str());
    benchmark::DoNotOptimize(ms);
  }
}
BENCHMARK(BM_CountSpeech120s)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

// Multiply-adds of one row as the model states them (zero taps included): the STFT convolution
// 258 x 256 x 4 frames, the four convolutions 128x129x3x4 + 64x128x3x2 + 64x64x3x1 + 128x64x3x1,
// the LSTM 2 x 512 x 128, the decoder 128.
constexpr double kMultiplyAddsPerRow = 264192 + 198144 + 49152 + 12288 + 24576 + 131072 + 128;

// --passes=N: N timed passes over the 3,750 rows, as JSON on stdout: their times in ms, the
// kernel set, GFLOP/s of the median pass, and the process's peak resident memory. The
// comparison script interleaves these with ONNX Runtime's runs so both see the same load.
int timed_passes(int n) {
  auto plan = load_vad_model();
  if (!plan) {
    std::fprintf(stderr, "%s\n", plan.error().c_str());
    return 1;
  }
  const auto in = inputs_for(bench_audio());
  (void)plan->run(in);  // warm-up
  std::vector<double> times;
  times.reserve(n);
  const long faults0 = minor_faults();
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = plan->run(in);
    const auto t1 = std::chrono::steady_clock::now();
    if (!out) return 1;
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  const double faults_per_pass = static_cast<double>(minor_faults() - faults0) / n;
  std::printf("{\"kernels\":\"%s\",\"flop_per_pass\":%.0f,\"peak_rss_kib\":%ld,\"faults_per_pass\":%.1f,\"times_ms\":[",
              onnx_rt::Plan::kernel_isa(), 2 * kMultiplyAddsPerRow * static_cast<double>(in[0].shape[0]), max_rss_kib(),
              faults_per_pass);
  for (std::size_t i = 0; i < times.size(); ++i) std::printf("%s%.3f", i ? "," : "", times[i]);
  std::printf("]}\n");
  return 0;
}

int main(int argc, char** argv) {
  const std::string mode = argc == 2 ? argv[1] : "";
  if (mode.rfind("--passes=", 0) == 0) return timed_passes(std::atoi(argv[1] + 9));
  // A process that loads the model and exits, and one that only starts and exits: the difference
  // of their whole-process times is what the first load costs a fresh process.
  if (mode == "--first-load") return VAD_MODEL.get() ? 0 : 1;
  if (mode == "--start-only") return 0;
  if (mode == "--fma-peak") {
    std::printf("{\"kernels\":\"%s\",\"gflops\":%.1f}\n", onnx_rt::Plan::kernel_isa(),
                fma_peak_gflops(onnx_rt::Plan::kernel_isa()));
    return 0;
  }
  // The first load in a fresh process is what the first finished recording pays.
  const long rss0 = max_rss_kib();
  const auto t0 = std::chrono::steady_clock::now();
  auto first = VAD_MODEL.get();
  const auto t1 = std::chrono::steady_clock::now();
  const long rss1 = max_rss_kib();
  if (!first) {
    std::fprintf(stderr, "%s\n", first.error().c_str());
    return 1;
  }
  auto audio = bench_audio();
  const long rss2 = max_rss_kib();
  const auto t2 = std::chrono::steady_clock::now();
  auto ms = count_speech_ms(audio);
  const auto t3 = std::chrono::steady_clock::now();
  const long rss3 = max_rss_kib();
  std::fprintf(stderr,
               "first load: %.1f ms, peak RSS +%ld KiB\n"
               "first 120 s speech check: %.1f ms (%s), speech %u ms, peak RSS +%ld KiB over the audio\n"
               "kernels: %s, peak RSS total %ld KiB\n",
               std::chrono::duration<double, std::milli>(t1 - t0).count(), rss1 - rss0,
               std::chrono::duration<double, std::milli>(t3 - t2).count(), ms ? "ok" : ms.error().c_str(),
               ms ? *ms : 0u, rss3 - rss2, onnx_rt::Plan::kernel_isa(), rss3);
#ifdef VELLAMOR_TESTING
  for (const auto* isa : onnx_rt::kernels::all_isas())
    if (onnx_rt::kernels::supported(*isa))
      benchmark::RegisterBenchmark((std::string("BM_VadPass3750Rows/kernels:") + isa->name).c_str(), BM_VadPassWithKernels, isa)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(2.0);
#endif
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
