#pragma once
// What the talk-key latency benches share: the moment an edge arrived, handed from the thread that
// saw it to the one that waits, and the line of figures over many edges.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

namespace keybench {

using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Arrival {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Clock::time_point> at;
};

// "<what> n=<count> median <ms> max <ms>" (at least one figure).
inline void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-8s n=%zu median %.3f ms  max %.3f ms\n", what, v.size(), v[v.size() / 2], v.back());
}

}  // namespace keybench
