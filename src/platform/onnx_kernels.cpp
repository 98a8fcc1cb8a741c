#include "platform/onnx_kernels.h"

#include <immintrin.h>

#include <atomic>
#include <cmath>
#include <cstring>

namespace vellamor::onnx_rt::kernels {

std::vector<float> pack(const float* b, int k, int n, int ldb) {
  std::vector<float> out(static_cast<std::size_t>(panels(n)) * k * NR, 0.0f);
  for (int p = 0; p < panels(n); ++p)
    for (int kk = 0; kk < k; ++kk)
      for (int j = 0; j < NR && p * NR + j < n; ++j)
        out[(static_cast<std::size_t>(p) * k + kk) * NR + j] = b[static_cast<std::size_t>(kk) * ldb + p * NR + j];
  return out;
}

std::vector<float> pack_transposed(const float* w, int n, int k) {
  std::vector<float> out(static_cast<std::size_t>(panels(n)) * k * NR, 0.0f);
  for (int p = 0; p < panels(n); ++p)
    for (int kk = 0; kk < k; ++kk)
      for (int j = 0; j < NR && p * NR + j < n; ++j)
        out[(static_cast<std::size_t>(p) * k + kk) * NR + j] = w[static_cast<std::size_t>(p * NR + j) * k + kk];
  return out;
}

// Any x86-64: SSE2 vectors of four floats, separate multiply and add.
namespace generic {
typedef float VEC __attribute__((vector_size(16)));
typedef int VINT __attribute__((vector_size(16)));
constexpr int LANES = 4;
constexpr int MR_MAX = 2;
#define VFMA(a, b, c) ((a) * (b) + (c))
#include "platform/onnx_kernels.inc"
#undef VFMA
}  // namespace generic

#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace avx2 {
typedef float VEC __attribute__((vector_size(32)));
typedef int VINT __attribute__((vector_size(32)));
constexpr int LANES = 8;
constexpr int MR_MAX = 6;
#define VFMA(a, b, c) _mm256_fmadd_ps((a), (b), (c))
#include "platform/onnx_kernels.inc"
#undef VFMA
}  // namespace avx2
#pragma GCC pop_options

namespace {

const Isa kGeneric{"generic", generic::gemm, generic::gemv_add, generic::lstm_cell, generic::sigmoid};
const Isa kAvx2{"avx2+fma", avx2::gemm, avx2::gemv_add, avx2::lstm_cell, avx2::sigmoid};

const Isa* best() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? &kAvx2 : &kGeneric;
}

std::atomic<const Isa*> chosen{best()};

}  // namespace

const Isa& isa() { return *chosen.load(std::memory_order_relaxed); }

#ifdef VELLAMOR_TESTING
void use_generic_for_testing(bool generic) { chosen.store(generic ? &kGeneric : best()); }
#endif

}  // namespace vellamor::onnx_rt::kernels
