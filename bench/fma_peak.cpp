// One core's multiply-add peak for each kernel set, measured with a plain loop of independent
// multiply-adds on registers: the ceiling against which the VAD pass's GFLOP/s are read.

#include "fma_peak.h"

#include <immintrin.h>

#include <chrono>
#include <cstring>

namespace {

// 12 independent accumulators: enough to cover the latency of two FMA pipes on current cores.
// A macro rather than a template: each copy must be compiled for its own instruction set.
#define PEAK_LOOP(V, STEP)                                                                       \
  V x, y, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11;                                      \
  std::memset(&x, 0, sizeof x);                                                                  \
  y = x, a0 = a1 = a2 = a3 = a4 = a5 = a6 = a7 = a8 = a9 = a10 = a11 = x;                        \
  __asm__ volatile("" : "+x"(x), "+x"(y));                                                       \
  const auto t0 = std::chrono::steady_clock::now();                                              \
  for (long i = 0; i < iters; ++i) {                                                             \
    a0 = STEP(a0), a1 = STEP(a1), a2 = STEP(a2), a3 = STEP(a3), a4 = STEP(a4), a5 = STEP(a5);    \
    a6 = STEP(a6), a7 = STEP(a7), a8 = STEP(a8), a9 = STEP(a9), a10 = STEP(a10), a11 = STEP(a11); \
    __asm__ volatile("" : "+x"(a0), "+x"(a1), "+x"(a2), "+x"(a3), "+x"(a4), "+x"(a5));         \
    __asm__ volatile("" : "+x"(a6), "+x"(a7), "+x"(a8), "+x"(a9), "+x"(a10), "+x"(a11));       \
  }                                                                                              \
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); \
  return double(iters) * 12 * 2 * (sizeof(V) / sizeof(float)) / s / 1e9;

#define AVX512_STEP(a) _mm512_fmadd_ps(x, y, a)
#define AVX2_STEP(a) _mm256_fmadd_ps(x, y, a)
#define SSE_STEP(a) _mm_add_ps(_mm_mul_ps(x, y), a)

[[gnu::target("avx512f")]] double avx512(long iters) { PEAK_LOOP(__m512, AVX512_STEP) }
[[gnu::target("avx2,fma")]] double avx2(long iters) { PEAK_LOOP(__m256, AVX2_STEP) }
// The portable set has no FMA: a multiply and an add per step, as its kernels do.
double generic(long iters) { PEAK_LOOP(__m128, SSE_STEP) }

}  // namespace

double fma_peak_gflops(const char* kernels) {
  double (*f)(long) = std::strcmp(kernels, "avx512f") == 0 ? avx512 : std::strcmp(kernels, "avx2+fma") == 0 ? avx2 : generic;
  double best = 0;
  for (int round = 0; round < 7; ++round) {
    const double g = f(20'000'000);
    best = g > best ? g : best;
  }
  return best;
}
