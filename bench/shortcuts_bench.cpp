// The talk key through the GlobalShortcuts portal: from the fake portal sending its Activated
// signal (the fake reads CLOCK_MONOTONIC right before it emits) to the hotkey edge router taking
// the Press off the edge channel, which is where it calls start_round; the same for Deactivated
// and the Release. The session is the program's own (`run_shortcuts_session`, its loop and its
// signal handlers) against the fake portal on the world's session bus; the router here is the
// program's router loop with a clock read in place of the round calls. Run it headless:
//   tests/harness/world --bus -- build-tests/bench/shortcuts_bench [holds]
// Prints the median and the maximum over the holds (default 300). The fake is Python: its send
// time is taken in the fake, so its own slowness is not counted, but the bus hop is.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fakes/fake_shortcuts.h"
#include "portal.h"

using namespace vellamor;

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-8s n=%zu median %.3f ms  max %.3f ms  (min %.3f ms)\n", what, ms.size(), ms[ms.size() / 2], ms.back(),
              ms.front());
}

}  // namespace

int main(int argc, char** argv) {
  const int holds = argc > 1 ? std::atoi(argv[1]) : 300;
  test::FakeShortcuts portal;
  auto [tx, rx] = rt::unbounded<HotkeyEdge>();
  std::thread([tx = std::move(tx)]() mutable {
    std::string why = run_shortcuts_session("<Ctrl><Alt>space", std::move(tx), shell::App());
    std::fprintf(stderr, "session ended: %s\n", why.c_str());
  }).detach();
  const auto bound_by = Clock::now() + std::chrono::seconds(20);
  while (!configure_sender()) {
    if (Clock::now() > bound_by) {
      std::fprintf(stderr, "the session did not bind\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The router's loop on a thread of its own, with the clock read where it calls start_round and
  // release_round.
  struct Arrivals {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<HotkeyEdge, std::int64_t>> seen;
  } arrivals;
  std::thread([&arrivals, rx = std::move(rx)]() mutable {
    while (auto e = rx.recv_blocking()) {
      const auto at = monotonic_ns();
      std::lock_guard g(arrivals.m);
      arrivals.seen.emplace_back(*e, at);
      arrivals.cv.notify_all();
    }
  }).detach();
  auto arrival = [&arrivals](std::size_t index, HotkeyEdge want) -> std::optional<std::int64_t> {
    std::unique_lock l(arrivals.m);
    if (!arrivals.cv.wait_for(l, std::chrono::seconds(5), [&] { return arrivals.seen.size() > index; })) return std::nullopt;
    if (arrivals.seen[index].first != want) return std::nullopt;
    return arrivals.seen[index].second;
  };
  std::vector<double> press, release;
  for (int i = 0; i < holds; ++i) {
    const auto sent = static_cast<std::int64_t>(portal.activate());
    auto got = arrival(2 * i, HotkeyEdge::Press);
    const auto sent_up = static_cast<std::int64_t>(portal.deactivate());
    auto got_up = arrival(2 * i + 1, HotkeyEdge::Release);
    if (!got || !got_up) {
      std::fprintf(stderr, "hold %d: no edge within 5 s\n", i);
      return 1;
    }
    press.push_back((*got - sent) / 1e6);
    release.push_back((*got_up - sent_up) / 1e6);
  }
  report("press", press);
  report("release", release);
  return 0;
}
