// The sign-in window from its building to the page's fit_signin_window call (the page translated
// and measured), over repeated opens: median, 90th percentile and the first open apart (it starts
// WebKit's processes). The real page and dispatcher; fit_signin_window only records the moment.
// Run it headless:
//   tests/harness/world --wm -- build-tests/bench/signin_bench [opens]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "commands.h"
#include "i18n.h"
#include "platform/shell.h"
#include "registrations.h"
#include "windows.h"

const vellamor::shell::PageSet& vellamor_pages();

namespace {

using Clock = std::chrono::steady_clock;

std::mutex m;
std::condition_variable cv;
int fits = 0;
Clock::time_point fitted;

}  // namespace

int main(int argc, char** argv) {
  using namespace vellamor;
  const int opens = argc > 1 ? std::max(2, std::atoi(argv[1])) : 40;
  install_commands();
  commands::register_inline("fit_signin_window", [](shell::App&, const json::Sorted&) -> commands::Answer {
    std::lock_guard g(m);
    ++fits;
    fitted = Clock::now();
    cv.notify_all();
    return json::Ordered(nullptr);
  });
  (void)set_ui_locale("en");

  auto app = shell::App::create({
      .app_id = "app.vellamor.SigninBench",
      .pages = &vellamor_pages(),
      .setup = [opens](shell::App& a) -> Result<void> {
        std::thread([a, opens]() mutable {
          std::vector<double> ms;
          for (int i = 0; i < opens; ++i) {
            int before;
            {
              std::lock_guard g(m);
              before = fits;
            }
            auto start = Clock::now();
            open_signin_window(a);
            std::unique_lock l(m);
            if (!cv.wait_for(l, std::chrono::seconds(60), [&] { return fits > before; })) {
              std::fprintf(stderr, "open %d: no fit within 60 s\n", i);
              break;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(fitted - start).count());
            l.unlock();
            if (auto w = a.window(kSigninLabel)) (void)w->close();
            while (a.window(kSigninLabel)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          if (ms.size() > 1) {
            double first = ms.front();
            std::vector<double> rest(ms.begin() + 1, ms.end());
            std::sort(rest.begin(), rest.end());
            auto at = [&](double q) { return rest[std::min(rest.size() - 1, std::size_t(q * rest.size()))]; };
            std::printf("sign-in window built to fit call: first %.1f ms; then over %zu opens median %.1f ms, "
                        "p90 %.1f ms, min %.1f ms\n",
                        first, rest.size(), at(0.5), at(0.9), rest.front());
          }
          a.exit();
        }).detach();
        return {};
      },
      .on_command = commands::dispatch_command,
  });
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  char* args[] = {argv[0], nullptr};
  return app->run(1, args);
}
