// The settings window from its building to the end of its page's boot (every start-up command
// answered by the real dispatcher, the section on screen loaded, and the next frame drawn in the
// user's language), over repeated opens, beside a peer: the same window showing a bare page that
// reports at its first frame. Opens alternate (ours, peer, ours, peer ...) so that both see the
// same load; the figures are medians, the ratio the median of the per-pair ratios. The first pair
// (WebKit's processes start) is left out. Run it headless:
//   tests/harness/world --wm --bus -- build-tests/bench/settings_bench [pairs]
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
#include "settings_window.h"
#include "windows.h"

const vellamor::shell::PageSet& vellamor_pages();
const vellamor::shell::PageSet& settings_bench_pages();

namespace {

using namespace vellamor;
using Clock = std::chrono::steady_clock;

std::mutex m;
std::condition_variable cv;
int boots = 0;
Clock::time_point booted;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Milliseconds from `open` to the page's report; the window is closed again before the answer.
std::optional<double> time_open(shell::App& a, const std::function<void()>& open) {
  int before;
  {
    std::lock_guard g(m);
    before = boots;
  }
  auto start = Clock::now();
  open();
  std::unique_lock l(m);
  if (!cv.wait_for(l, std::chrono::seconds(60), [&] { return boots > before; })) return std::nullopt;
  double ms = std::chrono::duration<double, std::milli>(booted - start).count();
  l.unlock();
  if (auto w = a.window(kSettingsLabel)) (void)w->close();
  while (a.window(kSettingsLabel)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return ms;
}

const shell::PageSet& pages() {
  static std::vector<shell::PageEntry> entries = [] {
    std::vector<shell::PageEntry> all;
    for (const auto* set : {&vellamor_pages(), &settings_bench_pages()})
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
  commands::register_inline("bench_booted", [](shell::App&, const json::Sorted&) -> commands::Answer {
    std::lock_guard g(m);
    ++boots;
    booted = Clock::now();
    cv.notify_all();
    return json::Ordered(nullptr);
  });
  // The end of boot, then its next frame.
  set_window_init_scripts_for_tests(
      kSettingsLabel, {{"window.addEventListener('settings-booted', () => requestAnimationFrame(() =>"
                        " window.__VELLAMOR__.invoke('bench_booted', {})));",
                        true}});
  (void)set_ui_locale("en");

  auto app = shell::App::create({
      .app_id = "app.vellamor.SettingsBench",
      .pages = &pages(),
      .setup = [pairs](shell::App& a) -> Result<void> {
        std::thread([a, pairs]() mutable {
          std::vector<double> ours, peer, ratios;
          auto open_peer = [&] {
            (void)a.build_window({.label = kSettingsLabel, .url = shell::page_url("settings_bare.html"),
                                  .title = "bare", .inner_size = {760, 460}, .resizable = true, .center = true});
          };
          for (int i = 0; i < pairs; ++i) {
            auto o = time_open(a, [&] { open_settings_window(a); });
            auto p = time_open(a, open_peer);
            if (!o || !p) {
              std::fprintf(stderr, "pair %d: no boot within 60 s\n", i);
              break;
            }
            if (i == 0) continue;
            ours.push_back(*o);
            peer.push_back(*p);
            ratios.push_back(*o / *p);
          }
          std::printf("settings window built to the end of its boot over %zu pairs of opens: ours median %.1f ms, "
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
