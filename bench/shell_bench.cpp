// The page bridge: time from process start to a page's first call answered, and the round trip
// of one small command from a page (median and 99th percentile). Run it headless:
//   tests/harness/world --x11 --bus -- build-tests/bench/shell_bench
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/shell.h"

const vellamor::shell::PageSet& bench_pages();

namespace {

// Seconds since this process started, from its start time in /proc (clock ticks since boot).
double since_process_start() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) start_ticks = std::stoull(field);
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return now.tv_sec + now.tv_nsec / 1e9 - double(start_ticks) / sysconf(_SC_CLK_TCK);
}

using Clock = std::chrono::steady_clock;
std::vector<double> gaps_us;
std::optional<Clock::time_point> last_ping;

}  // namespace

int main(int argc, char** argv) {
  using namespace vellamor;
  auto app = shell::App::create({
      .app_id = "app.vellamor.ShellBench",
      .pages = &bench_pages(),
      .setup = [](shell::App& a) -> Result<void> {
        auto w = a.build_window({.label = "bench", .url = shell::page_url("bench.html"), .title = "bench",
                                 .inner_size = {200, 100}});
        if (!w) return fail(w.error());
        return {};
      },
      .on_command = [](shell::App& a, const shell::Call& call) {
        if (call.name() == "ping") {
          auto now = Clock::now();
          if (!call.args().value("warm", false)) {
            if (last_ping) gaps_us.push_back(std::chrono::duration<double, std::micro>(now - *last_ping).count());
            last_ping = now;
          }
          call.resolve(json::Ordered{{"i", call.args().value("i", 0)}});
          return true;
        }
        if (call.name() == "first") {
          std::printf("start to first call answered: %.0f ms\n", since_process_start() * 1000);
          call.resolve_null();
          return true;
        }
        if (call.name() == "done") {
          const auto& r = call.args();
          std::sort(gaps_us.begin(), gaps_us.end());
          auto at = [](double q) { return gaps_us[std::min(gaps_us.size() - 1, std::size_t(q * gaps_us.size()))]; };
          std::printf("round trip over %zu calls: median %.0f us, p99 %.0f us, max %.0f us (page: %.3f ms per call)\n",
                      gaps_us.size(), at(0.5), at(0.99), gaps_us.back(), r.value("page_total_ms", 0.0) / r.value("n", 1));
          call.resolve_null();
          a.exit();
          return true;
        }
        return false;
      },
  });
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  char* args[] = {argv[0], nullptr};
  (void)argc;
  return app->run(1, args);
}
