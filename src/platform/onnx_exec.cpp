// Execution of a built plan.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <sys/mman.h>

#include "platform/onnx.h"
#include "platform/onnx_kernels.h"
#include "platform/onnx_plan.h"

namespace vellamor::onnx_rt {

using namespace detail;

Plan::Plan(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Plan::Plan(Plan&&) noexcept = default;
Plan& Plan::operator=(Plan&&) noexcept = default;
Plan::~Plan() = default;

std::size_t Plan::input_count() const { return impl_->data.inputs.size(); }
std::size_t Plan::output_count() const { return impl_->data.outputs.size(); }
const char* Plan::kernel_isa() { return kernels::isa().name; }

namespace {

// Rows handled together by a row-local group: small enough that a block's intermediates stay in
// the second-level cache, large enough that the weight panels are reused many times per load.
constexpr std::int64_t kBlockRows = 32;

std::size_t numel(const Shape& s) {
  std::size_t n = 1;
  for (auto d : s) n *= static_cast<std::size_t>(d);
  return n;
}

std::vector<std::size_t> strides_of(const Shape& s) {
  std::vector<std::size_t> st(s.size(), 1);
  for (std::size_t d = s.size(); d-- > 1;) st[d - 1] = st[d] * static_cast<std::size_t>(s[d]);
  return st;
}

struct View {
  float* p;
  Shape shape;
};

// Calls fn(outer index, flat output offset of that index) for every index of all axes but the
// last, in row-major order.
template <class Fn>
void for_each_outer(const Shape& shape, Fn fn) {
  if (shape.empty()) {
    std::vector<std::int64_t> idx;
    fn(idx);
    return;
  }
  std::size_t outer = 1;
  for (std::size_t d = 0; d + 1 < shape.size(); ++d) outer *= static_cast<std::size_t>(shape[d]);
  if (shape.back() == 0) return;
  std::vector<std::int64_t> idx(shape.size() - 1, 0);
  for (std::size_t o = 0; o < outer; ++o) {
    fn(idx);
    for (std::size_t d = idx.size(); d-- > 0;) {
      if (++idx[d] < shape[d]) break;
      idx[d] = 0;
    }
  }
}

// Working memory that is written before it is read, so never zeroed first: on large tensors the
// zeroing (and the page faults it takes) would cost more than the arithmetic.
// Large buffers ask for transparent huge pages: one page fault per 2 MiB instead of 512, which
// matters on virtual machines where faults are slow.
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  ~Buffer() { std::free(p_); }
  float* data() { return p_; }
  void resize(std::size_t n) {
    if (n <= n_) return;
    std::free(p_);
    p_ = nullptr;
    n_ = 0;
    constexpr std::size_t huge = std::size_t{2} << 20;
    const std::size_t bytes = n * sizeof(float);
    void* p = nullptr;
    if (bytes >= huge / 2) {
      const std::size_t rounded = (bytes + huge - 1) / huge * huge;
      if (posix_memalign(&p, huge, rounded) == 0) madvise(p, rounded, MADV_HUGEPAGE);
      else p = nullptr;
    }
    if (!p) p = std::malloc(bytes);
    if (!p) throw std::bad_alloc();
    p_ = static_cast<float*>(p);
    n_ = n;
  }

 private:
  float* p_ = nullptr;
  std::size_t n_ = 0;
};

struct Scratch {
  Buffer col, tmp;
  std::vector<const float*> a_rows;
  std::vector<float*> c_rows;
  std::vector<float> hs, cs;
};

// A thread's working memory, kept from one pass to the next: once a pass of some length has run
// on a thread, later passes up to that length allocate nothing and touch no new page. Buffers only
// grow; a pass may run on any thread, each with its own.
struct Workspace {
  std::vector<Buffer> store;  // whole tensors, by value id
  std::vector<Buffer> block;  // tensors of one block of rows, by value id
  Scratch sc;
};

// The tap range [k0, k1) of a window that starts at x0 on a signal of `len` samples: the taps
// outside it would multiply padding.
struct TapRange {
  int k0, k1;
  bool operator==(const TapRange&) const = default;
};
TapRange taps_inside(std::int64_t x0, std::int64_t len, int kernel) {
  const std::int64_t k0 = std::max<std::int64_t>(0, -x0), k1 = std::min<std::int64_t>(kernel, len - x0);
  return {static_cast<int>(k0), static_cast<int>(std::max(k0, k1))};
}

// A 1-D convolution as one matrix product per tap range. Reading a channels-last input (or one
// whose channel or length axis is 1, the same bytes), every window is a contiguous run of
// memory that the matrix kernel reads in place; the taps that would fall on the zero padding are
// left out of the product rather than multiplied. Other inputs are first unrolled into rows.
// The product of each output position is one row of output channels: written in place for a
// channels-last output, transposed afterwards otherwise. Bias and ReLU ride on the kernel's store.
[[gnu::noinline]] void run_conv(const Step& s, const View& x, bool x_cl, const View& y, bool y_cl, Scratch& sc) {
  const std::int64_t n = x.shape[0], len = x.shape[2], lout = y.shape[2];
  const int kd = s.cin * s.kernel;
  const std::size_t m = static_cast<std::size_t>(n * lout);
  if (m == 0) return;
  const bool out_in_place = y_cl || s.cout == 1 || lout == 1;
  if (!out_in_place) sc.tmp.resize(m * s.cout);
  float* out = out_in_place ? y.p : sc.tmp.data();  // [n, lout, cout]
  auto x0_of = [&](std::int64_t t) { return (t + s.out_begin) * s.stride - s.pad_begin; };
  kernels::Gemm g;
  g.n = s.cout;
  g.panel_stride = static_cast<std::size_t>(kd) * kernels::NR;
  g.bias = s.bias.data();
  g.relu = s.relu;
  const auto& isa = kernels::isa();
  sc.a_rows.resize(m);
  sc.c_rows.resize(m);
  if (x_cl || s.cin == 1 || len == 1) {
    // Output positions grouped by the taps their windows keep; a handful of groups at most.
    std::vector<TapRange> ranges;
    for (std::int64_t t = 0; t < lout; ++t) {
      const TapRange r = taps_inside(x0_of(t), len, s.kernel);
      if (std::find(ranges.begin(), ranges.end(), r) == ranges.end()) ranges.push_back(r);
    }
    for (const TapRange& r : ranges) {
      std::size_t rows = 0;
      for (std::int64_t b = 0; b < n; ++b)
        for (std::int64_t t = 0; t < lout; ++t) {
          const std::int64_t x0 = x0_of(t);
          if (!(taps_inside(x0, len, s.kernel) == r)) continue;
          sc.a_rows[rows] = x.p + (b * len + x0 + r.k0) * s.cin;
          sc.c_rows[rows] = out + (b * lout + t) * s.cout;
          ++rows;
        }
      if (r.k1 == r.k0) {  // a window wholly on padding: only the bias
        for (std::size_t i = 0; i < rows; ++i)
          for (int co = 0; co < s.cout; ++co) sc.c_rows[i][co] = s.relu ? std::max(s.bias[co], 0.0f) : s.bias[co];
        continue;
      }
      g.m = static_cast<int>(rows);
      g.k = (r.k1 - r.k0) * s.cin;
      g.a = sc.a_rows.data();
      g.b = s.packed.data() + static_cast<std::size_t>(r.k0) * s.cin * kernels::NR;
      g.c = sc.c_rows.data();
      isa.gemm(g);
    }
  } else {
    sc.col.resize(m * kd);
    for (std::int64_t b = 0; b < n; ++b)
      for (std::int64_t t = 0; t < lout; ++t) {
        float* row = sc.col.data() + (b * lout + t) * kd;
        const std::int64_t x0 = x0_of(t);
        for (int k = 0; k < s.kernel; ++k) {
          const std::int64_t xi = x0 + k;
          const bool inside = xi >= 0 && xi < len;
          for (int c = 0; c < s.cin; ++c) row[k * s.cin + c] = inside ? x.p[(b * s.cin + c) * len + xi] : 0.0f;
        }
        sc.a_rows[b * lout + t] = row;
        sc.c_rows[b * lout + t] = out + (b * lout + t) * s.cout;
      }
    g.m = static_cast<int>(m);
    g.k = kd;
    g.a = sc.a_rows.data();
    g.b = s.packed.data();
    g.c = sc.c_rows.data();
    isa.gemm(g);
  }
  if (!out_in_place)
    for (std::int64_t b = 0; b < n; ++b)
      for (int co = 0; co < s.cout; ++co) {
        float* dst = y.p + (b * s.cout + co) * lout;
        for (std::int64_t t = 0; t < lout; ++t) dst[t] = out[(b * lout + t) * s.cout + co];
      }
}

[[gnu::noinline]] void run_magnitude(const Step& s, const View& x, bool cl, const View& y) {
  const std::int64_t n = x.shape[0], c = x.shape[1], len = x.shape[2];
  const auto mag = kernels::isa().magnitude;
  if (cl) {
    for (std::int64_t r = 0; r < n * len; ++r)
      mag(x.p + r * c + s.re_begin, x.p + r * c + s.im_begin, y.p + r * s.count, static_cast<std::size_t>(s.count));
  } else {
    for (std::int64_t b = 0; b < n; ++b)
      for (std::int64_t k = 0; k < s.count; ++k)
        mag(x.p + (b * c + s.re_begin + k) * len, x.p + (b * c + s.im_begin + k) * len, y.p + (b * s.count + k) * len,
            static_cast<std::size_t>(len));
  }
}

[[gnu::noinline]] void run_pad(const Step& s, const View& x, const View& y) {
  const std::size_t rank = x.shape.size();
  // Source index for every output index along each axis, -1 for the constant fill. Reflection
  // mirrors around the edge sample without repeating it.
  std::vector<std::vector<std::int64_t>> map(rank);
  for (std::size_t d = 0; d < rank; ++d) {
    const std::int64_t n = x.shape[d], b = s.pads[d];
    map[d].resize(y.shape[d]);
    for (std::int64_t o = 0; o < y.shape[d]; ++o) {
      std::int64_t i = o - b;
      if (i < 0 || i >= n) {
        if (!s.reflect) i = -1;
        else i = i < 0 ? -i : 2 * (n - 1) - i;
      }
      map[d][o] = i;
    }
  }
  const auto xs = strides_of(x.shape);
  const std::int64_t last = y.shape.empty() ? 1 : y.shape.back();
  // The unpadded middle of each last-axis line is one copy; only the edges go through the map.
  const std::int64_t mid_begin = rank ? s.pads[rank - 1] : 0, mid_len = rank ? x.shape.back() : 1;
  float* out = y.p;
  for_each_outer(y.shape, [&](const std::vector<std::int64_t>& idx) {
    std::int64_t off = 0;
    bool fill = false;
    for (std::size_t d = 0; d < idx.size(); ++d) {
      std::int64_t i = map[d][idx[d]];
      if (i < 0) fill = true;
      off += i * static_cast<std::int64_t>(xs[d]);
    }
    if (fill) {
      std::fill(out, out + last, s.pad_value);
    } else {
      const std::int64_t* edge = rank ? map[rank - 1].data() : nullptr;
      auto edge_value = [&](std::int64_t k) { return edge[k] < 0 ? s.pad_value : x.p[off + edge[k]]; };
      for (std::int64_t k = 0; k < mid_begin; ++k) out[k] = edge_value(k);
      std::memcpy(out + mid_begin, x.p + off, sizeof(float) * mid_len);
      for (std::int64_t k = mid_begin + mid_len; k < last; ++k) out[k] = edge_value(k);
    }
    out += last;
  });
}

// `starts` are the first kept index per axis of x as stored.
[[gnu::noinline]] void run_slice(const std::vector<std::int64_t>& starts, const View& x, const View& y) {
  const auto xs = strides_of(x.shape);
  const std::size_t rank = x.shape.size();
  const std::int64_t last = y.shape.empty() ? 1 : y.shape.back();
  float* out = y.p;
  for_each_outer(y.shape, [&](const std::vector<std::int64_t>& idx) {
    std::size_t off = rank ? static_cast<std::size_t>(starts[rank - 1]) : 0;
    for (std::size_t d = 0; d < idx.size(); ++d) off += static_cast<std::size_t>(idx[d] + starts[d]) * xs[d];
    std::memcpy(out, x.p + off, sizeof(float) * last);
    out += last;
  });
}

[[gnu::noinline]] void run_transpose(const Step& s, const View& x, const View& y) {
  if (s.perm_is_copy || s.perm_relabels) {
    std::memcpy(y.p, x.p, sizeof(float) * numel(x.shape));
    return;
  }
  const auto xs = strides_of(x.shape);
  const std::size_t rank = y.shape.size();
  std::vector<std::size_t> step(rank);
  for (std::size_t d = 0; d < rank; ++d) step[d] = xs[s.perm[d]];
  const std::int64_t last = y.shape.back();
  float* out = y.p;
  for_each_outer(y.shape, [&](const std::vector<std::int64_t>& idx) {
    std::size_t off = 0;
    for (std::size_t d = 0; d < idx.size(); ++d) off += static_cast<std::size_t>(idx[d]) * step[d];
    for (std::int64_t k = 0; k < last; ++k) out[k] = x.p[off + k * step[rank - 1]];
    out += last;
  });
}

[[gnu::noinline]] void run_elementwise(const Step& s, const std::vector<View>& in, const View& y) {
  const std::size_t n = numel(y.shape);
  const float* a = in[0].p;
  float* o = y.p;
  switch (s.op) {
    case Op::Relu:
      for (std::size_t k = 0; k < n; ++k) o[k] = a[k] > 0.0f ? a[k] : 0.0f;
      break;
    case Op::Sqrt:
      for (std::size_t k = 0; k < n; ++k) o[k] = std::sqrt(a[k]);
      break;
    case Op::Sigmoid:
      if (o != a) std::memcpy(o, a, sizeof(float) * n);
      kernels::isa().sigmoid(o, n);
      break;
    case Op::Add: {
      const float* b = in[1].p;
      for (std::size_t k = 0; k < n; ++k) o[k] = a[k] + b[k];
      break;
    }
    case Op::Pow:
      if (s.exponent == 2.0f)
        for (std::size_t k = 0; k < n; ++k) o[k] = a[k] * a[k];
      else
        for (std::size_t k = 0; k < n; ++k) o[k] = std::pow(a[k], s.exponent);
      break;
    default:
      break;
  }
}

[[gnu::noinline]] void run_lstm(const Step& s, const std::vector<View>& in, const std::vector<View*>& out, Scratch& sc) {
  const View& x = in[0];
  const std::int64_t seq = x.shape[0], batch = x.shape[1];
  const int h = s.hidden, g4 = 4 * h;
  const int np = kernels::panels(g4);
  const int ldg = np * kernels::NR;
  const auto& k = kernels::isa();
  sc.hs.assign(static_cast<std::size_t>(batch) * h, 0.0f);
  sc.cs.assign(sc.hs.size(), 0.0f);
  if (in.size() > 5 && in[5].p) std::memcpy(sc.hs.data(), in[5].p, sizeof(float) * sc.hs.size());
  if (in.size() > 6 && in[6].p) std::memcpy(sc.cs.data(), in[6].p, sizeof(float) * sc.cs.size());
  // The input part of the gates (with both biases) for a chunk of steps at once; only the
  // recurrent part is sequential, and it adds into those rows in place. Chunks keep that buffer
  // small whatever the sequence length.
  constexpr std::int64_t chunk = 64;
  const std::size_t chunk_rows = static_cast<std::size_t>(std::min(seq, chunk) * batch);
  sc.tmp.resize(chunk_rows * ldg);
  sc.a_rows.resize(chunk_rows);
  sc.c_rows.resize(chunk_rows);
  kernels::Gemm g;
  g.k = s.input_size;
  g.n = g4;
  g.b = s.w_packed.data();
  g.panel_stride = static_cast<std::size_t>(s.input_size) * kernels::NR;
  g.bias = s.bias_sum.data();
  g.a = sc.a_rows.data();
  g.c = sc.c_rows.data();
  for (std::int64_t t0 = 0; t0 < seq; t0 += chunk) {
    const std::int64_t steps = std::min(chunk, seq - t0);
    g.m = static_cast<int>(steps * batch);
    for (int r = 0; r < g.m; ++r) {
      sc.a_rows[r] = x.p + (t0 * batch + r) * s.input_size;
      sc.c_rows[r] = sc.tmp.data() + static_cast<std::size_t>(r) * ldg;
    }
    k.gemm(g);
    for (std::int64_t t = t0; t < t0 + steps; ++t)
      for (std::int64_t b = 0; b < batch; ++b) {
        float* gates = sc.tmp.data() + ((t - t0) * batch + b) * ldg;
        float* hb = sc.hs.data() + b * h;
        float* cb = sc.cs.data() + b * h;
        k.gemv_add(np, h, hb, s.r_packed.data(), gates);
        k.lstm_cell(h, gates, cb, hb);
        if (out[0]) std::memcpy(out[0]->p + (t * batch + b) * h, hb, sizeof(float) * h);
      }
  }
  if (out.size() > 1 && out[1]) std::memcpy(out[1]->p, sc.hs.data(), sizeof(float) * sc.hs.size());
  if (out.size() > 2 && out[2]) std::memcpy(out[2]->p, sc.cs.data(), sizeof(float) * sc.cs.size());
}

void run_step(const PlanData& d, const Step& s, const std::vector<View>& in, const std::vector<View*>& out, Scratch& sc) {
  if (s.alias && s.op != Op::Relu && s.op != Op::Sqrt && s.op != Op::Sigmoid) return;  // same bytes, new shape
  auto cl = [&](int id) { return id >= 0 && d.values[id].channels_last; };
  switch (s.op) {
    case Op::Conv:
      run_conv(s, in[0], cl(s.in[0]), *out[0], cl(s.out[0]), sc);
      break;
    case Op::Magnitude:
      run_magnitude(s, in[0], cl(s.in[0]), *out[0]);
      break;
    case Op::Pad:
      run_pad(s, in[0], *out[0]);
      break;
    case Op::Slice:
      if (cl(s.in[0])) {
        // Axes 1 and 2 swap places in memory.
        auto stored = [](const View& v) { return View{v.p, {v.shape[0], v.shape[2], v.shape[1]}}; };
        run_slice({s.starts[0], s.starts[2], s.starts[1]}, stored(in[0]), stored(*out[0]));
      } else {
        run_slice(s.starts, in[0], *out[0]);
      }
      break;
    case Op::Transpose:
      run_transpose(s, in[0], *out[0]);
      break;
    case Op::Unsqueeze:
    case Op::Squeeze:
    case Op::Reshape:
      std::memcpy(out[0]->p, in[0].p, sizeof(float) * numel(out[0]->shape));
      break;
    case Op::Lstm:
      run_lstm(s, in, out, sc);
      break;
    default:
      run_elementwise(s, in, *out[0]);
      break;
  }
}

}  // namespace

Result<std::vector<Tensor>> Plan::run(std::span<const Tensor> inputs) const {
  try {
    return run_checked(inputs);
  } catch (const std::exception& e) {  // memory exhaustion: no exception leaves the layer
    return fail(std::string("run: ") + e.what());
  }
}

Result<std::vector<Tensor>> Plan::run_checked(std::span<const Tensor> inputs) const {
  const PlanData& d = impl_->data;
  if (inputs.size() != d.inputs.size())
    return fail("run: " + std::to_string(inputs.size()) + " inputs given, the model takes " + std::to_string(d.inputs.size()));
  std::vector<std::int64_t> sym(d.syms.size(), -1);
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const Value& v = d.values[d.inputs[k]];
    const Tensor& t = inputs[k];
    auto where = "input " + std::to_string(k) + " (" + v.name + "): ";
    if (t.shape.size() != v.shape.size())
      return fail(where + "rank " + std::to_string(t.shape.size()) + ", expected " + std::to_string(v.shape.size()));
    std::size_t count = 1;
    for (std::size_t a = 0; a < t.shape.size(); ++a) {
      const SDim& sd = v.shape[a];
      std::int64_t n = t.shape[a];
      if (n < 0) return fail(where + "negative size");
      count *= static_cast<std::size_t>(n);
      if (sd.sym < 0) {
        if (n != sd.coef) return fail(where + "axis " + std::to_string(a) + " has size " + std::to_string(n) + ", expected " + std::to_string(sd.coef));
        continue;
      }
      if (n % sd.coef != 0) return fail(where + "axis " + std::to_string(a) + " does not fit " + d.syms[sd.sym]);
      std::int64_t val = n / sd.coef;
      if (sym[sd.sym] >= 0 && sym[sd.sym] != val)
        return fail(where + "axis " + std::to_string(a) + " gives " + d.syms[sd.sym] + " = " + std::to_string(val) +
                    " but another input gave " + std::to_string(sym[sd.sym]));
      sym[sd.sym] = val;
    }
    if (count != t.values.size())
      return fail(where + std::to_string(t.values.size()) + " values for a shape of " + std::to_string(count));
  }
  for (std::size_t k = 0; k < sym.size(); ++k)
    if (sym[k] < 0) return fail("run: dimension " + d.syms[k] + " is not given by any input");

  const std::size_t nv = d.values.size();
  std::vector<Shape> shapes(nv);
  std::vector<float*> base(nv, nullptr);
  thread_local Workspace ws;
  if (ws.store.size() < nv) ws.store.resize(nv);
  if (ws.block.size() < nv) ws.block.resize(nv);
  auto& store = ws.store;
  for (std::size_t k = 0; k < nv; ++k) {
    const Value& v = d.values[k];
    for (const auto& sd : v.shape) shapes[k].push_back(sd.sym < 0 ? sd.coef : sd.coef * sym[sd.sym]);
    if (v.constant) base[k] = const_cast<float*>(v.f.data());
  }
  for (std::size_t k = 0; k < inputs.size(); ++k) base[d.inputs[k]] = const_cast<float*>(inputs[k].values.data());
  // Whole tensors, in step order so that a borrowed input already has its memory.
  for (const Step& s : d.steps) {
    if (s.removed) continue;
    for (int id : s.out) {
      if (id < 0 || d.values[id].block_local) continue;
      if (s.alias) {
        base[id] = base[s.in[0]];
      } else {
        store[id].resize(std::max<std::size_t>(numel(shapes[id]), 1));
        base[id] = store[id].data();
      }
    }
  }

  Scratch& sc = ws.sc;
  std::vector<View> in_views;
  std::vector<View> out_storage;
  std::vector<View*> out_views;
  auto full_view = [&](int id) { return View{id >= 0 ? base[id] : nullptr, id >= 0 ? shapes[id] : Shape{}}; };

  for (const Group& g : d.groups) {
    if (!g.row_local) {
      for (int si : g.steps) {
        const Step& s = d.steps[si];
        in_views.clear();
        for (int id : s.in) in_views.push_back(full_view(id));
        out_storage.clear();
        out_views.clear();
        for (int id : s.out) out_storage.push_back(full_view(id));
        for (std::size_t k = 0; k < s.out.size(); ++k) out_views.push_back(s.out[k] >= 0 ? &out_storage[k] : nullptr);
        run_step(d, s, in_views, out_views, sc);
      }
      continue;
    }
    // All tensors of a row-local group lead with the same symbolic axis.
    const Step& first = d.steps[g.steps.front()];
    int lead = -1;
    for (int id : first.in)
      if (id >= 0 && !d.values[id].constant) lead = id;
    const std::int64_t rows = shapes[lead][0];
    auto& block = ws.block;
    std::vector<float*> block_base(nv, nullptr);
    for (int si : g.steps) {
      const Step& s = d.steps[si];
      for (int id : s.out) {
        if (id < 0 || !d.values[id].block_local) continue;
        if (s.alias) {
          block_base[id] = block_base[s.in[0]];
        } else {
          block[id].resize(std::max<std::size_t>(numel(shapes[id]) / std::max<std::int64_t>(rows, 1) * std::min(rows, kBlockRows), 1));
          block_base[id] = block[id].data();
        }
      }
    }
    auto block_view = [&](int id, std::int64_t r0, std::int64_t nb) {
      if (id < 0) return View{nullptr, {}};
      const Value& v = d.values[id];
      if (v.constant) return full_view(id);
      Shape sh = shapes[id];
      std::size_t per_row = sh[0] ? numel(sh) / static_cast<std::size_t>(sh[0]) : 0;
      sh[0] = nb;
      if (v.block_local) return View{block_base[id], sh};
      return View{base[id] + static_cast<std::size_t>(r0) * per_row, sh};
    };
    for (std::int64_t r0 = 0; r0 < rows; r0 += kBlockRows) {
      const std::int64_t nb = std::min(kBlockRows, rows - r0);
      for (int si : g.steps) {
        const Step& s = d.steps[si];
        in_views.clear();
        for (int id : s.in) in_views.push_back(block_view(id, r0, nb));
        out_storage.clear();
        out_views.clear();
        for (int id : s.out) out_storage.push_back(block_view(id, r0, nb));
        for (std::size_t k = 0; k < s.out.size(); ++k) out_views.push_back(s.out[k] >= 0 ? &out_storage[k] : nullptr);
        run_step(d, s, in_views, out_views, sc);
      }
    }
  }

  std::vector<Tensor> result;
  for (int id : d.outputs) {
    Tensor t;
    t.shape = shapes[id];
    t.values.assign(base[id], base[id] + numel(shapes[id]));
    result.push_back(std::move(t));
  }
  return result;
}

}  // namespace vellamor::onnx_rt
