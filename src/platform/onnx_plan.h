#pragma once
// Internal to the inference layer: what a built plan holds.

#include <vector>

#include "platform/onnx.h"
#include "platform/onnx_graph.h"

namespace vellamor::onnx_rt {

namespace detail {

// Consecutive steps of one kind: row-local groups run block by block over the rows.
struct Group {
  bool row_local = false;
  std::vector<int> steps;
};

struct PlanData {
  std::vector<Value> values;
  std::vector<Step> steps;
  std::vector<int> inputs;
  std::vector<int> outputs;
  std::vector<std::string> syms;
  std::vector<Group> groups;
};

}  // namespace detail

struct Plan::Impl {
  detail::PlanData data;
};

}  // namespace vellamor::onnx_rt
