#pragma once
// One window of ours timed from its building to a mark its page sends, over repeated opens, beside
// a peer: the same window label showing a bare page that sends the mark at once. Opens alternate
// (ours, peer, ours, peer ...) so that both see the same load; the figures are medians, the ratio
// the median of the per-pair ratios. The first pair (WebKit's processes start) is left out. The
// real pages and dispatcher; the mark's command only records the moment.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "commands.h"
#include "i18n.h"
#include "platform/shell.h"
#include "registrations.h"

const vellamor::shell::PageSet& vellamor_pages();

namespace vellamor::bench {

struct WindowOpenBench {
  const char* app_id;
  const char* label;                     // the window's label, ours and the peer's
  const shell::PageSet* peer_pages;      // the peer's bare page, added to the embedded pages
  const char* mark_command;              // what the page calls at the moment measured
  const char* mark_name;                 // the mark in the failure line ("no <mark> within 60 s")
  const char* what;                      // the head of the result line
  std::function<void(shell::App&)> open_ours;
  shell::WindowOptions peer;             // the peer's window (its url the bare page)
  std::function<void()> prepare = {};    // after the commands, before the app (init scripts)
};

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

namespace detail {

struct Marks {
  std::mutex m;
  std::condition_variable cv;
  int count = 0;
  std::chrono::steady_clock::time_point last;
};

inline Marks& marks() {
  static Marks s;
  return s;
}

// Milliseconds from `open` to the page's mark; the window is closed again before the answer.
inline std::optional<double> time_open(shell::App& a, const char* label, const std::function<void()>& open) {
  auto& s = marks();
  int before;
  {
    std::lock_guard g(s.m);
    before = s.count;
  }
  auto start = std::chrono::steady_clock::now();
  open();
  std::unique_lock l(s.m);
  if (!s.cv.wait_for(l, std::chrono::seconds(60), [&] { return s.count > before; })) return std::nullopt;
  double ms = std::chrono::duration<double, std::milli>(s.last - start).count();
  l.unlock();
  if (auto w = a.window(label)) (void)w->close();
  while (a.window(label)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return ms;
}

// The embedded pages and the peer's page in one set.
inline const shell::PageSet& pages(const shell::PageSet& peer_pages) {
  static std::vector<shell::PageEntry> entries = [&] {
    std::vector<shell::PageEntry> all;
    for (const auto* set : {&vellamor_pages(), &peer_pages})
      all.insert(all.end(), set->entries, set->entries + set->count);
    return all;
  }();
  static shell::PageSet set{entries.data(), entries.size()};
  return set;
}

}  // namespace detail

// The whole program: argv[1] is the number of pairs (30 when absent, 2 at least).
inline int run_window_open_bench(int argc, char** argv, const WindowOpenBench& b) {
  const int pairs = argc > 1 ? std::max(2, std::atoi(argv[1])) : 30;
  install_commands();
  commands::register_inline(b.mark_command, [](shell::App&, const json::Sorted&) -> commands::Answer {
    auto& s = detail::marks();
    std::lock_guard g(s.m);
    ++s.count;
    s.last = std::chrono::steady_clock::now();
    s.cv.notify_all();
    return json::Ordered(nullptr);
  });
  if (b.prepare) b.prepare();
  (void)set_ui_locale("en");

  auto app = shell::App::create({
      .app_id = b.app_id,
      .pages = &detail::pages(*b.peer_pages),
      .setup = [pairs, &b](shell::App& a) -> Result<void> {
        std::thread([a, pairs, &b]() mutable {
          std::vector<double> ours, peer, ratios;
          auto open_peer = [&] { (void)a.build_window(b.peer); };
          for (int i = 0; i < pairs; ++i) {
            auto o = detail::time_open(a, b.label, [&] { b.open_ours(a); });
            auto p = detail::time_open(a, b.label, open_peer);
            if (!o || !p) {
              std::fprintf(stderr, "pair %d: no %s within 60 s\n", i, b.mark_name);
              break;
            }
            if (i == 0) continue;
            ours.push_back(*o);
            peer.push_back(*p);
            ratios.push_back(*o / *p);
          }
          std::printf("%s over %zu pairs of opens: ours median %.1f ms, "
                      "peer (bare page) median %.1f ms, ours/peer %.2f\n",
                      b.what, ours.size(), median(ours), median(peer), median(ratios));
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

}  // namespace vellamor::bench
