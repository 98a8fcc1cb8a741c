// The inference layer's kernels and model interface, apart from the voice-activity model's
// numbers (those are checked against ONNX Runtime in vad_test).

#include "platform/onnx.h"

#include <gtest/gtest.h>

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <random>
#include <string>

#include "platform/onnx_kernels.h"
#include "vad.h"

using namespace vellamor;
namespace k = vellamor::onnx_rt::kernels;

namespace {

// Runs a test on one kernel set, and skips it where this processor cannot run that set.
class Kernels : public ::testing::TestWithParam<const k::Isa*> {
 protected:
  // The support check comes first because the skip returns from here, so a set the processor lacks
  // is not installed and the test body does not run.
  void SetUp() override {
    if (!k::supported(*GetParam())) GTEST_SKIP() << "this processor cannot run " << GetParam()->name;
    k::use_isa_for_testing(GetParam());
  }
  // GoogleTest calls this after a skipped or failed test too, so the choice made in SetUp does not
  // stay in force for tests outside this fixture.
  void TearDown() override { k::use_isa_for_testing(nullptr); }
};

// The seed fixes the sequence, so a failure repeats on the next run, and two calls with the same
// size and seed give the same vector. Values lie in [-1, 1), which keeps the sums small enough for
// the absolute tolerances used below.
std::vector<float> random_values(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

}  // namespace

// Every edge of the blocking: row counts around the 2-, 6- and 8-row tiles of the sets, column
// counts around the 16-wide panels (the last panel partly written), short inner dimensions, and
// products that start part-way down the panels (the taps a convolution skips).
TEST_P(Kernels, ProductsMatchAPlainLoopOnEveryTileEdge) {
  // Confirms that the fixture's choice took effect; otherwise each instance could exercise the
  // same kernels and still pass.
  const auto& isa = k::isa();
  ASSERT_STREQ(isa.name, GetParam()->name);
  for (int m : {1, 2, 5, 6, 7, 8, 9, 13, 17}) {
    for (int n : {1, 15, 16, 17, 33, 64}) {
      for (int kk : {1, 3, 129}) {
        for (int skip : {0, 1}) {  // inner rows of B left out at the start
          const int kfull = kk + skip;
          auto a = random_values(static_cast<std::size_t>(m) * kk, m * 1000 + n * 10 + kk);
          auto b = random_values(static_cast<std::size_t>(kfull) * n, m + n + kk);
          // The bias is filled up to whole panels, so a kernel may load it a full panel at a time:
          // 17 columns take two panels, hence 32 values, of which the check uses 17.
          auto bias = random_values(static_cast<std::size_t>(k::panels(n)) * k::NR, n);
          auto bp = k::pack(b.data(), kfull, n, n);
          // C rows in reverse order, n wide, with a guard value after each row.
          const int ldc = n + 1;
          // With no bias the expected sum starts from zero, so the 7s, and on the second pass the
          // results of the first, also show that the product overwrites C and does not add to it.
          std::vector<float> c(static_cast<std::size_t>(m) * ldc, 7.0f);
          std::vector<const float*> arows(m);
          std::vector<float*> crows(m);
          for (int i = 0; i < m; ++i) {
            arows[i] = a.data() + static_cast<std::size_t>(i) * kk;
            // Row 0 of A goes to the last row of C, so a kernel that steps from the first row by a
            // fixed stride, and ignores the row pointers, fails for m above 1.
            crows[i] = c.data() + static_cast<std::size_t>(m - 1 - i) * ldc;
          }
          // The flag switches the bias as well: one pass is the bare product, the other adds the
          // bias and then clamps at zero.
          for (bool relu : {false, true}) {
            k::Gemm g;
            g.m = m;
            g.k = kk;
            g.n = n;
            g.a = arows.data();
            // A panel holds NR values per inner row, so leaving out a row moves the start by NR,
            // while the stride still spans the full panel. With kk = 3 and skip = 1 the panels are
            // 4 rows deep: the first read is at 16, and the second panel's at 16 + 64 = 80.
            g.b = bp.data() + static_cast<std::size_t>(skip) * k::NR;
            g.panel_stride = static_cast<std::size_t>(kfull) * k::NR;
            g.c = crows.data();
            g.bias = relu ? bias.data() : nullptr;
            g.relu = relu;
            isa.gemm(g);
            for (int i = 0; i < m; ++i) {
              for (int j = 0; j < n; ++j) {
                double want = relu ? bias[j] : 0.0;
                // The reference works on the unpacked B in double precision, with the skipped rows
                // added back to the index, so it shares neither the packing nor the rounding of
                // the kernel.
                for (int q = 0; q < kk; ++q) want += double(arows[i][q]) * b[(q + skip) * n + j];
                if (relu) want = std::max(want, 0.0);
                ASSERT_NEAR(crows[i][j], want, 1e-4) << "m=" << m << " n=" << n << " k=" << kk << " skip=" << skip
                                                     << " relu=" << relu << " at " << i << "," << j;
              }
              // The guard sits at index n of its row. For n = 15 it is the sixteenth column of the
              // panel, just where a kernel that stores a full panel would write.
              ASSERT_EQ(crows[i][n], 7.0f) << "wrote past column n: m=" << m << " n=" << n;
            }
          }
        }
        // The remaining checks skip no rows, so they stand outside the skip loop. Size and seed
        // equal those of the skip = 0 pass, which gives the same B.
        auto b = random_values(static_cast<std::size_t>(kk) * n, m + n + kk);
        auto bp = k::pack(b.data(), kk, n, n);
        // The transposed packing (weights stored output-major) gives the same panels.
        std::vector<float> bt(static_cast<std::size_t>(n) * kk);
        // Row q, column j moves to row j, column q. With kk = 3 and n = 15, b[2 * 15 + 4] goes to
        // bt[4 * 3 + 2], index 34 to index 14.
        for (int q = 0; q < kk; ++q)
          for (int j = 0; j < n; ++j) bt[j * kk + q] = b[q * n + j];
        // Exact equality is right here, since packing moves values and does no arithmetic on them.
        ASSERT_EQ(k::pack_transposed(bt.data(), n, kk), bp);
        // y += x B on top of what y holds.
        auto x = random_values(kk, 5);
        // The kernel is given a number of panels, not of columns, so y must have room for the
        // whole last panel. The starting 0.5 tells adding from overwriting.
        std::vector<float> y(k::panels(n) * k::NR, 0.5f);
        isa.gemv_add(k::panels(n), kk, x.data(), bp.data(), y.data());
        for (int j = 0; j < n; ++j) {
          double want = 0.5;
          for (int q = 0; q < kk; ++q) want += double(x[q]) * b[q * n + j];
          ASSERT_NEAR(y[j], want, 1e-4) << "gemv n=" << n << " k=" << kk;
        }
      }
    }
  }
}

TEST_P(Kernels, ActivationsAreAccurateOverTheWholeRange) {
  std::vector<float> x;
  // Adding the float step again and again need not land on zero exactly, so zero is appended after
  // the loop. At -100 the true sigmoid is about 3.7e-44, below the normal float range; the
  // absolute tolerance accepts a plain 0 there.
  for (float v = -100.0f; v <= 100.0f; v += 0.037f) x.push_back(v);
  x.push_back(0.0f);
  // The sigmoid works in place, so the inputs are kept in x for the reference.
  auto s = x;
  k::isa().sigmoid(s.data(), s.size());
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(s[i], 1.0 / (1.0 + std::exp(-double(x[i]))), 2e-7) << x[i];
  // LSTM cell with hidden size 12 (one and a half vectors): gates i, o, f, g in ONNX order.
  const int h = 12;
  auto g = random_values(4 * h, 3);
  // Widens the gate inputs to [-6, 6), which takes in both the steep middle of the curves and
  // their nearly flat ends; sigmoid(6) is about 0.9975.
  for (auto& v : g) v *= 6.0f;
  auto c = random_values(h, 4);
  // The cell overwrites c with the new state, and the reference needs the old one.
  auto c0 = c;
  std::vector<float> hs(h);
  k::isa().lstm_cell(h, g.data(), c.data(), hs.data());
  auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
  for (int j = 0; j < h; ++j) {
    // The four gates lie one after another, h values each, so the forget gate starts at 2h = 24
    // and the candidate at 3h = 36. The hidden output below uses the new cell value, not the old.
    double cn = sig(g[2 * h + j]) * c0[j] + sig(g[j]) * std::tanh(double(g[3 * h + j]));
    EXPECT_NEAR(c[j], cn, 1e-6);
    EXPECT_NEAR(hs[j], sig(g[h + j]) * std::tanh(cn), 1e-6);
  }
}

TEST_P(Kernels, MagnitudeMatchesAPlainLoop) {
  // The lengths fall just below, on and just above 4 and 16, so both full vectors and leftover
  // elements are covered; the extra output element catches a write past n.
  for (std::size_t n : {1u, 3u, 4u, 15u, 16u, 17u, 129u}) {
    auto re = random_values(n, 11), im = random_values(n, 12);
    std::vector<float> out(n + 1, 7.0f);
    k::isa().magnitude(re.data(), im.data(), out.data(), n);
    for (std::size_t j = 0; j < n; ++j) ASSERT_NEAR(out[j], std::hypot(double(re[j]), double(im[j])), 1e-6) << n;
    EXPECT_EQ(out[n], 7.0f);
  }
}

INSTANTIATE_TEST_SUITE_P(Isa, Kernels, ::testing::ValuesIn(k::all_isas().begin(), k::all_isas().end()),
                         [](const auto& info) {
                           std::string name = info.param->name;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and each must be unique, so two sets must not differ in
                           // punctuation alone. The cast keeps a negative char out of isalnum,
                           // where it would be undefined behaviour.
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

TEST(OnnxModel, DeclarationsMustFitTheFile) {
  auto model = onnx_rt::Model::read(vad_model_bytes());
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ(model->input_count(), 3u);
  using onnx_rt::ElementType;
  // One symbolic dimension stands for the open row count in several of the cases, while plain
  // numbers are fixed sizes.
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
  // All cases run in order on the same model, so the refusals for input 0 come after a valid
  // declaration of it. Index 3 is the first one past the three inputs.
  for (const auto& c : cases) {
    auto r = model->declare_input(c.index, ElementType::f32, c.shape);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r) << c.error;
      // Finding the text at position 0 means the message starts with it, so a case may give only
      // the beginning, as the one for input 1 does.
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
  // The longest run must come first, because the shorter ones are compared with it. 33, 32 and 31
  // sit just over, on and just under 32 rows, and 1 is the smallest run.
  for (std::size_t n : {70u, 33u, 32u, 31u, 1u}) {
    std::vector<onnx_rt::Tensor> in(3);
    in[0].shape = {static_cast<std::int64_t>(n), 576};
    in[0].values.assign(rows.begin(), rows.begin() + n * 576);
    // Both state inputs start from zero in each run. With any other start the recurrent part would
    // differ between runs, and the prefixes could not match.
    in[1].shape = in[2].shape = {1, 1, 128};
    in[1].values.assign(128, 0.0f);
    in[2].values.assign(128, 0.0f);
    auto out = plan->run(in);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ((*out)[0].values.size(), n);
    // Only the first run fills this, and it is then compared with itself. The comparison is exact,
    // so a block boundary may not change even the last bit of a probability.
    if (longest.empty()) longest = (*out)[0].values;
    // A prefix of the sequence gives the prefix of the probabilities.
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ((*out)[0].values[i], longest[i]) << "n=" << n << " row " << i;
  }
}

// ---- convolutions, against a plain loop -------------------------------------------------------

namespace {

// One convolution along the length axis. The pads count zeros added before and after the signal,
// and relu clamps the result after the bias.
struct ConvSpec {
  int cout, kernel, stride, pad_begin, pad_end;
  bool relu;
};

// Set at most one of the channel range and the magnitude: both add an initializer "axes" and can
// both produce "s". A channel range also needs a real first convolution, since its slice reads
// "a".
struct ConvChain {
  const char* what;
  int cin, len;
  ConvSpec first;
  // The range is half-open: {3, 21} keeps channels 3 to 20, 18 in all.
  std::optional<std::array<int, 2>> channels;  // a channel range of the first output, sliced
  std::optional<ConvSpec> second;
  // sqrt(a^2 + b^2) of channel ranges [re, re + count) and [im, im + count) instead of a slice.
  std::optional<std::array<int, 3>> magnitude = {};
};

using Signal = std::vector<double>;  // [n, c, l]

// Computes the convolution straight from its definition. Weights are laid out [output channel,
// input channel, tap], and the output length is returned through lout, which the caller needs to
// index the result.
Signal conv_ref(const Signal& x, int n, int cin, int len, const std::vector<float>& w, const std::vector<float>& b,
                const ConvSpec& s, int& lout) {
  // Integer division drops a last window that does not fit. Length 6 with pads 1 and 1, kernel 3
  // and stride 2 gives 5 / 2 + 1 = 3 positions.
  lout = (len + s.pad_begin + s.pad_end - s.kernel) / s.stride + 1;
  Signal y(static_cast<std::size_t>(n) * s.cout * lout);
  for (int i = 0; i < n; ++i)
    for (int co = 0; co < s.cout; ++co)
      for (int t = 0; t < lout; ++t) {
        double acc = b[co];
        for (int c = 0; c < cin; ++c)
          for (int q = 0; q < s.kernel; ++q) {
            // Position in the unpadded signal; taps outside it meet zeros and are left out. With
            // length 2, kernel 1 and pads of 2, the six outputs read positions -2 to 3, so only
            // the middle two see input and the others hold the bias alone, clamped if relu is set.
            const int xi = t * s.stride - s.pad_begin + q;
            if (xi >= 0 && xi < len) acc += double(w[(co * cin + c) * s.kernel + q]) * x[(i * cin + c) * len + xi];
          }
        y[(i * s.cout + co) * lout + t] = s.relu ? std::max(acc, 0.0) : acc;
      }
  return y;
}

// A model: x [n, cin, len] -> Conv (-> Relu) (-> Slice of channels) (-> Conv (-> Relu)) -> y.
std::string conv_model(const ConvChain& cc, const std::vector<float>& w1, const std::vector<float>& b1,
                       const std::vector<float>& w2, const std::vector<float>& b2) {
  onnx::ModelProto m;
  m.set_ir_version(8);
  // In this operator set Slice takes its starts, ends and axes as inputs, not attributes, which is
  // why they are added as integer initializers below.
  m.add_opset_import()->set_version(18);
  auto* g = m.mutable_graph();
  g->set_name("convs");
  auto io = [](onnx::ValueInfoProto* v, const char* name, std::vector<std::int64_t> dims) {
    v->set_name(name);
    auto* t = v->mutable_type()->mutable_tensor_type();
    t->set_elem_type(onnx::TensorProto::FLOAT);
    for (auto d : dims) {
      // A negative size marks an open dimension, written as the symbol "n" in place of a number.
      if (d < 0) t->mutable_shape()->add_dim()->set_dim_param("n");
      else t->mutable_shape()->add_dim()->set_dim_value(d);
    }
  };
  io(g->add_input(), "x", {-1, cc.cin, cc.len});
  io(g->add_output(), "y", {});
  // A shape left out means that nothing is stated about the output, whereas a shape with no
  // dimensions would declare a scalar.
  g->mutable_output(0)->mutable_type()->mutable_tensor_type()->clear_shape();
  auto floats = [&](const char* name, std::vector<std::int64_t> dims, const std::vector<float>& v) {
    auto* t = g->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::FLOAT);
    for (auto d : dims) t->add_dims(d);
    for (float x : v) t->add_float_data(x);
  };
  auto ints = [&](const char* name, std::vector<std::int64_t> v) {
    auto* t = g->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::INT64);
    t->add_dims(static_cast<std::int64_t>(v.size()));
    for (auto x : v) t->add_int64_data(x);
  };
  auto conv = [&](const ConvSpec& s, int cin, const char* in, const char* wname, const char* bname, std::string out,
                  const std::vector<float>& w, const std::vector<float>& b) {
    floats(wname, {s.cout, cin, s.kernel}, w);
    floats(bname, {s.cout}, b);
    auto* n = g->add_node();
    n->set_op_type("Conv");
    n->set_name(out);
    n->add_input(in);
    n->add_input(wname);
    n->add_input(bname);
    // With relu the convolution writes to a "_pre" name and the Relu node takes the final one, so
    // whatever reads the result uses the same name in both cases.
    const std::string conv_out = s.relu ? out + "_pre" : out;
    n->add_output(conv_out);
    auto* a = n->add_attribute();
    a->set_name("strides");
    a->set_type(onnx::AttributeProto::INTS);
    a->add_ints(s.stride);
    a = n->add_attribute();
    // ONNX lists all begin pads before all end pads; with a single spatial axis that is just these
    // two. Group and dilations are not given and so default to 1.
    a->set_name("pads");
    a->set_type(onnx::AttributeProto::INTS);
    a->add_ints(s.pad_begin);
    a->add_ints(s.pad_end);
    if (s.relu) {
      auto* r = g->add_node();
      r->set_op_type("Relu");
      r->set_name(out + "_relu");
      r->add_input(conv_out);
      r->add_output(out);
    }
  };
  auto node = [&](const char* type, std::vector<std::string> in, std::string out) {
    auto* n = g->add_node();
    n->set_op_type(type);
    n->set_name(out);
    for (auto& i : in) n->add_input(i);
    n->add_output(out);
  };
  // The last node added must write "y", the graph's output, so each stage first finds out whether
  // another follows it.
  const bool last_is_first = !cc.channels && !cc.second && !cc.magnitude;
  // A first convolution with no output channels stands for none: the input goes straight on.
  if (cc.first.cout > 0) conv(cc.first, cc.cin, "x", "w1", "b1", last_is_first ? "y" : "a", w1, b1);
  // From here on, mid names the value that the next stage reads and mid_channels its channel
  // count; each stage updates both.
  std::string mid = cc.first.cout > 0 ? "a" : "x";
  int mid_channels = cc.first.cout > 0 ? cc.first.cout : cc.cin;
  if (cc.magnitude) {
    const auto [re, im, count] = *cc.magnitude;
    ints("re_begin", {re});
    ints("re_end", {re + count});
    ints("im_begin", {im});
    ints("im_end", {im + count});
    ints("axes", {1});
    // An empty dimension list makes this a scalar, which the Pow nodes broadcast over their whole
    // input.
    floats("two", {}, {2.0f});
    node("Slice", {mid, "re_begin", "re_end", "axes"}, "re");
    node("Slice", {mid, "im_begin", "im_end", "axes"}, "im");
    node("Pow", {"re", "two"}, "re2");
    node("Pow", {"im", "two"}, "im2");
    node("Add", {"re2", "im2"}, "sum");
    node("Sqrt", {"sum"}, cc.second ? "s" : "y");
    // When no second convolution follows, the result is already called "y" and this name is not
    // read again.
    mid = "s";
    mid_channels = count;
  }
  if (cc.channels) {
    ints("starts", {(*cc.channels)[0]});
    ints("ends", {(*cc.channels)[1]});
    ints("axes", {1});
    auto* n = g->add_node();
    n->set_op_type("Slice");
    n->set_name("slice");
    for (const char* in : {"a", "starts", "ends", "axes"}) n->add_input(in);
    n->add_output(cc.second ? "s" : "y");
    mid = "s";
    mid_channels = (*cc.channels)[1] - (*cc.channels)[0];
  }
  // Added last because ONNX wants nodes in topological order, each after those that produce its
  // inputs.
  if (cc.second) conv(*cc.second, mid_channels, mid.c_str(), "w2", "b2", "y", w2, b2);
  return m.SerializeAsString();
}

}  // namespace

// The ways a convolution reads and writes: a graph input unrolled into rows, windows read in place
// from a channels-last value (also after a channel slice or a spectrum's magnitude), windows
// partly or wholly on padding, strides, uneven pads, output channels that end part-way through a
// panel, and a channel-major graph output. Rows cross the executor's blocks (37 rows).
TEST_P(Kernels, ConvolutionsMatchAPlainLoopInEveryLayout) {
  // The sizes are picked against 16-wide panels: 17 outputs spill one channel into a second panel,
  // and the slice from 3 to 21 neither starts nor ends on a panel edge.
  const ConvChain cases[] = {
      {"graph input unrolled, output transposed", 3, 7, {5, 3, 2, 1, 1, true}, {}, {}},
      {"channels-last between two convolutions", 2, 9, {20, 3, 1, 1, 1, true}, {}, ConvSpec{17, 3, 2, 1, 1, false}},
      {"channel slice of a channels-last value", 3, 6, {24, 3, 1, 1, 1, false}, std::array<int, 2>{3, 21},
       ConvSpec{8, 3, 1, 0, 2, true}},
      {"windows wholly on padding", 1, 2, {4, 1, 1, 2, 2, true}, {}, {}},
      {"length 1: two of three taps on padding", 6, 1, {10, 3, 1, 1, 1, false}, {}, ConvSpec{3, 3, 1, 1, 1, true}},
      {"wide kernel, stride 3, uneven pads", 4, 11, {7, 5, 3, 2, 1, true}, {}, ConvSpec{3, 3, 1, 1, 1, false}},
      {"one output channel", 5, 8, {1, 3, 1, 1, 1, false}, {}, ConvSpec{2, 1, 1, 0, 0, false}},
      {"magnitude of a channel-major graph input", 6, 5, {0, 0, 1, 0, 0, false}, {}, {}, std::array<int, 3>{0, 3, 3}},
      {"magnitude between channels-last convolutions", 2, 6, {10, 3, 1, 1, 1, false}, {}, ConvSpec{4, 3, 2, 1, 1, true},
       std::array<int, 3>{5, 1, 4}},
  };
  const int n = 37;
  for (const auto& cc : cases) {
    SCOPED_TRACE(cc.what);
    auto w1 = random_values(static_cast<std::size_t>(cc.first.cout) * cc.cin * cc.first.kernel, 1);
    auto b1 = random_values(cc.first.cout, 2);
    // Must agree with the channel count that conv_model works out for itself, because the size of
    // the second convolution's weights depends on it.
    const int mid_c = cc.magnitude ? (*cc.magnitude)[2]
                      : cc.channels ? (*cc.channels)[1] - (*cc.channels)[0]
                      : cc.first.cout > 0 ? cc.first.cout : cc.cin;
    std::vector<float> w2, b2;
    if (cc.second) {
      w2 = random_values(static_cast<std::size_t>(cc.second->cout) * mid_c * cc.second->kernel, 3);
      b2 = random_values(cc.second->cout, 4);
    }
    const std::string bytes = conv_model(cc, w1, b1, w2, b2);
    // The view points into bytes, which stays alive until the end of this pass of the loop.
    auto model = onnx_rt::Model::read({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    ASSERT_TRUE(model) << model.error();
    ASSERT_TRUE(model->declare_input(0, onnx_rt::ElementType::f32,
                                     {onnx_rt::symbolic_dim("n"), std::int64_t{cc.cin}, std::int64_t{cc.len}}));
    // The model is moved from here and must not be used afterwards; the declaration of its input
    // has to come before.
    auto plan = std::move(*model).into_runnable();
    ASSERT_TRUE(plan) << plan.error();
    auto x = random_values(static_cast<std::size_t>(n) * cc.cin * cc.len, 5);
    std::vector<onnx_rt::Tensor> in(1);
    in[0].shape = {n, cc.cin, cc.len};
    in[0].values = x;
    auto out = plan->run(in);
    ASSERT_TRUE(out) << out.error();

    // len, want and c describe the signal at the current stage. Each stage that changes the shape
    // must update them together, since the next one computes its indices from them.
    int len = cc.len;
    Signal want(x.begin(), x.end());
    int c = cc.cin;
    if (cc.first.cout > 0) {
      want = conv_ref(want, n, cc.cin, cc.len, w1, b1, cc.first, len);
      c = cc.first.cout;
    }
    if (cc.magnitude) {
      const auto [re, im, count] = *cc.magnitude;
      // Channel re + k is paired with im + k. In the last case, with ranges starting at 5 and 1,
      // output channel 0 combines channels 5 and 1, so the second range lies before the first.
      Signal mag(static_cast<std::size_t>(n) * count * len);
      for (int i = 0; i < n; ++i)
        for (int k = 0; k < count; ++k)
          for (int t = 0; t < len; ++t)
            mag[(i * count + k) * len + t] =
                std::hypot(float(want[(i * c + re + k) * len + t]), float(want[(i * c + im + k) * len + t]));
      want = std::move(mag);
      c = count;
    }
    if (cc.channels) {
      // Channels are renumbered from zero: with the range {3, 21}, output channel 0 is input
      // channel 3.
      Signal sliced(static_cast<std::size_t>(n) * mid_c * len);
      for (int i = 0; i < n; ++i)
        for (int k = 0; k < mid_c; ++k)
          for (int t = 0; t < len; ++t) sliced[(i * mid_c + k) * len + t] = want[(i * c + (*cc.channels)[0] + k) * len + t];
      want = std::move(sliced);
      c = mid_c;
    }
    if (cc.second) {
      int len2 = 0;
      want = conv_ref(want, n, c, len, w2, b2, *cc.second, len2);
      c = cc.second->cout;
      len = len2;
    }
    // Checked before the values, since the loop below indexes the output by the reference's size.
    // For the first case the shape is 37 x 5 x 4, as (7 + 2 - 3) / 2 + 1 = 4.
    ASSERT_EQ((*out)[0].shape, (std::vector<std::int64_t>{n, c, len}));
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR((*out)[0].values[i], want[i], 1e-4) << i;
  }
}
