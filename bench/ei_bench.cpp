// How long one Shift+Insert over an open EI session takes to reach the server: the fake EIS
// server (tests/fakes/fake_eis.py) on a socketpair notes the monotonic time at which it read each
// request; per key, the time from the call of `send_key` to the fake's reading of the key's last
// request (`stop_emulating`). Median and maximum over the keys.
//
//   build-tests/bench/ei_bench [keys]      (default 300; needs xkbcli and python3)
//
// The figure includes the fake's own reading and decoding in Python, so it is an upper bound of
// what a native server would see.

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_eis.h"
#include "input_session.h"

using namespace vellamor;

namespace {

std::int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int die(const std::string& why) {
  std::fprintf(stderr, "ei_bench: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int keys = argc > 1 ? std::atoi(argv[1]) : 300;
  auto keymap = fakes::compiled_keymap("us");
  if (!keymap) return die(keymap.error());
  const auto path = std::filesystem::temp_directory_path() / ("ei-bench-" + std::to_string(::getpid()) + ".xkb");
  std::ofstream(path, std::ios::binary) << *keymap;

  auto fake = fakes::FakeEis::start({.keymap = path});
  if (!fake) return die(fake.error());
  auto connection = ei::Connection::open((*fake)->take_client());
  if (!connection) return die(connection.error());
  InputSession session(std::move(*connection));
  for (int i = 0; !(session.keyboard && session.keymap && session.resumed); ++i) {
    if (auto r = dispatch_ei_events(session); !r) return die(r.error());
    if (i > 10000) return die("the fake never offered a ready keyboard");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::vector<double> us;
  for (int k = 1; k <= keys; ++k) {
    const auto start = monotonic_ns();
    if (auto r = send_key(session, 0xFF63, true); !r) return die(r.error());
    auto last = (*fake)->wait_for("stop_emulating", k);
    if (!last) return die(last.error());
    us.push_back(static_cast<double>((*last)["t_ns"].get<std::int64_t>() - start) / 1000.0);
  }
  std::filesystem::remove(path);

  std::sort(us.begin(), us.end());
  std::printf("send_key with Shift, call to the server's read of stop_emulating, %d keys:\n", keys);
  std::printf("  median %.1f us   max %.1f us   (min %.1f us)\n", us[us.size() / 2], us.back(), us.front());
  return 0;
}
