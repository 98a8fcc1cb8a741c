// retitle_tray with its 108 language rows, as it runs after every UI-language or talk-key change:
// once from a plain thread (waiting on the main loop, as after a settings save) and once on the
// main thread itself. The peer is the bare menu work of the same rows (setting 108 labels and
// marks through the shell), so the ratio shows what reading the settings and the language lists
// adds. Run it headless:
//   tests/harness/world --x11 --bus -- build-tests/bench/tray_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "i18n.h"
#include "platform/shell.h"
#include "platform/shell_menu.h"
#include "tray.h"

using namespace vellamor;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double time_us(F&& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  int status = 1;
  shell::AppOptions options;
  options.app_id = "app.vellamor.TrayBench";
  options.setup = [&](shell::App& app) -> Result<void> {
    std::thread([&, app]() mutable {
      set_ui_locale("en");
      if (auto built = build_tray(app); !built) {
        std::fprintf(stderr, "build_tray: %s\n", built.error().c_str());
        app.exit();
        return;
      }
      auto items = *lock_tray_items();
      auto rows = output_language_rows();
      std::vector<double> ours, peer, inline_main;
      for (int i = 0; i < runs; ++i) {
        set_ui_locale(i % 2 ? "de" : "en");
        ours.push_back(time_us([&] { retitle_tray(app); }));
        peer.push_back(time_us([&] {
          (void)app.run_on_main_and_wait([&] {
            for (std::size_t r = 0; r < rows.size(); ++r) {
              (void)items.language_slots[r].set_text(rows[r].label);
              (void)items.language_slots[r].set_checked(rows[r].checked);
            }
          });
        }));
        inline_main.push_back(time_us([&] { (void)app.run_on_main_and_wait([&] { retitle_tray(app); }); }));
      }
      double o = median(ours), p = median(peer), m = median(inline_main);
      std::printf("retitle_tray, 108 rows, %d runs (medians)\n", runs);
      std::printf("  from a plain thread:   %8.1f us\n", o);
      std::printf("  on the main thread:    %8.1f us\n", m);
      std::printf("  peer (bare row work):  %8.1f us\n", p);
      std::printf("  ratio ours/peer:       %8.2f\n", p > 0 ? o / p : 0);
      status = 0;
      app.exit();
    }).detach();
    return {};
  };
  auto app = shell::App::create(std::move(options));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  char* args[] = {argv[0], nullptr};
  int ran = app->run(1, args);
  return ran != 0 ? ran : status;
}
