#include "platform/onnx_kernels.h"

#include <cpuid.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace vellamor::onnx_rt::kernels {

namespace generic {
extern const Isa kIsa;
}
namespace avx2 {
extern const Isa kIsa;
}
namespace avx512 {
extern const Isa kIsa;
}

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

namespace {

const Isa* const kAll[] = {&avx512::kIsa, &avx2::kIsa, &generic::kIsa};

struct Cpu {
  bool avx2_fma = false;
  bool avx512f = false;
};

// The instruction sets count only when the operating system also saves their registers on a
// context switch (XCR0, read with XGETBV once CPUID says OSXSAVE): a kernel or hypervisor may
// leave the AVX-512 state off on a processor that has it.
Cpu probe() {
  Cpu cpu;
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return cpu;
  const bool fma = c & bit_FMA;
  if (!(c & bit_OSXSAVE) || !(c & bit_AVX)) return cpu;
  unsigned xcr0_lo, xcr0_hi;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  const bool ymm_state = (xcr0_lo & 0x6) == 0x6;    // SSE and AVX halves
  const bool zmm_state = (xcr0_lo & 0xe6) == 0xe6;  // plus the opmask and both ZMM parts
  if (__get_cpuid_max(0, nullptr) < 7) return cpu;
  __cpuid_count(7, 0, a, b, c, d);
  cpu.avx2_fma = ymm_state && fma && (b & bit_AVX2);
  cpu.avx512f = cpu.avx2_fma && zmm_state && (b & bit_AVX512F);
  return cpu;
}

const Cpu& cpu() {
  static const Cpu c = probe();
  return c;
}

const Isa* choose() {
#ifdef VELLAMOR_TESTING
  if (const char* want = std::getenv("VELLAMOR_ONNX_KERNELS"))
    for (const Isa* i : kAll)
      if (std::strcmp(i->name, want) == 0 && supported(*i)) return i;
#endif
  for (const Isa* i : kAll)
    if (supported(*i)) return i;
  return &generic::kIsa;
}

std::atomic<const Isa*> override_isa{nullptr};

}  // namespace

std::span<const Isa* const> all_isas() { return kAll; }

bool supported(const Isa& isa) {
  if (&isa == &avx512::kIsa) return cpu().avx512f;
  if (&isa == &avx2::kIsa) return cpu().avx2_fma;
  return true;
}

const Isa& isa() {
  static const Isa* const chosen = choose();
  const Isa* o = override_isa.load(std::memory_order_relaxed);
  return o ? *o : *chosen;
}

#ifdef VELLAMOR_TESTING
void use_isa_for_testing(const Isa* isa) { override_isa.store(isa); }
#endif

}  // namespace vellamor::onnx_rt::kernels
