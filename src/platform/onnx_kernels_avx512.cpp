// The kernels for processors with AVX-512F (this file alone is compiled with -mavx512f -mfma).
// A panel row of 16 floats is one register, so a tile is 8 rows: 8 independent accumulators
// cover the FMA latency of two pipes, and each broadcast folds into its FMA as a memory operand.

#include <immintrin.h>

#include "platform/onnx_kernels.h"

namespace vellamor::onnx_rt::kernels::avx512 {
typedef float VEC __attribute__((vector_size(64)));
typedef int VINT __attribute__((vector_size(64)));
constexpr int LANES = 16;
constexpr int MR_MAX = 8;
#define VFMA(a, b, c) _mm512_fmadd_ps((a), (b), (c))
#define ISA_OBJECT kIsa
#define ISA_NAME "avx512f"
#include "platform/onnx_kernels.inc"
}  // namespace vellamor::onnx_rt::kernels::avx512
