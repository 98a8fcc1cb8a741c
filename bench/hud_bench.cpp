// The HUD: how long after show_hud of a HUD hidden for a while the page shows a new phase (what
// the user waits for after pressing the talk key), the program's CPU use with the HUD at rest,
// and the cost of current_phase while a capture records. Run it headless, with paced audio:
//   tests/harness/world --wm --compositor --pulse -- build-tests/bench/hud_bench [hidden-s] [shows]
// (defaults: hidden 60 s, 3 shows).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio.h"
#include "commands.h"
#include "registrations.h"
#include "current_phase.h"
#include "hud.h"
#include "lib.h"
#include "platform/shell.h"

const vellamor::shell::PageSet& vellamor_pages();

using namespace vellamor;
using Clock = std::chrono::steady_clock;

namespace {

// The phase the page is told, and when the page first saw it.
std::mutex m;
std::condition_variable cv;
std::string shown_phase = "idle";
std::optional<Clock::time_point> seen_at;

json::Sorted payload(const std::string& phase) {
  return {{"phase", phase},     {"detail", ""},     {"level", 0},           {"elapsed", nullptr},
          {"elapsedMs", nullptr}, {"limit", nullptr}, {"remaining", nullptr}, {"releaseEdge", true},
          {"flat", false},      {"hotkey", "Ctrl+Alt+Space"}};
}

// CPU seconds of this process and its WebKit helpers (its children).
double cpu_seconds() {
  double ticks = 0;
  auto add = [&](const std::string& stat_path) {
    std::ifstream in(stat_path);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (stat.empty()) return;
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string f;
    for (int i = 3; i <= 15 && rest >> f; ++i)
      if (i == 14 || i == 15) ticks += std::stod(f);
  };
  add("/proc/self/stat");
  pid_t self = getpid();
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (stat.empty()) continue;
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == self) add((e.path() / "stat").string());
  }
  return ticks / sysconf(_SC_CLK_TCK);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * (v.size() - 1) + 0.5))];
}

void run(shell::App app, int hidden_s, int shows) {
  using namespace std::chrono;
  if (!build_hud(app)) {
    std::fprintf(stderr, "hud not built\n");
    return;
  }
  std::this_thread::sleep_for(3s);  // the page is up and polling

  // CPU at rest: the HUD hidden, its page polling.
  double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(seconds(hidden_s));
  double rest_cpu = (cpu_seconds() - cpu0) / duration<double>(Clock::now() - t0).count();
  std::printf("cpu at rest (hud hidden, %d s): %.2f %% of one core\n", hidden_s, rest_cpu * 100);

  // Show after a long hide: until the page polls the new phase.
  std::vector<double> delays_ms;
  for (int i = 0; i < shows; ++i) {
    if (i > 0) std::this_thread::sleep_for(seconds(hidden_s));
    Clock::time_point shown;
    {
      std::lock_guard g(m);
      shown_phase = "listening";
      seen_at.reset();
      shown = Clock::now();
    }
    show_hud(app);
    std::unique_lock l(m);
    cv.wait_for(l, 30s, [] { return seen_at.has_value(); });
    if (seen_at) delays_ms.push_back(duration<double, std::milli>(*seen_at - shown).count());
    shown_phase = "idle";
    l.unlock();
    std::this_thread::sleep_for(1s);
    hide_hud(app);
  }
  if (!delays_ms.empty())
    std::printf("show after %d s hidden -> page sees the phase: median %.0f ms, max %.0f ms (%zu shows)\n", hidden_s,
                percentile(delays_ms, 0.5), *std::max_element(delays_ms.begin(), delays_ms.end()), delays_ms.size());

  // current_phase while a capture records.
  auto capture = open_capture(120);
  if (!capture) {
    std::fprintf(stderr, "no capture: %s\n", capture.error().c_str());
    return;
  }
  {
    auto hold = session_state(app)->lock();
    hold->capture.emplace(std::move(*capture));
    hold->started_at = Clock::now();
    hold->limit_secs = 120;
    hold->phase = Phase::Listening;
  }
  std::vector<double> us;
  for (int i = 0; i < 3000; ++i) {
    auto a = Clock::now();
    auto answer = current_phase(app);
    us.push_back(duration<double, std::micro>(Clock::now() - a).count());
    if (!answer) break;
  }
  std::printf("current_phase while recording: median %.1f us, p99 %.1f us (%zu calls)\n", percentile(us, 0.5),
              percentile(us, 0.99), us.size());
  abort_round(app);
}

}  // namespace

int main(int argc, char** argv) {
  int hidden_s = argc > 1 ? std::atoi(argv[1]) : 60;
  int shows = argc > 2 ? std::atoi(argv[2]) : 3;
  install_commands();
  // The page's poll, answered from the phase the bench sets; the first answer with a new phase is
  // the moment the page shows it.
  commands::register_inline("current_phase", [](shell::App&, const json::Sorted&) -> commands::Answer {
    std::lock_guard g(m);
    if (shown_phase != "idle" && !seen_at) {
      seen_at = Clock::now();
      cv.notify_all();
    }
    return json::Ordered(payload(shown_phase));
  });
  shell::App app_handle;
  auto created = shell::App::create({.app_id = "app.vellamor.HudBench",
                                     .pages = &vellamor_pages(),
                                     .setup =
                                         [&](shell::App& a) -> Result<void> {
                                           manage_session(a);
                                           std::thread([a, hidden_s, shows]() mutable {
                                             run(a, hidden_s, shows);
                                             a.exit();
                                           }).detach();
                                           return {};
                                         },
                                     .on_command = [](shell::App& a, const shell::Call& c) {
                                       return commands::dispatch_command(a, c);
                                     }});
  if (!created) return 1;
  app_handle = *created;
  char* args[] = {argv[0], nullptr};
  return app_handle.run(1, args);
}
