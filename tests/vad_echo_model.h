#pragma once
// A stand-in voice-activity model for tests that must drive the speech count with exact values.
#include <onnx/onnx_pb.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

// A stand-in model with the same interface whose probability for each row is the row's first
// hop sample, so that the counting rule can be driven with exact values. With `every_value`, its
// first output is instead every value of every row: far more than one probability per row.
inline std::string echo_model(bool every_value = false) {
  onnx::ModelProto m;
  m.set_ir_version(8);
  auto* op = m.add_opset_import();
  op->set_domain("");
  op->set_version(18);
  auto* g = m.mutable_graph();
  g->set_name("main_graph");
  auto add_input = [&](onnx::ValueInfoProto* v, const char* name, std::vector<std::variant<int, const char*>> dims) {
    v->set_name(name);
    auto* t = v->mutable_type()->mutable_tensor_type();
    t->set_elem_type(onnx::TensorProto::FLOAT);
    for (auto d : dims) {
      auto* dim = t->mutable_shape()->add_dim();
      if (std::holds_alternative<int>(d)) dim->set_dim_value(std::get<int>(d));
      else dim->set_dim_param(std::get<const char*>(d));
    }
  };
  add_input(g->add_input(), "input", {"seq_len", 576});
  add_input(g->add_input(), "h", {1, 1, 128});
  add_input(g->add_input(), "c", {1, 1, 128});
  add_input(g->add_output(), "speech_probs", {"seq_len"});
  add_input(g->add_output(), "hn", {1, 1, 128});
  add_input(g->add_output(), "cn", {1, 1, 128});
  auto ints = [&](const char* name, std::vector<std::int64_t> v) {
    auto* t = g->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::INT64);
    t->add_dims(static_cast<std::int64_t>(v.size()));
    for (auto x : v) t->add_int64_data(x);
  };
  ints("starts", {64});
  ints("ends", {65});
  ints("axes", {1});
  ints("shape", {-1});
  auto node = [&](const char* type, std::vector<std::string> in, std::vector<std::string> out) {
    auto* n = g->add_node();
    n->set_op_type(type);
    n->set_name(out[0]);
    for (auto& s : in) n->add_input(s);
    for (auto& s : out) n->add_output(s);
  };
  if (every_value) {
    node("Reshape", {"input", "shape"}, {"speech_probs"});
  } else {
    node("Slice", {"input", "starts", "ends", "axes"}, {"first"});
    node("Reshape", {"first", "shape"}, {"speech_probs"});
  }
  node("Relu", {"h"}, {"hn"});
  node("Relu", {"c"}, {"cn"});
  return m.SerializeAsString();
}
