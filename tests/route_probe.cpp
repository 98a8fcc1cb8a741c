// A program for the route tests: each run is a fresh process, so each detection is a first one.
//
//   route_probe both <n>   n threads ask for the talk-key route and n for the typing route, all
//                          at once; prints "hotkey <name>" / "input <name>" per thread and
//                          "hotkey_ms <slowest>" / "input_ms <slowest>".
//   route_probe hotkey <n> the same for the talk-key route only.
//   route_probe fallback   the detected route, then the portal route's fallback to manual.
//
// Output goes to the file named by PROBE_OUT; the log to $XDG_STATE_HOME/Vellamor/vellamor.log.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hotkey_route.h"
#include "input_route.h"
#include "launcher_path.h"

using namespace vellamor;
using Clock = std::chrono::steady_clock;

namespace {

std::mutex out_lock;
std::string out;

void note(const std::string& line) {
  std::lock_guard g(out_lock);
  out += line + "\n";
}

// Runs `ask` on n threads released together; returns the slowest call in ms.
template <class F>
void ask_concurrently(std::vector<std::thread>& threads, int n, const char* kind, F ask, long* slowest) {
  for (int i = 0; i < n; ++i)
    threads.emplace_back([=] {
      const auto start = Clock::now();
      std::string name(ask());
      const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      std::lock_guard g(out_lock);
      out += std::string(kind) + " " + name + "\n";
      if (ms > *slowest) *slowest = ms;
    });
}

}  // namespace

int main(int argc, char** argv) {
  override_current_exe_for_tests(std::filesystem::path("/usr/bin/vellamor"));
  const std::string mode = argc > 1 ? argv[1] : "";
  const int n = argc > 2 ? std::atoi(argv[2]) : 1;
  long hotkey_ms = 0, input_ms = 0;
  if (mode == "both" || mode == "hotkey") {
    std::vector<std::thread> threads;
    ask_concurrently(threads, n, "hotkey", [] { return route_name(current_hotkey_route()); }, &hotkey_ms);
    if (mode == "both")
      ask_concurrently(threads, n, "input", [] { return input_route_name(current_input_route()); }, &input_ms);
    for (auto& t : threads) t.join();
    note("hotkey_ms " + std::to_string(hotkey_ms));
    if (mode == "both") note("input_ms " + std::to_string(input_ms));
  } else if (mode == "fallback") {
    note("current " + std::string(route_name(current_hotkey_route())));
    note("changed " + std::to_string(fall_back_to_manual_route()));
    note("changed " + std::to_string(fall_back_to_manual_route()));
    note("current " + std::string(route_name(current_hotkey_route())));
    note("detected " + std::string(route_name(detected_hotkey_route())));
  } else {
    std::fprintf(stderr, "usage: route_probe both|hotkey <n> | fallback\n");
    return 2;
  }
  if (const char* path = std::getenv("PROBE_OUT"))
    if (FILE* f = std::fopen(path, "w")) {
      std::fputs(out.c_str(), f);
      std::fclose(f);
    }
  // A probe thread may still be stuck connecting to a bus that never answers: leave without
  // running the destructors under it.
  std::fflush(nullptr);
  std::_Exit(0);
}
