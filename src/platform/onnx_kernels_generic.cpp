// The kernels for any x86-64: SSE2 vectors of four floats, separate multiply and add. Plain GCC
// vector code the compiler maps onto whatever the baseline has; no instruction-set intrinsics.

#include "platform/onnx_kernels.h"

namespace vellamor::onnx_rt::kernels::generic {
typedef float VEC __attribute__((vector_size(16)));
typedef int VINT __attribute__((vector_size(16)));
constexpr int LANES = 4;
constexpr int MR_MAX = 2;  // 2 rows x 4 vectors of accumulators: 3 rows measured slower (register copies)
#define VFMA(a, b, c) ((a) * (b) + (c))
#define ISA_OBJECT kIsa
#define ISA_NAME "generic"
#include "platform/onnx_kernels.inc"
}  // namespace vellamor::onnx_rt::kernels::generic
