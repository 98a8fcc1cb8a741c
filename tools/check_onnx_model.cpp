// Runs the ONNX checker over a model file; the build runs it over the embedded voice-activity
// model, so that the program's load need not pay for the checker's set-up.
//   vellamor_check_onnx_model <model.onnx>     exit 0 when the checker passes it

#include <onnx/checker.h>
#include <onnx/onnx_pb.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <model.onnx>\n", argv[0]);
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary);
  if (!f.is_open()) {
    std::fprintf(stderr, "%s: cannot open\n", argv[1]);
    return 1;
  }
  const std::string bytes{std::istreambuf_iterator<char>(f), {}};
  onnx::ModelProto model;
  if (!model.ParseFromString(bytes)) {
    std::fprintf(stderr, "%s: not an ONNX model (protobuf parse failed)\n", argv[1]);
    return 1;
  }
  try {
    onnx::checker::check_model(model);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
    return 1;
  }
  return 0;
}
