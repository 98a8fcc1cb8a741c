// Reading, checking and planning of ONNX models. Execution lives in onnx_exec.cpp, the
// arithmetic kernels in onnx_kernels.cpp.

#include "platform/onnx.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>

#include "platform/onnx_graph.h"
#include "platform/onnx_kernels.h"
#include "platform/onnx_plan.h"

namespace vellamor::onnx_rt {

using namespace detail;

// Turns the bytes of an ONNX model into a plan of typed steps. Model::read parses the protobuf and
// collects the inputs a caller has to feed, declare_input can then fix their shapes, and
// into_runnable hands the result to a Planner that fills the PlanData of a Plan. The planner first
// translates the nodes in graph order, checking shapes as it goes, then runs passes that merge,
// narrow and annotate the finished steps. Those passes communicate through the producer,
// consumers, removed and shape fields of the shared values and steps, so their order matters.
// Errors travel as Result texts, and standard exceptions from parsing and planning are converted
// to them.
struct Model::Impl {
  ::onnx::ModelProto proto;
  // The pointers lead into proto, so the Impl must stay where it was allocated. Model holds it
  // through a unique_ptr, which lets a Model move without disturbing them.
  std::vector<const ::onnx::ValueInfoProto*> inputs;  // graph inputs that are not initialisers
  // Runs parallel to inputs. An empty entry means that nothing was declared, and Planner::build
  // then takes the shape stated in the file.
  std::vector<std::optional<std::vector<Dim>>> declared;
};

Model::Model(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from Model has no Impl, and the other methods dereference it without a check, so it may
// only be assigned to or destroyed.
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::~Model() = default;

// Parses and sorts out the inputs, nothing more: unsupported operators, element types and shapes
// are reported later, by into_runnable.
Result<Model> Model::read(std::span<const std::uint8_t> bytes) {
  auto impl = std::make_unique<Impl>();
  try {
    // ParseFromArray takes its length as an int, so a larger size has to be refused before the
    // cast could change it.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX) ||
        !impl->proto.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
      return fail("read model: the bytes are not an ONNX model (protobuf parse failed)");
  } catch (const std::exception& e) {
    return fail(std::string("read model: ") + e.what());
  }
  const auto& g = impl->proto.graph();
  // A graph may list its initialisers among its inputs too, and weights would then look like
  // inputs to feed. Names found in both lists are left out, and indices count the rest: inputs x,
  // w, h with an initialiser w give x index 0 and h index 1.
  std::vector<std::string> init_names;
  for (const auto& t : g.initializer()) init_names.push_back(t.name());
  for (const auto& in : g.input())
    if (std::find(init_names.begin(), init_names.end(), in.name()) == init_names.end()) impl->inputs.push_back(&in);
  impl->declared.resize(impl->inputs.size());
  return Model(std::move(impl));
}

std::size_t Model::input_count() const { return impl_->inputs.size(); }

// Records a shape for one input once it agrees with what the file states. A refused call leaves
// the earlier declaration in place, and a later successful call replaces it. Negative sizes on
// axes the file leaves open are caught when the plan is built, in shape_of.
Result<void> Model::declare_input(std::size_t index, ElementType type, std::vector<Dim> shape) {
  auto where = "declare input " + std::to_string(index) + ": ";
  if (index >= impl_->inputs.size())
    return fail(where + "the model has " + std::to_string(impl_->inputs.size()) + " inputs");
  if (type != ElementType::f32) return fail(where + "only 32-bit float inputs are supported");
  const auto& vi = *impl_->inputs[index];
  if (vi.type().has_tensor_type() && vi.type().tensor_type().has_shape()) {
    const auto& file = vi.type().tensor_type().shape();
    if (file.dim_size() != static_cast<int>(shape.size()))
      return fail(where + "rank " + std::to_string(shape.size()) + " where the model states " +
                  std::to_string(file.dim_size()));
    // Two fixed sizes must be equal, while a name on either side is accepted. If the file states
    // [N, 576], then [1, 576] passes and [1, 512] fails on axis 1. A symbolic axis declared over a
    // fixed one also passes, and the declaration then wins over the file.
    for (int d = 0; d < file.dim_size(); ++d) {
      const auto* fixed = std::get_if<std::int64_t>(&shape[d]);
      if (file.dim(d).has_dim_value() && fixed && *fixed != file.dim(d).dim_value())
        return fail(where + "axis " + std::to_string(d) + " has size " + std::to_string(*fixed) +
                    " where the model states " + std::to_string(file.dim(d).dim_value()));
    }
  }
  impl_->declared[index] = std::move(shape);
  return {};
}

namespace {

// Supplies the operator's name for the failure text in build. The switch has no default, so a
// compiler that checks enum switches can point out an Op added without a name.
const char* op_text(Op op) {
  switch (op) {
    case Op::Pad: return "Pad";
    case Op::Unsqueeze: return "Unsqueeze";
    case Op::Squeeze: return "Squeeze";
    case Op::Reshape: return "Reshape";
    case Op::Transpose: return "Transpose";
    case Op::Slice: return "Slice";
    case Op::Conv: return "Conv";
    case Op::Pow: return "Pow";
    case Op::Add: return "Add";
    case Op::Sqrt: return "Sqrt";
    case Op::Relu: return "Relu";
    case Op::Sigmoid: return "Sigmoid";
    case Op::Lstm: return "LSTM";
    case Op::Magnitude: return "Magnitude";
  }
  return "?";
}

// Magnitude is absent from the table because it has no ONNX counterpart: fuse_magnitude creates it
// from other steps. An unknown name gives nullopt, which build reports as an unsupported operator.
std::optional<Op> op_of(const std::string& type) {
  static const std::map<std::string, Op> ops = {
      {"Pad", Op::Pad},         {"Unsqueeze", Op::Unsqueeze}, {"Squeeze", Op::Squeeze}, {"Reshape", Op::Reshape},
      {"Transpose", Op::Transpose}, {"Slice", Op::Slice},     {"Conv", Op::Conv},       {"Pow", Op::Pow},
      {"Add", Op::Add},         {"Sqrt", Op::Sqrt},           {"Relu", Op::Relu},       {"Sigmoid", Op::Sigmoid},
      {"LSTM", Op::Lstm}};
  auto it = ops.find(type);
  if (it == ops.end()) return std::nullopt;
  return it->second;
}

// Copies one weight or parameter tensor out of the protobuf, so that the plan can outlive it.
// Floats land in f and int64 values in i, with is_int telling which one holds the data.
Result<Value> read_initializer(const ::onnx::TensorProto& t) {
  Value v;
  v.name = t.name();
  v.constant = true;
  if (t.data_location() == ::onnx::TensorProto_DataLocation_EXTERNAL)
    return fail("initializer " + t.name() + ": external data is not supported");
  // Starts at 1 so that a tensor without dimensions is a scalar with one element. A zero dimension
  // makes the count 0, and the empty tensor then passes through the typed-field branch below.
  std::size_t count = 1;
  for (auto d : t.dims()) {
    if (d < 0) return fail("initializer " + t.name() + ": negative dimension");
    v.shape.push_back(SDim{d, -1});
    count *= static_cast<std::size_t>(d);
  }
  const std::string& raw = t.raw_data();
  if (t.data_type() == ::onnx::TensorProto_DataType_FLOAT) {
    if (!raw.empty()) {
      // The elements sit either in raw_data or in the typed field, and the size must agree with
      // the shape before anything is copied: a float tensor of shape [4, 3] needs 48 raw bytes.
      if (raw.size() != count * 4) return fail("initializer " + t.name() + ": raw data has the wrong size");
      v.f.resize(count);
      // ONNX stores raw data in little-endian order and the bytes are taken over unchanged, so
      // this relies on a little-endian host.
      std::memcpy(v.f.data(), raw.data(), raw.size());
    } else {
      if (static_cast<std::size_t>(t.float_data_size()) != count)
        return fail("initializer " + t.name() + ": float data has the wrong size");
      v.f.assign(t.float_data().begin(), t.float_data().end());
    }
  } else if (t.data_type() == ::onnx::TensorProto_DataType_INT64) {
    v.is_int = true;
    if (!raw.empty()) {
      if (raw.size() != count * 8) return fail("initializer " + t.name() + ": raw data has the wrong size");
      v.i.resize(count);
      std::memcpy(v.i.data(), raw.data(), raw.size());
    } else {
      if (static_cast<std::size_t>(t.int64_data_size()) != count)
        return fail("initializer " + t.name() + ": int64 data has the wrong size");
      v.i.assign(t.int64_data().begin(), t.int64_data().end());
    }
  } else {
    return fail("initializer " + t.name() + ": element type " + std::to_string(t.data_type()) + " is not supported");
  }
  return v;
}

// Returns a pointer into the node, or null when the attribute is absent. The helpers below turn
// null into a default, while the LSTM case tests it directly to see whether clip was given at all.
const ::onnx::AttributeProto* attr(const ::onnx::NodeProto& n, const char* name) {
  for (const auto& a : n.attribute())
    if (a.name() == name) return &a;
  return nullptr;
}
std::int64_t attr_int(const ::onnx::NodeProto& n, const char* name, std::int64_t dflt) {
  const auto* a = attr(n, name);
  return a ? a->i() : dflt;
}
// An absent attribute and an empty list look the same to the caller, so callers treat an empty
// result as a request for the operator's default.
std::vector<std::int64_t> attr_ints(const ::onnx::NodeProto& n, const char* name) {
  const auto* a = attr(n, name);
  if (!a) return {};
  return {a->ints().begin(), a->ints().end()};
}
std::string attr_string(const ::onnx::NodeProto& n, const char* name, std::string dflt) {
  const auto* a = attr(n, name);
  return a ? a->s() : dflt;
}

// Builds the typed step list from the graph.
class Planner {
 public:
  // Keeps a reference to the caller's PlanData, which therefore has to outlive the planner.
  explicit Planner(PlanData& p) : p_(p) {}

  Result<void> build(const Model::Impl& m);

 private:
  // Gives equal names the same index, so that two axes called N compare equal as SDim. New names
  // are appended and existing indices stay valid.
  Result<int> sym_of(const std::string& name) {
    for (std::size_t i = 0; i < p_.syms.size(); ++i)
      if (p_.syms[i] == name) return static_cast<int>(i);
    p_.syms.push_back(name);
    return static_cast<int>(p_.syms.size() - 1);
  }
  // Writes a fixed size n as {n, -1} and a named one as {1, symbol}. A dimension is thus a
  // coefficient times at most one symbol, the form the Reshape arithmetic builds on.
  Result<SShape> shape_of(const std::vector<Dim>& dims) {
    SShape s;
    for (const auto& d : dims) {
      if (const auto* n = std::get_if<std::int64_t>(&d)) {
        if (*n < 0) return fail("negative dimension");
        s.push_back(SDim{*n, -1});
      } else {
        s.push_back(SDim{1, TRY(sym_of(std::get<SymbolicDim>(d).name))});
      }
    }
    return s;
  }
  // Shapes, axes and pads have to be known while planning, so a tensor computed at run time is
  // refused. An id of -1, an optional input left out, fails here too.
  Result<std::vector<std::int64_t>> const_ints(int id, const std::string& what) {
    if (id < 0 || !p_.values[id].constant || !p_.values[id].is_int) return fail(what + " must be a constant int64 tensor");
    return p_.values[id].i;
  }
  Result<void> plan_node(const ::onnx::NodeProto& n, Step& s);
  void fuse_conv_relu();
  void narrow_sliced_convs();
  void fuse_magnitude();
  void choose_layouts();
  void mark_row_local();
  void mark_aliases();
  void drop_packed_weights();

  PlanData& p_;
  // Maps a tensor name to its index in p_.values. It holds what has been produced so far, which is
  // how build notices a node that reads a tensor too early.
  std::unordered_map<std::string, int> by_name_;
};

int add_value(PlanData& p, Value v) {
  p.values.push_back(std::move(v));
  return static_cast<int>(p.values.size() - 1);
}

// Adds the initialisers, then the inputs, then the nodes, because a node can refer only to names
// already in by_name_. Graph outputs are marked before the passes run, since several passes must
// leave such values alone.
Result<void> Planner::build(const Model::Impl& m) {
  const auto& g = m.proto.graph();
  // The default operator set goes by the empty name or by ai.onnx, and both are checked. Sets of
  // other domains pass here, but a node that uses one is refused in the node loop.
  for (const auto& op : m.proto.opset_import())
    if ((op.domain().empty() || op.domain() == "ai.onnx") && (op.version() < 13 || op.version() > 18))
      return fail("operator set version " + std::to_string(op.version()) + " is not supported (13 to 18 are)");
  for (const auto& t : g.initializer()) {
    Value v = TRY(read_initializer(t));
    int id = add_value(p_, std::move(v));
    by_name_[t.name()] = id;
  }
  for (std::size_t k = 0; k < m.inputs.size(); ++k) {
    const auto& vi = *m.inputs[k];
    Value v;
    v.name = vi.name();
    v.graph_input = true;
    if (!vi.type().has_tensor_type() || vi.type().tensor_type().elem_type() != ::onnx::TensorProto_DataType_FLOAT)
      return fail("input " + vi.name() + ": only 32-bit float inputs are supported");
    // A declared shape takes precedence over the file's. Without one, each axis in the file needs
    // a size or a name, because an anonymous axis could not be matched with any other.
    if (m.declared[k]) {
      auto s = shape_of(*m.declared[k]);
      if (!s) return fail("input " + vi.name() + ": " + s.error());
      v.shape = *s;
    } else {
      if (!vi.type().tensor_type().has_shape()) return fail("input " + vi.name() + ": no shape declared");
      for (const auto& d : vi.type().tensor_type().shape().dim()) {
        if (d.has_dim_value()) v.shape.push_back(SDim{d.dim_value(), -1});
        else if (d.has_dim_param()) v.shape.push_back(SDim{1, TRY(sym_of(d.dim_param()))});
        else return fail("input " + vi.name() + ": a dimension has neither size nor name");
      }
    }
    int id = add_value(p_, std::move(v));
    by_name_[vi.name()] = id;
    p_.inputs.push_back(id);
  }
  for (const auto& n : g.node()) {
    const std::string label = "node '" + (n.name().empty() ? n.op_type() : n.name()) + "'";
    auto op = op_of(n.op_type());
    if (!op || !(n.domain().empty() || n.domain() == "ai.onnx"))
      return fail(label + ": unsupported operator " + (n.domain().empty() ? "" : n.domain() + ".") + n.op_type());
    Step s;
    s.op = *op;
    s.name = n.name().empty() ? n.op_type() : n.name();
    for (const auto& in : n.input()) {
      // An empty name stands for an optional input that was left out. Recording it as -1 keeps the
      // later inputs at their positions, on which plan_node relies.
      if (in.empty()) {
        s.in.push_back(-1);
        continue;
      }
      auto it = by_name_.find(in);
      if (it == by_name_.end()) return fail(label + ": input '" + in + "' is not produced before this node");
      s.in.push_back(it->second);
    }
    // Has to run before the outputs are entered in by_name_, since it is what creates the output
    // values and fills s.out.
    if (auto r = plan_node(n, s); !r) return fail(label + " (" + op_text(s.op) + "): " + r.error());
    int step_id = static_cast<int>(p_.steps.size());
    // A step that reads a value twice is entered twice, so Add(x, x) gives x two consumers. The
    // checks for a single consumer in the passes below depend on that count.
    for (int id : s.in)
      if (id >= 0) p_.values[id].consumers.push_back(step_id);
    for (std::size_t k = 0; k < s.out.size(); ++k) {
      if (s.out[k] < 0) continue;
      p_.values[s.out[k]].producer = step_id;
      by_name_[p_.values[s.out[k]].name] = s.out[k];
    }
    p_.steps.push_back(std::move(s));
  }
  // Setting graph_output protects a value in the passes: it is neither folded away, narrowed,
  // stored channels-last nor overwritten in place.
  for (const auto& o : g.output()) {
    auto it = by_name_.find(o.name());
    if (it == by_name_.end()) return fail("output '" + o.name() + "' is not produced by the graph");
    if (p_.values[it->second].constant) return fail("output '" + o.name() + "' is a constant");
    p_.values[it->second].graph_output = true;
    p_.outputs.push_back(it->second);
  }
  // Folding Relu first lets the next pass see slices that followed the Relu as readers of the
  // convolution. Narrowing then turns the slices' position range into the whole axis, which
  // fuse_magnitude requires. Layouts and row groups are chosen on the steps that remain, and
  // mark_aliases needs block_local and perm_relabels, so it comes after both.
  fuse_conv_relu();
  narrow_sliced_convs();
  fuse_magnitude();
  choose_layouts();
  mark_row_local();
  mark_aliases();
  drop_packed_weights();
  return {};
}

// Checks one node against what the kernels support, derives its output shapes and copies its
// parameters into the step. Everything that can be settled from constants is settled here,
// including packed weights. On success s.out holds one entry per add_out call, with -1 for an
// output that the node does not name.
Result<void> Planner::plan_node(const ::onnx::NodeProto& n, Step& s) {
  // The reference points into p_.values, which add_out can reallocate, so it must not be used
  // after an output has been added. Input k must be present, which need_inputs guarantees for the
  // required ones.
  auto in_shape = [&](std::size_t k) -> const SShape& { return p_.values[s.in[k]].shape; };
  // The first lo inputs are required. Those from lo up to hi are optional, and callers test both
  // the size of s.in and for -1 before using one.
  auto need_inputs = [&](std::size_t lo, std::size_t hi) -> Result<void> {
    if (s.in.size() < lo || s.in.size() > hi) return fail("wrong number of inputs");
    for (std::size_t k = 0; k < lo; ++k)
      if (s.in[k] < 0) return fail("input " + std::to_string(k) + " is missing");
    return {};
  };
  auto is_float_data = [&](std::size_t k) -> Result<void> {
    if (p_.values[s.in[k]].is_int) return fail("input " + std::to_string(k) + " must be float");
    return {};
  };
  auto add_out = [&](std::size_t k, SShape shape) {
    // An LSTM may, for example, name just its final state. The -1 keeps that output at its own
    // position in s.out.
    if (static_cast<int>(k) >= n.output_size() || n.output(k).empty()) {
      s.out.push_back(-1);
      return;
    }
    Value v;
    v.name = n.output(k);
    v.shape = std::move(shape);
    s.out.push_back(add_value(p_, std::move(v)));
  };
  // Negative axes count from the end: with rank 3, -1 becomes 2, while -4 and 3 are refused.
  auto norm_axis = [](std::int64_t a, std::size_t rank) -> Result<std::size_t> {
    std::int64_t r = static_cast<std::int64_t>(rank);
    if (a < -r || a >= r) return fail("axis " + std::to_string(a) + " out of range");
    return static_cast<std::size_t>(a < 0 ? a + r : a);
  };

  switch (s.op) {
    case Op::Magnitude:
      return fail("not an ONNX operator");
    case Op::Sqrt:
    case Op::Relu:
    case Op::Sigmoid: {
      TRY(need_inputs(1, 1));
      TRY(is_float_data(0));
      add_out(0, in_shape(0));
      return {};
    }
    case Op::Add: {
      TRY(need_inputs(2, 2));
      TRY(is_float_data(0));
      TRY(is_float_data(1));
      // There is no broadcasting. Symbols take part in the comparison, so [N, 4] and [M, 4] are
      // refused even though both could turn out equal at run time.
      if (in_shape(0) != in_shape(1)) return fail("operands of different shapes are not supported");
      add_out(0, in_shape(0));
      return {};
    }
    case Op::Pow: {
      TRY(need_inputs(2, 2));
      TRY(is_float_data(0));
      const Value& e = p_.values[s.in[1]];
      if (!e.constant || e.is_int || e.f.size() != 1) return fail("the exponent must be one constant float");
      s.exponent = e.f[0];
      add_out(0, in_shape(0));
      return {};
    }
    case Op::Unsqueeze:
    case Op::Squeeze: {
      TRY(need_inputs(1, 2));
      TRY(is_float_data(0));
      // The axes arrive as an input or as an attribute, and both spellings are read. For Squeeze
      // an empty list means that all axes of size 1 go.
      std::vector<std::int64_t> axes = s.in.size() > 1 && s.in[1] >= 0 ? TRY(const_ints(s.in[1], "axes")) : attr_ints(n, "axes");
      SShape shape = in_shape(0);
      if (s.op == Op::Unsqueeze) {
        // The axes refer to the output, so its rank is the range to check against: shape [N, 576]
        // with axes [1] gives rank 3 and the output [N, 1, 576]. As no axis may repeat, exactly as
        // many places stay free as the input has axes, and src cannot run past its end.
        std::size_t rank = shape.size() + axes.size();
        std::vector<bool> is_new(rank, false);
        for (auto a : axes) {
          std::size_t ax = TRY(norm_axis(a, rank));
          if (is_new[ax]) return fail("an axis is given twice");
          is_new[ax] = true;
        }
        SShape out;
        std::size_t src = 0;
        for (std::size_t d = 0; d < rank; ++d) out.push_back(is_new[d] ? SDim{1, -1} : shape[src++]);
        s.perm = axes;  // kept for the row-local check
        add_out(0, out);
      } else {
        std::vector<bool> drop(shape.size(), false);
        if (axes.empty()) {
          // A symbolic axis is {1, symbol} and differs from {1, -1}, so it stays even though its
          // size might be 1 at run time.
          for (std::size_t d = 0; d < shape.size(); ++d) drop[d] = shape[d] == SDim{1, -1};
        }
        for (auto a : axes) {
          std::size_t ax = TRY(norm_axis(a, shape.size()));
          if (!(shape[ax] == SDim{1, -1})) return fail("squeezed axis " + std::to_string(ax) + " is not of size 1");
          drop[ax] = true;
        }
        SShape out;
        for (std::size_t d = 0; d < shape.size(); ++d)
          if (!drop[d]) out.push_back(shape[d]);
        // For a Squeeze, perm holds the dropped axes, already made non-negative. An Unsqueeze
        // keeps them as written, which is why mark_row_local tests for a negative form of axis 0
        // there and not here.
        s.perm.clear();
        for (std::size_t d = 0; d < shape.size(); ++d)
          if (drop[d]) s.perm.push_back(static_cast<std::int64_t>(d));
        add_out(0, out);
      }
      return {};
    }
    case Op::Reshape: {
      TRY(need_inputs(2, 2));
      TRY(is_float_data(0));
      if (attr_int(n, "allowzero", 0) != 0) return fail("allowzero is not supported");
      auto target = TRY(const_ints(s.in[1], "shape"));
      const SShape& src = in_shape(0);
      // Total size as a monomial coef * sym.
      SDim total{1, -1};
      // With [N, 2, 64] the total becomes 128 times N. A second symbolic axis would need a product
      // of symbols, which an SDim cannot express.
      for (const auto& d : src) {
        if (d.sym >= 0) {
          if (total.sym >= 0) return fail("more than one symbolic axis");
          total.sym = d.sym;
        }
        total.coef *= d.coef;
      }
      SShape out;
      int infer = -1;
      SDim known{1, -1};
      for (std::size_t k = 0; k < target.size(); ++k) {
        SDim d;
        if (target[k] == -1) {
          if (infer >= 0) return fail("more than one -1 in the shape");
          infer = static_cast<int>(k);
          // Holds the place of the inferred axis, which is filled in once the product of the other
          // axes is known.
          out.push_back(SDim{});
          continue;
        } else if (target[k] == 0) {
          if (k >= src.size()) return fail("a 0 in the shape refers to no input axis");
          d = src[k];
        } else if (target[k] > 0) {
          d = SDim{target[k], -1};
        } else {
          return fail("negative size in the shape");
        }
        if (d.sym >= 0) {
          if (known.sym >= 0) return fail("more than one symbolic axis");
          known.sym = d.sym;
        }
        known.coef *= d.coef;
        out.push_back(d);
      }
      if (infer >= 0) {
        // The first test also keeps the modulo from dividing by zero.
        if (known.coef == 0 || total.coef % known.coef != 0 || (known.sym >= 0 && known.sym != total.sym))
          return fail("the shape does not divide the input");
        // The inferred axis takes what the others leave over. For [N, 2, 64] and target [0, -1],
        // known is 1 times N, so the result is [N, 128]. For target [-1, 128], known is 128
        // without a symbol, so the symbol goes to the inferred axis and the result is [N, 128]
        // again.
        out[infer] = SDim{total.coef / known.coef, known.sym >= 0 ? -1 : total.sym};
      } else if (!(known == total)) {
        return fail("the shape does not match the input's size");
      }
      add_out(0, out);
      return {};
    }
    case Op::Transpose: {
      TRY(need_inputs(1, 1));
      TRY(is_float_data(0));
      const SShape& src = in_shape(0);
      s.perm = attr_ints(n, "perm");
      // Without perm the axes are reversed, as ONNX prescribes.
      if (s.perm.empty())
        for (std::size_t d = src.size(); d-- > 0;) s.perm.push_back(static_cast<std::int64_t>(d));
      if (s.perm.size() != src.size()) return fail("perm does not match the rank");
      std::vector<bool> seen(src.size(), false);
      SShape out;
      for (auto a : s.perm) {
        // The range test comes first, so seen is not indexed out of bounds. With the rank already
        // matched, having no repeats is enough to make perm a permutation.
        if (a < 0 || a >= static_cast<std::int64_t>(src.size()) || seen[a]) return fail("perm is not a permutation");
        seen[a] = true;
        out.push_back(src[a]);
      }
      // When only axes of size 1 move, the elements keep their order.
      std::vector<std::int64_t> kept;
      for (auto a : s.perm)
        if (!(src[a] == SDim{1, -1})) kept.push_back(a);
      // For shape [N, 1, 128] and perm [1, 0, 2] the kept axes are 0 and 2, still in order, so the
      // bytes need no move. For [N, 128, 4] and perm [0, 2, 1] they are 0, 2, 1, and the data must
      // be rearranged.
      s.perm_is_copy = std::is_sorted(kept.begin(), kept.end());
      add_out(0, out);
      return {};
    }
    case Op::Slice: {
      TRY(need_inputs(3, 5));
      TRY(is_float_data(0));
      const SShape& src = in_shape(0);
      auto starts = TRY(const_ints(s.in[1], "starts"));
      auto ends = TRY(const_ints(s.in[2], "ends"));
      std::vector<std::int64_t> axes;
      if (s.in.size() > 3 && s.in[3] >= 0) axes = TRY(const_ints(s.in[3], "axes"));
      else
        for (std::size_t k = 0; k < starts.size(); ++k) axes.push_back(static_cast<std::int64_t>(k));
      if (s.in.size() > 4 && s.in[4] >= 0) {
        auto steps = TRY(const_ints(s.in[4], "steps"));
        for (auto st : steps)
          if (st != 1) return fail("steps other than 1 are not supported");
      }
      if (starts.size() != ends.size() || starts.size() != axes.size()) return fail("starts, ends and axes differ in length");
      s.starts.assign(src.size(), 0);
      // An end of INT64_MAX marks an axis that is not cut. fuse_magnitude and mark_row_local look
      // for this value, so an untouched axis must keep it.
      s.ends.assign(src.size(), INT64_MAX);
      SShape out = src;
      std::vector<bool> seen(src.size(), false);
      for (std::size_t k = 0; k < axes.size(); ++k) {
        std::size_t ax = TRY(norm_axis(axes[k], src.size()));
        if (seen[ax]) return fail("an axis is sliced twice");
        seen[ax] = true;
        if (src[ax].sym >= 0) {
          // Only the full range can be accepted without knowing the size. Exporters write a huge
          // end for it, so any end from INT32_MAX up counts, and the axis keeps its 0 to INT64_MAX
          // entry.
          if (starts[k] != 0 || ends[k] < INT32_MAX) return fail("slicing a symbolic axis is not supported");
          continue;
        }
        std::int64_t dim = src[ax].coef;
        // Negative positions count from the end and the rest is clamped. On an axis of 257, a
        // start of -1 becomes 256 and an end of INT64_MAX becomes 257, leaving one element.
        auto clampi = [&](std::int64_t v) {
          if (v < 0) v += dim;
          return std::clamp<std::int64_t>(v, 0, dim);
        };
        std::int64_t b = clampi(starts[k]), e = clampi(ends[k]);
        // A reversed range becomes an empty one, which keeps the size e - b from going negative.
        if (e < b) e = b;
        s.starts[ax] = b;
        s.ends[ax] = e;
        out[ax] = SDim{e - b, -1};
      }
      add_out(0, out);
      return {};
    }
    case Op::Pad: {
      TRY(need_inputs(2, 4));
      TRY(is_float_data(0));
      const SShape& src = in_shape(0);
      std::string mode = attr_string(n, "mode", "constant");
      if (mode != "reflect" && mode != "constant") return fail("mode " + mode + " is not supported");
      s.reflect = mode == "reflect";
      auto pads = TRY(const_ints(s.in[1], "pads"));
      if (s.in.size() > 2 && s.in[2] >= 0) {
        const Value& cv = p_.values[s.in[2]];
        if (!cv.constant || cv.is_int || cv.f.size() != 1) return fail("constant_value must be one constant float");
        s.pad_value = cv.f[0];
      }
      std::vector<std::int64_t> axes;
      if (s.in.size() > 3 && s.in[3] >= 0) axes = TRY(const_ints(s.in[3], "axes"));
      else
        for (std::size_t k = 0; k < src.size(); ++k) axes.push_back(static_cast<std::int64_t>(k));
      if (pads.size() != 2 * axes.size()) return fail("pads does not match the axes");
      // ONNX lists all begins and then all ends, for the named axes. This spreads them over the
      // full rank in the same order: rank 3, axes [2] and pads [64, 32] give 0, 0, 64, 0, 0, 32.
      s.pads.assign(2 * src.size(), 0);
      for (std::size_t k = 0; k < axes.size(); ++k) {
        std::size_t ax = TRY(norm_axis(axes[k], src.size()));
        s.pads[ax] = pads[k];
        s.pads[src.size() + ax] = pads[axes.size() + k];
      }
      SShape out = src;
      for (std::size_t ax = 0; ax < src.size(); ++ax) {
        std::int64_t b = s.pads[ax], e = s.pads[src.size() + ax];
        if (b < 0 || e < 0) return fail("negative pads are not supported");
        // Comes before the symbolic test, so a symbolic axis is accepted as long as it gets no
        // padding.
        if (b == 0 && e == 0) continue;
        if (src[ax].sym >= 0) return fail("padding a symbolic axis is not supported");
        // Reflection mirrors around the edge element without repeating it, so an axis of n
        // elements can supply at most n - 1 on each side.
        if (s.reflect && (b >= src[ax].coef || e >= src[ax].coef))
          return fail("reflection pads must be smaller than the axis");
        out[ax] = SDim{src[ax].coef + b + e, -1};
      }
      add_out(0, out);
      return {};
    }
    case Op::Conv: {
      TRY(need_inputs(2, 3));
      TRY(is_float_data(0));
      const SShape& x = in_shape(0);
      const Value& w = p_.values[s.in[1]];
      if (!w.constant || w.is_int) return fail("weights must be a constant float tensor");
      if (x.size() != 3 || w.shape.size() != 3) return fail("only 1-D convolution is supported");
      if (attr_int(n, "group", 1) != 1) return fail("grouped convolution is not supported");
      for (auto d : attr_ints(n, "dilations"))
        if (d != 1) return fail("dilation is not supported");
      std::string auto_pad = attr_string(n, "auto_pad", "NOTSET");
      if (auto_pad != "NOTSET") return fail("auto_pad " + auto_pad + " is not supported");
      // ONNX orders convolution weights as output channels, input channels, kernel.
      s.cout = static_cast<int>(w.shape[0].coef);
      s.cin = static_cast<int>(w.shape[1].coef);
      s.kernel = static_cast<int>(w.shape[2].coef);
      auto ks = attr_ints(n, "kernel_shape");
      if (!ks.empty() && (ks.size() != 1 || ks[0] != s.kernel)) return fail("kernel_shape does not match the weights");
      auto strides = attr_ints(n, "strides");
      s.stride = strides.empty() ? 1 : static_cast<int>(strides[0]);
      auto pads = attr_ints(n, "pads");
      if (!pads.empty() && pads.size() != 2) return fail("pads does not match the rank");
      s.pad_begin = pads.empty() ? 0 : static_cast<int>(pads[0]);
      s.pad_end = pads.empty() ? 0 : static_cast<int>(pads[1]);
      if (s.stride < 1 || s.pad_begin < 0 || s.pad_end < 0) return fail("bad strides or pads");
      if (x[1].sym >= 0 || x[1].coef != s.cin) return fail("input channels do not match the weights");
      // A symbolic length passes through a pointwise convolution unchanged; other kernels
      // would need its size.
      const bool pointwise = s.kernel == 1 && s.stride == 1 && s.pad_begin == 0 && s.pad_end == 0;
      if (x[2].sym >= 0 && !pointwise) return fail("a symbolic length axis is only supported for kernel 1");
      // This is the distance the window can travel. A length of 640 without pads and a kernel of
      // 256 leave 384, and a stride of 128 then gives 384 / 128 + 1 = 4 positions. A symbolic
      // length uses 0 here and is copied to the output shape instead.
      std::int64_t len = x[2].sym >= 0 ? 0 : x[2].coef + s.pad_begin + s.pad_end - s.kernel;
      if (len < 0) return fail("the input is shorter than the kernel");
      // Rounded up to whole panels. The entries beyond cout stay zero.
      s.bias.assign(static_cast<std::size_t>(kernels::panels(s.cout)) * kernels::NR, 0.0f);
      if (s.in.size() > 2 && s.in[2] >= 0) {
        const Value& b = p_.values[s.in[2]];
        if (!b.constant || b.is_int || b.f.size() != static_cast<std::size_t>(s.cout)) return fail("bias does not match the weights");
        std::copy(b.f.begin(), b.f.end(), s.bias.begin());
      }
      // Inner index tap-major (tap * cin + channel): a window of a channels-last signal is then
      // one contiguous run of memory, and skipping the taps that fall on padding is skipping
      // whole rows of the panels.
      std::vector<float> tap_major(w.f.size());
      for (int co = 0; co < s.cout; ++co)
        for (int c = 0; c < s.cin; ++c)
          for (int k = 0; k < s.kernel; ++k)
            tap_major[(static_cast<std::size_t>(co) * s.kernel + k) * s.cin + c] = w.f[(static_cast<std::size_t>(co) * s.cin + c) * s.kernel + k];
      s.packed = kernels::pack_transposed(tap_major.data(), s.cout, s.cin * s.kernel);
      add_out(0, SShape{x[0], SDim{s.cout, -1}, x[2].sym >= 0 ? x[2] : SDim{len / s.stride + 1, -1}});
      return {};
    }
    case Op::Lstm: {
      TRY(need_inputs(3, 8));
      TRY(is_float_data(0));
      const SShape& x = in_shape(0);
      if (attr_string(n, "direction", "forward") != "forward") return fail("only the forward direction is supported");
      if (attr(n, "clip")) return fail("clip is not supported");
      if (attr_int(n, "input_forget", 0) != 0) return fail("input_forget is not supported");
      if (attr_int(n, "layout", 0) != 0) return fail("layout 1 is not supported");
      if (const auto* a = attr(n, "activations")) {
        std::vector<std::string> acts(a->strings().begin(), a->strings().end());
        if (acts != std::vector<std::string>{"Sigmoid", "Tanh", "Tanh"}) return fail("only the default activations are supported");
      }
      if (s.in.size() > 4 && s.in[4] >= 0) return fail("sequence_lens is not supported");
      if (s.in.size() > 7 && s.in[7] >= 0) return fail("peepholes are not supported");
      const Value& w = p_.values[s.in[1]];
      const Value& r = p_.values[s.in[2]];
      if (!w.constant || !r.constant || w.is_int || r.is_int) return fail("W and R must be constant float tensors");
      s.hidden = static_cast<int>(attr_int(n, "hidden_size", 0));
      int h = s.hidden;
      if (x.size() != 3 || x[2].sym >= 0) return fail("X must be [sequence, batch, input]");
      s.input_size = static_cast<int>(x[2].coef);
      // Comparing whole shapes also confirms that there is one direction and settles the sizes
      // that the packing below reads, 4 * h rows of input_size and of h.
      if (w.shape != SShape{{1, -1}, {4 * h, -1}, {s.input_size, -1}}) return fail("W does not match hidden_size and the input");
      if (r.shape != SShape{{1, -1}, {4 * h, -1}, {h, -1}}) return fail("R does not match hidden_size");
      s.bias_sum.assign(static_cast<std::size_t>(kernels::panels(4 * h)) * kernels::NR, 0.0f);  // whole panels
      if (s.in.size() > 3 && s.in[3] >= 0) {
        const Value& b = p_.values[s.in[3]];
        if (!b.constant || b.is_int || b.shape != SShape{{1, -1}, {8 * h, -1}}) return fail("B must be a constant [1, 8*hidden]");
        // B holds 4 * h biases for the input product followed by 4 * h for the recurrent one. Both
        // are added to the same sum, so one vector is enough: with h 128, entry 0 is b[0] +
        // b[512].
        for (int k = 0; k < 4 * h; ++k) s.bias_sum[k] = b.f[k] + b.f[4 * h + k];
      }
      // Built before the first add_out, because x refers into p_.values and could dangle once an
      // output has been appended.
      SShape state{{1, -1}, x[1], {h, -1}};
      for (std::size_t k = 5; k <= 6; ++k)
        if (s.in.size() > k && s.in[k] >= 0 && in_shape(k) != state)
          return fail(std::string(k == 5 ? "initial_h" : "initial_c") + " is not [1, batch, hidden]");
      s.w_packed = kernels::pack_transposed(w.f.data(), 4 * h, s.input_size);
      s.r_packed = kernels::pack_transposed(r.f.data(), 4 * h, h);
      // The output sequence has an extra axis for the direction, of size 1 here, between the
      // sequence and batch axes.
      add_out(0, SShape{x[0], {1, -1}, x[1], {h, -1}});
      add_out(1, state);
      add_out(2, state);
      return {};
    }
  }
  return fail("unsupported");
}

// A Relu whose input is used by nothing else is folded into the convolution before it.
void Planner::fuse_conv_relu() {
  // The convolution takes over the Relu's output value, and the value between them keeps no
  // readers. One convolution takes one Relu, so a second Relu in a row stays a step of its own.
  for (auto& relu : p_.steps) {
    if (relu.op != Op::Relu || relu.removed) continue;
    int v = relu.in[0];
    Value& mid = p_.values[v];
    // Two consumers or a graph output would still need the values from before the Relu, so they
    // rule the merge out.
    if (mid.producer < 0 || mid.graph_output || mid.consumers.size() != 1) continue;
    Step& conv = p_.steps[mid.producer];
    if (conv.op != Op::Conv || conv.relu) continue;
    conv.relu = true;
    conv.out[0] = relu.out[0];
    p_.values[relu.out[0]].producer = mid.producer;
    relu.removed = true;
    mid.consumers.clear();
  }
}

// A convolution whose output is read only by slices that all keep the same range of positions
// computes just that range (a short-time transform whose first frame is dropped, for one).
void Planner::narrow_sliced_convs() {
  // Keeps out_begin, the output shape and the slices in step: the convolution starts at the common
  // begin, its last axis shrinks, and the slices are rebased to the new origin.
  for (std::size_t ci = 0; ci < p_.steps.size(); ++ci) {
    Step& conv = p_.steps[ci];
    if (conv.op != Op::Conv || conv.removed) continue;
    Value& y = p_.values[conv.out[0]];
    const std::size_t ax = y.shape.size() - 1;
    if (y.graph_output || y.consumers.empty() || y.shape[ax].sym >= 0) continue;
    std::int64_t b = -1, e = -1;
    bool same = true;
    for (int c : y.consumers) {
      const Step& sl = p_.steps[c];
      if (sl.op != Op::Slice || sl.in[0] != conv.out[0]) {
        same = false;
        break;
      }
      // An uncut axis ends at INT64_MAX, so the end is limited to the axis length before ranges
      // are compared.
      std::int64_t sb = sl.starts[ax], se = std::min(sl.ends[ax], y.shape[ax].coef);
      // Starts were clamped to 0 or more in plan_node, so b is -1 only until the first slice has
      // been seen.
      if (b >= 0 && (sb != b || se != e)) same = false;
      b = sb;
      e = se;
    }
    if (!same || (b == 0 && e == y.shape[ax].coef) || e <= b) continue;
    // With 5 positions and slices keeping 1 to 5, out_begin becomes 1, the axis becomes 4 long and
    // the slices now read 0 to 4.
    conv.out_begin = b;
    y.shape[ax] = SDim{e - b, -1};
    for (int c : y.consumers) {
      p_.steps[c].starts[ax] = 0;
      p_.steps[c].ends[ax] = e - b;
    }
  }
}

// sqrt(a^2 + b^2) where a and b are two equally long channel ranges of one rank-3 tensor (the real
// and imaginary halves of a short-time transform) becomes one step: one pass instead of five, and
// none of the four intermediate tensors.
void Planner::fuse_magnitude() {
  // Returns the step that made a value if it has the wanted operator and the value has a single
  // reader. That reader is the pattern being matched, so the maker can be merged into it without
  // anyone else missing the value.
  auto only_use = [&](int id, Op op) -> Step* {
    if (id < 0) return nullptr;
    const Value& v = p_.values[id];
    if (v.constant || v.graph_output || v.producer < 0 || v.consumers.size() != 1) return nullptr;
    Step& s = p_.steps[v.producer];
    return s.op == op && !s.removed ? &s : nullptr;
  };
  for (std::size_t si = 0; si < p_.steps.size(); ++si) {
    Step& sq = p_.steps[si];
    if (sq.op != Op::Sqrt || sq.removed) continue;
    Step* add = only_use(sq.in[0], Op::Add);
    if (!add) continue;
    Step* pw[2] = {only_use(add->in[0], Op::Pow), only_use(add->in[1], Op::Pow)};
    // The match is exact, since any other exponent would not be a square.
    if (!pw[0] || !pw[1] || pw[0]->exponent != 2.0f || pw[1]->exponent != 2.0f) continue;
    Step* sl[2] = {only_use(pw[0]->in[0], Op::Slice), only_use(pw[1]->in[0], Op::Slice)};
    if (!sl[0] || !sl[1] || sl[0]->in[0] != sl[1]->in[0]) continue;
    const int x = sl[0]->in[0];
    const SShape& xs = p_.values[x].shape;
    if (xs.size() != 3 || xs[1].sym >= 0) continue;
    // The merged step records ranges for the channel axis alone, so both slices must take axes 0
    // and 2 in full. A symbolic axis passes only with the INT64_MAX mark.
    bool whole = true;
    for (const Step* s : sl)
      for (std::size_t d : {std::size_t{0}, std::size_t{2}})
        whole = whole && s->starts[d] == 0 && (s->ends[d] == INT64_MAX || (xs[d].sym < 0 && s->ends[d] >= xs[d].coef));
    const std::int64_t n0 = sl[0]->ends[1] - sl[0]->starts[1], n1 = sl[1]->ends[1] - sl[1]->starts[1];
    if (!whole || n0 != n1 || n0 <= 0) continue;
    sq.op = Op::Magnitude;
    // With 258 channels cut into 0 to 129 and 129 to 258, re_begin is 0, im_begin is 129 and count
    // is 129.
    sq.re_begin = sl[0]->starts[1];
    sq.im_begin = sl[1]->starts[1];
    sq.count = n0;
    sq.in = {x};
    for (Step* s : {add, pw[0], pw[1], sl[0], sl[1]}) {
      s->removed = true;
      for (int id : s->out)
        if (id >= 0) p_.values[id].consumers.clear();
    }
    // The list of readers has to match the new graph, because the layout, row and alias passes
    // decide by it. Both slices leave it, the merged step joins, and other readers of the tensor
    // stay.
    auto& xc = p_.values[x].consumers;
    const int first = static_cast<int>(sl[0] - p_.steps.data()), second = static_cast<int>(sl[1] - p_.steps.data());
    xc.erase(std::remove_if(xc.begin(), xc.end(), [&](int c) { return c == first || c == second; }), xc.end());
    xc.push_back(static_cast<int>(si));
  }
}

// Rank-3 values between convolutions are stored channels-last where every reader can take that
// form: a convolution's product is then written as it comes out of the matrix kernel, and the
// next convolution reads its windows in place. A value whose length or channel axis is 1 is the
// same bytes either way, so any reader can take it.
void Planner::choose_layouts() {
  auto either = [&](int id) {
    const SShape& sh = p_.values[id].shape;
    return sh.size() == 3 && (sh[1] == SDim{1, -1} || sh[2] == SDim{1, -1});
  };
  auto is_elementwise = [](Op op) {
    return op == Op::Pow || op == Op::Add || op == Op::Sqrt || op == Op::Relu || op == Op::Sigmoid;
  };
  // A transpose whose output, stored channels-last, is its input's bytes in order.
  for (auto& s : p_.steps) {
    if (s.removed || s.op != Op::Transpose || s.perm.size() != 3) continue;
    const SShape& src = p_.values[s.in[0]].shape;
    std::vector<std::int64_t> kept;
    // Stored channels-last, an output with axes 0, 1, 2 lies in memory in the order 0, 2, 1, so
    // the permutation is read in that order. For perm [0, 2, 1] this gives 0, 1, 2, the input's
    // own order, and no byte has to move.
    for (auto a : {s.perm[0], s.perm[2], s.perm[1]})
      if (!(src[a] == SDim{1, -1})) kept.push_back(a);
    s.perm_relabels = !s.perm_is_copy && std::is_sorted(kept.begin(), kept.end());
  }
  // Begins with every value whose producer could write channels-last and then removes those that
  // do not fit. Inputs and outputs of the graph are excluded, so their layout stays the one the
  // caller knows.
  std::vector<bool> cl(p_.values.size(), false);
  for (std::size_t id = 0; id < p_.values.size(); ++id) {
    const Value& v = p_.values[id];
    if (v.constant || v.graph_input || v.graph_output || v.producer < 0 || v.shape.size() != 3) continue;
    const Step& s = p_.steps[v.producer];
    cl[id] = s.out[0] == static_cast<int>(id) &&
             (s.op == Op::Conv || s.op == Op::Magnitude || s.op == Op::Slice || is_elementwise(s.op) ||
              (s.op == Op::Transpose && s.perm_relabels));
  }
  // Dropping one value can invalidate its neighbours, so the sweep repeats until nothing changes.
  // Entries go only from true to false, which guarantees an end.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t id = 0; id < p_.values.size(); ++id) {
      if (!cl[id]) continue;
      const Value& v = p_.values[id];
      const Step& made = p_.steps[v.producer];
      bool ok = true;
      // Steps that keep the layout of their data: all their tensor inputs must share it.
      if (made.op != Op::Conv && made.op != Op::Transpose)
        for (std::size_t k = 0; k < made.in.size(); ++k) {
          const int in = made.in[k];
          // An exponent and the bounds of a slice are parameters and have no layout to share.
          if (in < 0 || (made.op == Op::Pow && k == 1) || (made.op == Op::Slice && k > 0)) continue;
          ok = ok && !p_.values[in].constant && (cl[in] || either(in));
        }
      // A reader must be a convolution taking the value as its signal, or a layout-keeping step
      // whose own output is still channels-last. Values with an axis of size 1 skip this test.
      if (!either(static_cast<int>(id)))
        for (int c : v.consumers) {
          const Step& r = p_.steps[c];
          const bool keeps = r.op == Op::Slice || r.op == Op::Magnitude || is_elementwise(r.op);
          ok = ok && ((r.op == Op::Conv && r.in[0] == static_cast<int>(id) && r.in[1] != static_cast<int>(id)) ||
                      (keeps && r.out[0] >= 0 && cl[r.out[0]]));
        }
      if (!ok) {
        cl[id] = false;
        changed = true;
      }
    }
  }
  for (std::size_t id = 0; id < p_.values.size(); ++id) p_.values[id].channels_last = cl[id];
  // The relabelling holds only for a channels-last output. If that was dropped above, the
  // transpose has to move data after all.
  for (auto& s : p_.steps)
    if (s.op == Op::Transpose && s.perm_relabels && !cl[s.out[0]]) s.perm_relabels = false;
}

// Steps whose every row of output depends only on the same row of input run block by block, so
// that their intermediate tensors stay small and in cache whatever the number of rows.
void Planner::mark_row_local() {
  // A value has rows if its first axis is exactly one symbol. A first axis such as 2 times N, as a
  // Reshape can produce, does not qualify and gives -1.
  auto leading_sym = [&](int id) {
    const auto& sh = p_.values[id].shape;
    return !sh.empty() && sh[0].sym >= 0 && sh[0].coef == 1 ? sh[0].sym : -1;
  };
  for (auto& s : p_.steps) {
    if (s.removed) continue;
    int sym = -1;
    bool ok = true;
    // All non-constant tensors of a step must share one row symbol. Constants are the same for
    // every row and are passed over.
    auto check = [&](int id) {
      if (id < 0 || p_.values[id].constant) return;
      int ls = leading_sym(id);
      if (ls < 0 || (sym >= 0 && ls != sym)) ok = false;
      sym = ls;
    };
    // Decides by operator whether rows could mix, before any shape is looked at. Reshape may
    // regroup rows and an LSTM carries state along its sequence, so neither qualifies.
    switch (s.op) {
      case Op::Reshape:
      case Op::Lstm:
        ok = false;
        break;
      case Op::Pad:
        // The middle entry of pads is the end padding of axis 0, the first its begin padding.
        ok = s.pads[0] == 0 && s.pads[s.pads.size() / 2] == 0;
        break;
      case Op::Unsqueeze:
        // A new axis in front would turn the rows into axis 1. Axis 0 may also have been written
        // as minus the output rank, for example -3 for rank 3.
        for (auto a : s.perm) ok = ok && a != 0 && a != -static_cast<std::int64_t>(p_.values[s.out[0]].shape.size());
        break;
      case Op::Squeeze:
        for (auto a : s.perm) ok = ok && a != 0;
        break;
      case Op::Slice:
        ok = s.starts[0] == 0 && s.ends[0] == INT64_MAX;
        break;
      case Op::Transpose:
        ok = s.perm[0] == 0;
        break;
      default:
        break;
    }
    if (!ok) continue;
    for (int id : s.in) check(id);
    for (int id : s.out) check(id);
    s.row_local = ok && sym >= 0;
  }
  // Group consecutive row-local steps; values made and used only inside one group live per block.
  std::vector<int> group_of(p_.steps.size(), -1);
  for (std::size_t k = 0; k < p_.steps.size(); ++k) {
    if (p_.steps[k].removed) continue;
    bool local = p_.steps[k].row_local;
    // Neighbouring row-local steps join one group, while any other step gets a group to itself.
    // Removed steps were skipped, so they do not split a run.
    if (p_.groups.empty() || p_.groups.back().row_local != local || !local)
      p_.groups.push_back(Group{local, {}});
    p_.groups.back().steps.push_back(static_cast<int>(k));
    group_of[k] = static_cast<int>(p_.groups.size() - 1);
  }
  for (auto& v : p_.values) {
    if (v.constant || v.graph_input || v.graph_output || v.producer < 0) continue;
    int g = group_of[v.producer];
    if (!p_.groups[g].row_local) continue;
    bool inside = true;
    for (int c : v.consumers) inside = inside && group_of[c] == g;
    v.block_local = inside;
  }
}

// Weights that every reader took in packed form are not kept twice.
void Planner::drop_packed_weights() {
  // Frees the plain floats but keeps the value and its shape. A weight that some step also reads
  // as data or as an LSTM bias has to stay, as does one read by a removed step.
  for (std::size_t id = 0; id < p_.values.size(); ++id) {
    Value& v = p_.values[id];
    if (!v.constant || v.is_int || v.consumers.empty()) continue;
    bool packed_only = true;
    for (int c : v.consumers) {
      const Step& s = p_.steps[c];
      const bool conv_w = s.op == Op::Conv && s.in[1] == static_cast<int>(id) && s.in[0] != static_cast<int>(id);
      const bool lstm_wr = s.op == Op::Lstm && (s.in[1] == static_cast<int>(id) || s.in[2] == static_cast<int>(id)) &&
                           s.in[0] != static_cast<int>(id) && (s.in.size() < 4 || s.in[3] != static_cast<int>(id));
      packed_only = packed_only && !s.removed && (conv_w || lstm_wr);
    }
    // Swapping with an empty vector gives the memory back, whereas clear would keep the capacity.
    if (packed_only) std::vector<float>().swap(v.f);
  }
}

// Reshapes need no copy, and an elementwise step can overwrite an input that nobody else reads.
// Both sides must live in the same kind of memory (whole tensor or per block).
void Planner::mark_aliases() {
  // True when overwriting v's memory harms nobody: v is read only by its one consumer, and so is
  // every value that v's memory is borrowed from.
  std::function<bool(int)> sole_reader = [&](int id) {
    const Value& v = p_.values[id];
    if (v.constant || v.graph_input || v.graph_output || v.consumers.size() != 1 || v.producer < 0) return false;
    const Step& made = p_.steps[v.producer];
    return !made.alias || sole_reader(made.in[0]);
  };
  // Steps are visited in order, so the alias flags that sole_reader consults for earlier producers
  // are already final.
  for (auto& s : p_.steps) {
    if (s.removed || s.in.empty() || s.in[0] < 0 || s.out.empty() || s.out[0] < 0) continue;
    const Value& in = p_.values[s.in[0]];
    const Value& out = p_.values[s.out[0]];
    if (in.constant || in.block_local != out.block_local) continue;
    const bool reshape = s.op == Op::Unsqueeze || s.op == Op::Squeeze || s.op == Op::Reshape ||
                         (s.op == Op::Transpose && (s.perm_is_copy || s.perm_relabels));
    // Add and Pow are not in this list, so they write to memory of their own.
    const bool in_place = (s.op == Op::Relu || s.op == Op::Sqrt || s.op == Op::Sigmoid) && sole_reader(s.in[0]);
    // The caller's input tensors are never borrowed: they are read-only.
    s.alias = reshape ? !in.graph_input : in_place;
  }
}

}  // namespace

// Consumes the Model. After success it has no Impl left and its other methods must not be called.
// After a failure the Impl is still there.
Result<Plan> Model::into_runnable() && {
  try {
    auto impl = std::make_unique<Plan::Impl>();
    Planner planner(impl->data);
    if (auto r = planner.build(*impl_); !r) return fail("plan: " + r.error());
    // Comes after build, which reads through the pointers in inputs. The plan holds its own copies
    // of names, shapes and weights, so nothing in it refers to the protobuf.
    impl_.reset();  // the protobuf is no longer needed
    return Plan(std::move(impl));
  } catch (const std::exception& e) {
    return fail(std::string("plan: ") + e.what());
  }
}

}  // namespace vellamor::onnx_rt
