#pragma once
// Arithmetic kernels of the inference layer, built twice: once for any x86-64 and once for
// processors with AVX2 and FMA. The choice is made once per process from what the CPU reports.

#include <cstddef>
#include <vector>

namespace vellamor::onnx_rt::kernels {

// Matrices on the right of a product are stored as column panels of NR floats: panel p holds
// columns [p*NR, p*NR + NR) of every row k, one row after the other (zero-padded at the end).
// A panel stays in the first-level cache while every row on the left streams past it.
inline constexpr int NR = 16;

inline int panels(int n) { return (n + NR - 1) / NR; }

// Packs B (K rows, N columns, row stride ldb) into panels.
std::vector<float> pack(const float* b, int k, int n, int ldb);
// Packs the transpose of W (N rows of K values: a weight matrix in output-major order).
std::vector<float> pack_transposed(const float* w, int n, int k);

struct Isa {
  const char* name;
  // C (M rows, row stride ldc >= panels*NR) = A (M rows of K, row stride lda) times packed B.
  void (*gemm)(int m, int npanels, int k, const float* a, int lda, const float* bp, float* c, int ldc);
  // y (npanels*NR values) += x (K values) times packed B.
  void (*gemv_add)(int npanels, int k, const float* x, const float* bp, float* y);
  // One LSTM cell update for hidden size H from the gate pre-activations in ONNX order
  // (input, output, forget, cell): c = f*c + i*g, h = o*tanh(c).
  void (*lstm_cell)(int hidden, const float* gates, float* c, float* h);
  void (*sigmoid)(float* x, std::size_t n);
};

const Isa& isa();

#ifdef VELLAMOR_TESTING
// Makes isa() return the portable kernels (true) or the best ones again (false).
void use_generic_for_testing(bool generic);
#endif

}  // namespace vellamor::onnx_rt::kernels
