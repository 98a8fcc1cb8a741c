// The inference layer's kernels and model interface, apart from the voice-activity model's
// numbers (those are checked against ONNX Runtime in vad_test).

#include "platform/onnx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "platform/onnx_kernels.h"
#include "vad.h"

using namespace vellamor;
namespace k = vellamor::onnx_rt::kernels;

namespace {

struct IsaGuard {
  explicit IsaGuard(bool generic) { k::use_generic_for_testing(generic); }
  ~IsaGuard() { k::use_generic_for_testing(false); }
};

std::vector<float> random_values(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

}  // namespace

class Kernels : public ::testing::TestWithParam<bool> {};

// Every edge of the blocking: row counts around the 6- and 2-row tiles, column counts around the
// 16-wide panels, and short inner dimensions.
TEST_P(Kernels, ProductsMatchAPlainLoopOnEveryTileEdge) {
  IsaGuard isa(GetParam());
  for (int m : {1, 2, 5, 6, 7, 13}) {
    for (int n : {1, 15, 16, 17, 33, 64}) {
      for (int kk : {1, 3, 129}) {
        auto a = random_values(static_cast<std::size_t>(m) * kk, m * 1000 + n * 10 + kk);
        auto b = random_values(static_cast<std::size_t>(kk) * n, m + n + kk);
        auto bp = k::pack(b.data(), kk, n, n);
        const int ldc = k::panels(n) * k::NR;
        std::vector<float> c(static_cast<std::size_t>(m) * ldc, NAN);
        k::isa().gemm(m, k::panels(n), kk, a.data(), kk, bp.data(), c.data(), ldc);
        for (int i = 0; i < m; ++i)
          for (int j = 0; j < n; ++j) {
            double want = 0;
            for (int q = 0; q < kk; ++q) want += double(a[i * kk + q]) * b[q * n + j];
            ASSERT_NEAR(c[i * ldc + j], want, 1e-4) << "m=" << m << " n=" << n << " k=" << kk << " at " << i << "," << j;
          }
        // The transposed packing (weights stored output-major) gives the same panels.
        std::vector<float> bt(static_cast<std::size_t>(n) * kk);
        for (int q = 0; q < kk; ++q)
          for (int j = 0; j < n; ++j) bt[j * kk + q] = b[q * n + j];
        ASSERT_EQ(k::pack_transposed(bt.data(), n, kk), bp);
        // y += x B on top of what y holds.
        std::vector<float> y(ldc, 0.5f);
        k::isa().gemv_add(k::panels(n), kk, a.data(), bp.data(), y.data());
        for (int j = 0; j < n; ++j) {
          double want = 0.5;
          for (int q = 0; q < kk; ++q) want += double(a[q]) * b[q * n + j];
          ASSERT_NEAR(y[j], want, 1e-4) << "gemv n=" << n << " k=" << kk;
        }
      }
    }
  }
}

TEST_P(Kernels, ActivationsAreAccurateOverTheWholeRange) {
  IsaGuard isa(GetParam());
  std::vector<float> x;
  for (float v = -100.0f; v <= 100.0f; v += 0.037f) x.push_back(v);
  x.push_back(0.0f);
  auto s = x;
  k::isa().sigmoid(s.data(), s.size());
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(s[i], 1.0 / (1.0 + std::exp(-double(x[i]))), 2e-7) << x[i];
  // LSTM cell with hidden size 12 (one and a half vectors): gates i, o, f, g in ONNX order.
  const int h = 12;
  auto g = random_values(4 * h, 3);
  for (auto& v : g) v *= 6.0f;
  auto c = random_values(h, 4);
  auto c0 = c;
  std::vector<float> hs(h);
  k::isa().lstm_cell(h, g.data(), c.data(), hs.data());
  auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
  for (int j = 0; j < h; ++j) {
    double cn = sig(g[2 * h + j]) * c0[j] + sig(g[j]) * std::tanh(double(g[3 * h + j]));
    EXPECT_NEAR(c[j], cn, 1e-6);
    EXPECT_NEAR(hs[j], sig(g[h + j]) * std::tanh(cn), 1e-6);
  }
}

INSTANTIATE_TEST_SUITE_P(Isa, Kernels, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "generic" : "best"; });

TEST(OnnxModel, DeclarationsMustFitTheFile) {
  auto model = onnx_rt::Model::read(vad_model_bytes());
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ(model->input_count(), 3u);
  using onnx_rt::ElementType;
  const onnx_rt::SymbolicDim rows = onnx_rt::symbolic_dim("rows");
  struct Case {
    std::size_t index;
    std::vector<onnx_rt::Dim> shape;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {0, {rows, std::int64_t{576}}, nullptr},
      {0, {rows, std::int64_t{575}}, "declare input 0: axis 1 has size 575 where the model states 576"},
      {0, {rows}, "declare input 0: rank 1 where the model states 2"},
      {1, {std::int64_t{1}, std::int64_t{1}, std::int64_t{64}}, "declare input 1: axis 2 has size 64"},
      {3, {rows}, "declare input 3: the model has 3 inputs"},
  };
  for (const auto& c : cases) {
    auto r = model->declare_input(c.index, ElementType::f32, c.shape);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    }
  }
}

TEST(OnnxModel, OpenRowCountServesAnyLengthAndRowsStayIndependentBeforeTheRecurrence) {
  // Rows before the LSTM are computed block by block; a row's probability must not depend on
  // where the block boundaries fall. Running rows [0, n) and the same rows as the tail of a longer
  // run would differ (state), so compare instead runs of n rows for n across block edges.
  auto plan = load_vad_model();
  ASSERT_TRUE(plan) << plan.error();
  std::vector<float> audio = random_values(70 * FRAME, 9);
  for (auto& x : audio) x *= 0.3f;
  auto rows = vad_rows(audio);
  std::vector<float> longest;
  for (std::size_t n : {70u, 33u, 32u, 31u, 1u}) {
    std::vector<onnx_rt::Tensor> in(3);
    in[0].shape = {static_cast<std::int64_t>(n), 576};
    in[0].values.assign(rows.begin(), rows.begin() + n * 576);
    in[1].shape = in[2].shape = {1, 1, 128};
    in[1].values.assign(128, 0.0f);
    in[2].values.assign(128, 0.0f);
    auto out = plan->run(in);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ((*out)[0].values.size(), n);
    if (longest.empty()) longest = (*out)[0].values;
    // A prefix of the sequence gives the prefix of the probabilities.
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ((*out)[0].values[i], longest[i]) << "n=" << n << " row " << i;
  }
}
