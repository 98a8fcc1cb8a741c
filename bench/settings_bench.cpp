// The settings window from its building to the end of its page's boot (every start-up command
// answered by the real dispatcher, the section on screen loaded, and the next frame drawn in the
// user's language), over repeated opens, beside a peer: the same window showing a bare page that
// reports at its first frame (window_open_bench.h runs the pairs). Run it headless:
//   tests/harness/world --wm --bus -- build-tests/bench/settings_bench [pairs]
#include "settings_window.h"
#include "window_open_bench.h"
#include "windows.h"

const vellamor::shell::PageSet& settings_bench_pages();

int main(int argc, char** argv) {
  using namespace vellamor;
  const bench::WindowOpenBench b{
      .app_id = "app.vellamor.SettingsBench",
      .label = kSettingsLabel,
      .peer_pages = &settings_bench_pages(),
      .mark_command = "bench_booted",
      .mark_name = "boot",
      .what = "settings window built to the end of its boot",
      .open_ours = [](shell::App& a) { open_settings_window(a); },
      .peer = {.label = kSettingsLabel, .url = shell::page_url("settings_bare.html"), .title = "bare",
               .inner_size = {760, 460}, .resizable = true, .center = true},
      // The end of boot, then its next frame.
      .prepare =
          [] {
            set_window_init_scripts_for_tests(
                kSettingsLabel, {{"window.addEventListener('settings-booted', () => requestAnimationFrame(() =>"
                                  " window.__VELLAMOR__.invoke('bench_booted', {})));",
                                  true}});
          },
  };
  return bench::run_window_open_bench(argc, argv, b);
}
