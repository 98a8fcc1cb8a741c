// Typing through the desktop portal against the fakes, with the portal answering at once:
//  - opening an input session: `open_input_session` from the call until the keyboard with its
//    keymap is there (RemoteDesktop session over D-Bus, the EI handshake, the keyboard), each
//    session closed again before the next;
//  - one paste over an open session: from the call of `send_injection_request` until the fake
//    EIS server read the paste's last request (`stop_emulating`).
// Median and maximum of each.
//
//   tests/harness/world --bus --env XDG_SESSION_TYPE=wayland -- build-tests/bench/portal_bench [n]
//
// (default n = 50 opens and 300 pastes.) The fakes are Python: the figures are upper bounds of
// what a native portal and EIS server would give.

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ei_fixture.h"
#include "fakes/fake_portal.h"
#include "input_session_injector.h"
#include "linux_launch.h"

using namespace vellamor;

namespace {

std::int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int die(const std::string& why) {
  std::fprintf(stderr, "portal_bench: %s\n", why.c_str());
  return 1;
}

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%s, %zu runs: median %.2f ms   max %.2f ms   (min %.2f ms)\n", what, ms.size(), ms[ms.size() / 2],
              ms.back(), ms.front());
}

}  // namespace

int main(int argc, char** argv) {
  override_current_exe_for_tests(std::filesystem::path("/usr/bin/vellamor"));  // log in the world
  const int opens = argc > 1 ? std::atoi(argv[1]) : 50;
  const int pastes = argc > 1 ? std::atoi(argv[1]) * 6 : 300;
  test::FakePortal portal;
  fakes::FakeEisOptions eis_options{.keymap = test::keymap_file("us", test::us_keymap())};

  std::vector<double> open_ms;
  for (int i = 0; i < opens; ++i) {
    auto eis = portal.serve_eis(eis_options);
    if (!eis) return die("no fake EIS");
    std::optional<InputSession> slot;
    const auto start = monotonic_ns();
    auto opened = open_input_session(slot);
    const auto end = monotonic_ns();
    if (!opened.done()) return die(opened.text);
    open_ms.push_back(static_cast<double>(end - start) / 1e6);
    drop_input_session(slot);
  }

  InjectionTiming keep;
  keep.done_keep = std::chrono::minutes(10);  // the session stays open between the pastes
  auto eis = portal.serve_eis(eis_options);
  if (!eis) return die("no fake EIS");
  if (auto opened = send_injection_request(InjectionKind::Open, keep); !opened.done()) return die(opened.text);
  std::vector<double> paste_ms;
  for (int k = 1; k <= pastes; ++k) {
    const auto start = monotonic_ns();
    if (auto pasted = send_injection_request(InjectionKind::Paste, keep); !pasted.done()) return die(pasted.text);
    auto last = eis->wait_for("stop_emulating", k);
    if (!last) return die(last.error());
    paste_ms.push_back(static_cast<double>((*last)["t_ns"].get<std::int64_t>() - start) / 1e6);
  }
  forget_injector();

  report("open_input_session (portal answering at once)", open_ms);
  report("paste over an open session, request to the last key event", paste_ms);
  return 0;
}
