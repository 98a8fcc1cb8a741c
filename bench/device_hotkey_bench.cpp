// The talk key from the keyboard devices: from an input_event written to a keyboard's node (a FIFO
// of the test fixture) to the route's press entered, which is where the program calls start_round,
// and the same for the release. The route runs as in the program: the logind check every 250 ms
// against the fake logind, the reports taken every 10 ms, so the figures are bounded by that poll
// (the edges are written at random points of it).
// Run it headless, from the repository:
//   VELLAMOR_SOURCE_DIR=$PWD tests/harness/world --bus -- build-tests/bench/device_hotkey_bench [presses]
// Prints the median and the maximum over the presses, and the same for the releases; the X11
// route's figures for the same hold come from hotkey_bench.
#include <linux/input.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "device_hotkey.h"
#include "fakes/bus_peer.h"
#include "key_latency.h"
#include "keyboard_fixture.h"

namespace {

using keybench::Clock;
using keybench::ms;
using keybench::report;
using namespace vellamor;

using keybench::Arrival;

}  // namespace

int run(int presses) {
  test::TempDir dir;
  test::write_bytes(dir.path() / "session", "Active=true\nLockedHint=false\n");
  auto logind = test::start_fake("fake_logind.py", {(dir.path() / "ready").string(), (dir.path() / "session").string()},
                                 (dir.path() / "ready").string());
  if (logind.pid() <= 0) {
    std::fprintf(stderr, "the fake logind did not start (run inside tests/harness/world --bus)\n");
    return 1;
  }
  test::Keyboards keys;
  keys.plug("event0");

  Arrival arrival;
  auto arrived = [&arrival](shell::App&) {
    std::lock_guard g(arrival.m);
    arrival.at = Clock::now();
    arrival.cv.notify_all();
  };
  const DeviceRouteCalls calls{.press = arrived, .release = arrived, .abort = {}, .changed = {}};
  std::thread([calls] { listen_device_hotkey(shell::App(), calls); }).detach();
  if (!test::eventually([] { return !device_hotkey_problem(); }, std::chrono::seconds(20))) {
    std::fprintf(stderr, "the route did not start listening: %s\n", device_hotkey_problem().value_or("").c_str());
    return 1;
  }

  // Each edge is written at a random point of the 10 ms poll: written right after the previous call
  // came, it would always land just after a poll and wait a whole period.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> offset_us(0, 10000);
  auto edge = [&](int value) -> std::optional<double> {
    std::this_thread::sleep_for(std::chrono::microseconds(offset_us(random)));
    {
      std::lock_guard g(arrival.m);
      arrival.at.reset();
    }
    const auto sent = Clock::now();
    keys.key("event0", KEY_SPACE, value);
    std::unique_lock l(arrival.m);
    if (!arrival.cv.wait_for(l, std::chrono::seconds(5), [&] { return arrival.at.has_value(); })) return std::nullopt;
    return ms(*arrival.at - sent);
  };
  std::vector<double> down, up;
  keys.down("event0", KEY_LEFTCTRL);
  keys.down("event0", KEY_LEFTALT);
  for (int i = 0; i < presses; ++i) {
    auto p = edge(1);
    auto r = edge(0);
    if (!p || !r) {
      std::fprintf(stderr, "press %d: no call within 5 s\n", i);
      return 1;
    }
    down.push_back(*p);
    up.push_back(*r);
  }
  report("press", down);
  report("release", up);
  return 0;
}

int main(int argc, char** argv) {
  const int status = run(argc > 1 ? std::atoi(argv[1]) : 300);
  std::fflush(stdout);
  std::_Exit(status);  // the route's thread never ends: leave without the static destructors
}
