#pragma once
// A small ONNX inference layer: reads a model's protobuf from memory, types it for
// declared input shapes (one named symbolic dimension may stay open), builds an optimised plan,
// and runs that plan on float tensors on the CPU.
//
// It executes exactly the operators the embedded voice-activity model uses (Pad, Unsqueeze,
// Squeeze, Reshape, Transpose, Slice, Conv, Pow, Add, Sqrt, Relu, Sigmoid, LSTM) for 32-bit
// floats; anything else is refused when the plan is built, never at run time.
//
// A plan is immutable once built: any number of threads may run it at the same time, each with
// its own working memory, which a thread keeps for its next pass.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common.h"

namespace vellamor::onnx_rt {

enum class ElementType { f32 };

// A dimension whose size is only known when the plan runs; dimensions with the same name
// must agree within one run.
struct SymbolicDim {
  std::string name;
};
inline SymbolicDim symbolic_dim(std::string name) { return SymbolicDim{std::move(name)}; }

using Dim = std::variant<std::int64_t, SymbolicDim>;

// A dense row-major float tensor.
struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

class Plan;

// A parsed and checked model whose inputs can still be declared.
class Model {
 public:
  // Parses the ModelProto in `bytes`. The ONNX checker does not run here: its set-up alone
  // costs more than the whole load, and the one model the program ships is checked when it is
  // built (tools/check_onnx_model.cpp). What a damaged or foreign model can still get wrong, the
  // planner refuses: unknown operators, attributes, shapes and weights that do not fit.
  // Errors: "read model: ...".
  static Result<Model> read(std::span<const std::uint8_t> bytes);

  Model(Model&&) noexcept;
  Model& operator=(Model&&) noexcept;
  ~Model();

  std::size_t input_count() const;

  // Declares the element type and shape of graph input `index` (initialisers do not count as
  // inputs). Fixed sizes must agree with the ones the file states.
  Result<void> declare_input(std::size_t index, ElementType type, std::vector<Dim> shape);

  // Types every value of the graph for the declared inputs, optimises, and returns the plan.
  // Errors name the node: an unknown operator, an attribute value this layer does not execute,
  // or shapes that do not fit.
  Result<Plan> into_runnable() &&;

  struct Impl;  // opaque: the parsed protobuf and the declarations

 private:
  explicit Model(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Plan {
 public:
  Plan(Plan&&) noexcept;
  Plan& operator=(Plan&&) noexcept;
  ~Plan();

  // Runs the graph on `inputs` (in the graph's input order) and returns the graph's outputs in
  // declaration order. Errors: "input N: ..." for a tensor that does not fit its declaration.
  Result<std::vector<Tensor>> run(std::span<const Tensor> inputs) const;

  std::size_t input_count() const;
  std::size_t output_count() const;
  // Which instruction set the arithmetic kernels use on this processor ("avx512f", "avx2+fma" or
  // "generic").
  static const char* kernel_isa();

 private:
  friend class Model;
  struct Impl;
  Result<std::vector<Tensor>> run_checked(std::span<const Tensor> inputs) const;
  explicit Plan(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellamor::onnx_rt
