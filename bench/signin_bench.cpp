// The sign-in window from its building to the page's fit_signin_window call (the page loaded,
// translated and measured), over repeated opens, beside a peer: the same window showing a bare
// page that asks for its fit at its first frame. Opens alternate (ours, peer, ours, peer ...) so
// that both see the same load; the figures are medians, the ratio the median of the per-pair
// ratios. The first pair (WebKit's processes start) is left out. The real page, ui_bundle and
// dispatcher; fit_signin_window only records the moment. Run it headless:
//   tests/harness/world --wm -- build-tests/bench/signin_bench [pairs]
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
const vellamor::shell::PageSet& signin_bench_pages();

namespace {

using namespace vellamor;
using Clock = std::chrono::steady_clock;

std::mutex m;
std::condition_variable cv;
int fits = 0;
Clock::time_point fitted;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Milliseconds from `open` to the fit call; the window is closed again before the answer.
std::optional<double> time_open(shell::App& a, const std::function<void()>& open) {
  int before;
  {
    std::lock_guard g(m);
    before = fits;
  }
  auto start = Clock::now();
  open();
  std::unique_lock l(m);
  if (!cv.wait_for(l, std::chrono::seconds(60), [&] { return fits > before; })) return std::nullopt;
  double ms = std::chrono::duration<double, std::milli>(fitted - start).count();
  l.unlock();
  if (auto w = a.window(kSigninLabel)) (void)w->close();
  while (a.window(kSigninLabel)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return ms;
}

// The embedded pages and the peer's page in one set.
const shell::PageSet& pages() {
  static std::vector<shell::PageEntry> entries = [] {
    std::vector<shell::PageEntry> all;
    for (const auto* set : {&vellamor_pages(), &signin_bench_pages()})
      all.insert(all.end(), set->entries, set->entries + set->count);
    return all;
  }();
  static shell::PageSet set{entries.data(), entries.size()};
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::max(2, std::atoi(argv[1])) : 30;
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
      .pages = &pages(),
      .setup = [pairs](shell::App& a) -> Result<void> {
        std::thread([a, pairs]() mutable {
          std::vector<double> ours, peer, ratios;
          auto open_peer = [&] {
            (void)a.build_window({.label = kSigninLabel, .url = shell::page_url("bare.html"), .title = "bare",
                                  .inner_size = {400, 476}, .resizable = false, .center = true});
          };
          for (int i = 0; i < pairs; ++i) {
            auto o = time_open(a, [&] { open_signin_window(a); });
            auto p = time_open(a, open_peer);
            if (!o || !p) {
              std::fprintf(stderr, "pair %d: no fit within 60 s\n", i);
              break;
            }
            if (i == 0) continue;
            ours.push_back(*o);
            peer.push_back(*p);
            ratios.push_back(*o / *p);
          }
          std::printf("sign-in window built to its fit call over %zu pairs of opens: ours median %.1f ms, "
                      "peer (bare page) median %.1f ms, ours/peer %.2f\n",
                      ours.size(), median(ours), median(peer), median(ratios));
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
