// The talk key on X11: from a key press put into the X server (XTEST, as xdotool keydown does) to
// the registrar's handler being entered, which is where the program calls start_round. Run it
// headless:
//   tests/harness/world --x11 -- build-tests/bench/hotkey_bench [presses]
// Prints the median and the maximum over the presses, and the same for the releases.
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "key_latency.h"
#include "platform/x11_grabs.h"
#include "platform/x11_xtest.h"

namespace {

using keybench::Clock;
using keybench::ms;
using keybench::report;
using namespace vellamor;

// The edge and the state the registrar saw with it.
struct Arrival : keybench::Arrival {
  x11::ShortcutState state{};
};

}  // namespace

int main(int argc, char** argv) {
  const int presses = argc > 1 ? std::atoi(argv[1]) : 300;
  Arrival arrival;
  x11::GlobalShortcuts registrar([&](const ParsedHotkey&, x11::ShortcutState state) {
    std::lock_guard g(arrival.m);
    arrival.at = Clock::now();
    arrival.state = state;
    arrival.cv.notify_all();
  });
  const ParsedHotkey key{kModControl | kModAlt, "Space"};
  if (auto r = registrar.register_shortcut(key); !r) {
    std::fprintf(stderr, "register: %s\n", r.error().c_str());
    return 1;
  }
  auto display = x11::Display::open();
  if (!display) {
    std::fprintf(stderr, "%s\n", display.error().c_str());
    return 1;
  }
  auto ctrl = x11::x11_keycode_for(*display, 0xFFE3);
  auto alt = x11::x11_keycode_for(*display, 0xFFE9);
  auto space = x11::x11_keycode_for(*display, 0x20);
  if (!ctrl || !alt || !space) {
    std::fprintf(stderr, "no key codes for Ctrl, Alt and Space\n");
    return 1;
  }
  // One key edge: the time it is sent, and the time the handler saw it.
  auto edge = [&](bool pressed) -> std::optional<double> {
    {
      std::lock_guard g(arrival.m);
      arrival.at.reset();
    }
    const auto sent = Clock::now();
    (void)x11::x11_fake_key(*display, *space, pressed);
    xcb_flush(display->raw());
    std::unique_lock l(arrival.m);
    if (!arrival.cv.wait_for(l, std::chrono::seconds(5), [&] { return arrival.at.has_value(); })) return std::nullopt;
    return ms(*arrival.at - sent);
  };
  std::vector<double> down, up;
  (void)x11::x11_fake_key(*display, *ctrl, true);
  (void)x11::x11_fake_key(*display, *alt, true);
  for (int i = 0; i < presses; ++i) {
    auto p = edge(true);
    auto r = edge(false);
    if (!p || !r) {
      std::fprintf(stderr, "press %d: no event within 5 s\n", i);
      return 1;
    }
    down.push_back(*p);
    up.push_back(*r);
  }
  (void)x11::x11_fake_key(*display, *alt, false);
  (void)x11::x11_fake_key(*display, *ctrl, false);
  xcb_flush(display->raw());
  report("press", down);
  report("release", up);
  return 0;
}
