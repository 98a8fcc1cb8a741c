#pragma once
// Internal to the inference layer: the typed graph that a plan executes.

#include <cstdint>
#include <string>
#include <vector>

namespace vellamor::onnx_rt::detail {

// A size known at planning time as coef, or coef times a symbolic dimension.
struct SDim {
  std::int64_t coef = 1;
  int sym = -1;
  bool operator==(const SDim&) const = default;
};
using SShape = std::vector<SDim>;
using Shape = std::vector<std::int64_t>;

// Magnitude is not an ONNX operator: the planner makes it from sqrt(slice^2 + slice^2) of one tensor.
enum class Op { Pad, Unsqueeze, Squeeze, Reshape, Transpose, Slice, Conv, Pow, Add, Sqrt, Relu, Sigmoid, Lstm, Magnitude };

struct Value {
  std::string name;
  SShape shape;
  bool constant = false;
  bool is_int = false;
  std::vector<float> f;         // constant floats
  std::vector<std::int64_t> i;  // constant integers
  int producer = -1;            // step index
  std::vector<int> consumers;   // step indices
  bool graph_input = false;
  bool graph_output = false;
  bool block_local = false;  // lives only inside one block of rows
  // A rank-3 value [N, C, L] stored as [N, L, C]: what a convolution's product gives without a
  // transpose, and what the next convolution reads without unrolling its input.
  bool channels_last = false;
};

struct Step {
  Op op;
  std::string name;
  std::vector<int> in;   // value ids; -1 for an omitted optional input
  std::vector<int> out;  // value ids; -1 for an omitted output
  bool row_local = false;
  bool removed = false;
  // The output reuses the input's memory: a pure reshape (nothing to do) or an elementwise
  // step whose input nobody else reads (done in place).
  bool alias = false;

  // Pad: begin values for every axis, then end values; reflect or constant mode.
  std::vector<std::int64_t> pads;
  bool reflect = false;
  float pad_value = 0.0f;
  // Slice: start and length per axis (whole axis where not sliced).
  std::vector<std::int64_t> starts;
  std::vector<std::int64_t> ends;  // exclusive; INT64_MAX means "to the end" on a symbolic axis
  // Transpose
  std::vector<std::int64_t> perm;
  bool perm_is_copy = false;  // only axes of size 1 move: the data stays in order
  // The output is stored channels-last and that storage is the input's bytes as they are.
  bool perm_relabels = false;
  // Conv (1-D)
  int cin = 0, cout = 0, kernel = 0, stride = 1, pad_begin = 0, pad_end = 0;
  std::int64_t out_begin = 0;  // first output position computed (later ones nobody reads)
  bool relu = false;
  std::vector<float> bias;    // padded to whole panels
  std::vector<float> packed;  // weights as packed panels, columns = output channels, rows tap-major
  // Magnitude: the two channel ranges [re, re + count) and [im, im + count) of axis 1.
  std::int64_t re_begin = 0, im_begin = 0, count = 0;
  // Pow
  float exponent = 1.0f;
  // LSTM
  int hidden = 0, input_size = 0;
  std::vector<float> w_packed, r_packed, bias_sum;
};

}  // namespace vellamor::onnx_rt::detail
