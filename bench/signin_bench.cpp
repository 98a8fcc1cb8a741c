// The sign-in window from its building to the page's fit_signin_window call (the page loaded,
// translated and measured), over repeated opens, beside a peer: the same window showing a bare
// page that asks for its fit at its first frame (window_open_bench.h runs the pairs);
// fit_signin_window only records the moment. Run it headless:
//   tests/harness/world --wm -- build-tests/bench/signin_bench [pairs]
#include "window_open_bench.h"
#include "windows.h"

const vellamor::shell::PageSet& signin_bench_pages();

int main(int argc, char** argv) {
  using namespace vellamor;
  const bench::WindowOpenBench b{
      .app_id = "app.vellamor.SigninBench",
      .label = kSigninLabel,
      .peer_pages = &signin_bench_pages(),
      .mark_command = "fit_signin_window",
      .mark_name = "fit",
      .what = "sign-in window built to its fit call",
      .open_ours = [](shell::App& a) { open_signin_window(a); },
      .peer = {.label = kSigninLabel, .url = shell::page_url("bare.html"), .title = "bare",
               .inner_size = {400, 476}, .resizable = false, .center = true},
  };
  return bench::run_window_open_bench(argc, argv, b);
}
