#pragma once
// Arithmetic kernels of the inference layer, built once per instruction set: for any x86-64, for
// processors with AVX2 and FMA, and for processors with AVX-512F. Each set is its own translation
// unit compiled with that set's flags (never -march=native); the choice is made once per process
// from what the CPU and the operating system allow.

#include <cstddef>
#include <span>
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

// One matrix product C = epilogue(A B) over rows given by pointers, so that the rows of A can be
// windows of a signal read in place (a convolution without an unrolled copy of its input) and the
// rows of C can land wherever the next operator wants them.
struct Gemm {
  int m = 0;                       // rows
  int k = 0;                       // inner dimension read from each row of A
  int n = 0;                       // columns written to each row of C (the rest are left alone)
  const float* const* a = nullptr; // m row pointers, k floats each
  const float* b = nullptr;        // packed panels, starting at the first inner row used
  std::size_t panel_stride = 0;    // floats from one panel to the next (K_full * NR)
  float* const* c = nullptr;       // m row pointers, n floats each
  const float* bias = nullptr;     // panels(n) * NR floats added to every row, or none
  bool relu = false;               // max(0, x) after the bias
};

struct Isa {
  const char* name;
  void (*gemm)(const Gemm& g);
  // y (npanels*NR values) += x (K values) times packed B.
  void (*gemv_add)(int npanels, int k, const float* x, const float* bp, float* y);
  // One LSTM cell update for hidden size H from the gate pre-activations in ONNX order
  // (input, output, forget, cell): c = f*c + i*g, h = o*tanh(c).
  void (*lstm_cell)(int hidden, const float* gates, float* c, float* h);
  void (*sigmoid)(float* x, std::size_t n);
  // out = sqrt(re^2 + im^2), elementwise over n values.
  void (*magnitude)(const float* re, const float* im, float* out, std::size_t n);
};

// Every set built in, best first, and whether this processor and its operating system can run it.
std::span<const Isa* const> all_isas();
bool supported(const Isa& isa);

// The set in use: the best supported one. Test builds honour VELLAMOR_ONNX_KERNELS (a set's
// name) when the processor supports that set.
const Isa& isa();

#ifdef VELLAMOR_TESTING
// Makes isa() return `isa` (which must be supported), or the process's choice again for nullptr.
void use_isa_for_testing(const Isa* isa);
#endif

}  // namespace vellamor::onnx_rt::kernels
