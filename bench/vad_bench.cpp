// The speech check's model pass over 120 s of audio (3,750 rows), its one-time load, and the
// memory both take. bench/vad_vs_onnxruntime.js runs this next to ONNX Runtime on the same
// model and input and prints the ratio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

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

// A reload in a process that has loaded before: glibc hands the trimmed heap back and it is
// faulted in again, so this is far below the first load (printed at start) and says little
// about parsing. Both figures are reported.
void BM_VadReloadWarmHeap(benchmark::State& state) {
  for (auto _ : state) {
    auto plan = load_vad_model();
    if (!plan) state.SkipWithError(plan.error().c_str());
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_VadReloadWarmHeap)->Unit(benchmark::kMillisecond);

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
// The same pass with the kernels for any x86-64, as a processor without AVX2 would run it.
void BM_VadPass3750RowsGenericKernels(benchmark::State& state) {
  onnx_rt::kernels::use_generic_for_testing(true);
  BM_VadPass3750Rows(state);
  onnx_rt::kernels::use_generic_for_testing(false);
}
BENCHMARK(BM_VadPass3750RowsGenericKernels)->Unit(benchmark::kMillisecond)->MinTime(2.0);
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

// --passes=N: N timed passes over the 3,750 rows in a fresh process, as JSON on stdout: the
// times in ms and the growth of the peak resident memory (VmHWM) over load and passes, the
// measure the comparison script takes of ONNX Runtime too.
int timed_passes(int n) {
  const long rss0 = max_rss_kib();
  auto plan = load_vad_model();
  if (!plan) {
    std::fprintf(stderr, "%s\n", plan.error().c_str());
    return 1;
  }
  const auto in = inputs_for(bench_audio());
  (void)plan->run(in);  // warm-up
  std::printf("{\"times\":[");
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = plan->run(in);
    const auto t1 = std::chrono::steady_clock::now();
    if (!out) return 1;
    std::printf("%s%.3f", i ? "," : "", std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::printf("],\"peak_kib\":%ld}\n", max_rss_kib() - rss0);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]).rfind("--passes=", 0) == 0) return timed_passes(std::atoi(argv[1] + 9));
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
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
