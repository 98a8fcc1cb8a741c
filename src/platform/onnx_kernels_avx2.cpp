// The kernels for processors with AVX2 and FMA (this file alone is compiled with -mavx2 -mfma).

#include <immintrin.h>

#include "platform/onnx_kernels.h"

namespace vellamor::onnx_rt::kernels::avx2 {
typedef float VEC __attribute__((vector_size(32)));
typedef int VINT __attribute__((vector_size(32)));
constexpr int LANES = 8;
constexpr int MR_MAX = 6;  // 6 rows x 2 vectors of accumulators, 2 for the panel row, 1 broadcast
#define VFMA(a, b, c) _mm256_fmadd_ps((a), (b), (c))
#define ISA_OBJECT kIsa
#define ISA_NAME "avx2+fma"
#include "platform/onnx_kernels.inc"
}  // namespace vellamor::onnx_rt::kernels::avx2
