#pragma once
// What every fuzz target shares. Each target file defines LLVMFuzzerTestOneInput over one parser
// of outside input; the same file links either with libFuzzer (the sanitizer build of
// scripts/fuzz) or with replay_main.cpp (the corpus replay among the ordinary tests).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace vellamor::fuzz {

inline std::string_view bytes_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A property the parser must keep for every input (a round trip, a bound). Breaking it aborts, so
// libFuzzer keeps the input as a crash and the replay fails.
[[noreturn]] inline void broken_property(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
  std::abort();
}

}  // namespace vellamor::fuzz

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::vellamor::fuzz::broken_property(#cond, __FILE__, __LINE__); \
  } while (0)
