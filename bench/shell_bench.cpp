// The page bridge against a bare WebKit page: time from process start to a page's first call
// answered, and the round trip of one small command from a page, ours beside a peer that is the
// same page in a plain WebKitWebView with the same reply handler and the same loop, no shell in
// between. Runs alternate (ours, peer, ours, peer ...) in fresh processes, so that both sides see
// the same load on a shared machine; the figures are medians of the per-pair ratios. Run it headless:
//   tests/harness/world --x11 --bus -- build-tests/bench/shell_bench [pairs]
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json.h"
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// What one run measures, on the program's side of either page.
struct Run {
  double start_ms = 0;
  double median_us = 0, min_us = 0, p99_us = 0, max_us = 0;
  double page_ms = 0;  // the page's own mean per call
  int calls = 0;
};

constexpr const char* kRunFormat = "run start_ms=%lf median_us=%lf min_us=%lf p99_us=%lf max_us=%lf page_ms=%lf calls=%d\n";

// The program's side of the loop, shared by both pages: a timed call arrives one round trip
// after the previous one.
struct Loop {
  using Clock = std::chrono::steady_clock;
  std::vector<double> gaps_us;
  std::optional<Clock::time_point> last_ping;
  double start_ms = 0;

  void ping(bool warm) {
    auto now = Clock::now();
    if (warm) return;
    if (last_ping) gaps_us.push_back(std::chrono::duration<double, std::micro>(now - *last_ping).count());
    last_ping = now;
  }
  void first() { start_ms = since_process_start() * 1000; }
  // Prints the run for the driver; the page gives its call count and its own total.
  void done(int n, double page_total_ms) {
    std::sort(gaps_us.begin(), gaps_us.end());
    if (gaps_us.empty()) gaps_us.push_back(0);
    auto at = [&](double q) { return gaps_us[std::min(gaps_us.size() - 1, std::size_t(q * gaps_us.size()))]; };
    std::printf(kRunFormat, start_ms, at(0.5), gaps_us.front(), at(0.99), gaps_us.back(), page_total_ms / std::max(n, 1), n);
    std::fflush(stdout);
  }
};
Loop loop;

int run_ours(char* argv0) {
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
          loop.ping(call.args().value("warm", false));
          call.resolve(json::Ordered{{"i", call.args().value("i", 0)}});
          return true;
        }
        if (call.name() == "first") {
          loop.first();
          call.resolve_null();
          return true;
        }
        if (call.name() == "done") {
          loop.done(call.args().value("n", 1), call.args().value("page_total_ms", 0.0));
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
  char* args[] = {argv0, nullptr};
  return app->run(1, args);
}

// The peer's handler: the message is [name, arguments as JSON text]; a ping's answer is its
// arguments sent back, the same text ours answers ({"i":N}).
gboolean on_peer_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* n = jsc_value_object_get_property_at_index(message, 0);
  JSCValue* a = jsc_value_object_get_property_at_index(message, 1);
  gchar* name = jsc_value_to_string(n);
  gchar* args = jsc_value_to_string(a);
  std::string answer = "null";
  if (g_str_equal(name, "ping")) {
    loop.ping(std::string_view(args).find("\"warm\":true") != std::string_view::npos);
    answer = args;
  } else if (g_str_equal(name, "first")) {
    loop.first();
  } else if (g_str_equal(name, "done")) {
    auto parsed = vellamor::json::parse(args);
    loop.done(parsed ? parsed->value("n", 1) : 1, parsed ? parsed->value("page_total_ms", 0.0) : 0.0);
    gtk_main_quit();
  }
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), answer.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  g_free(name);
  g_free(args);
  g_object_unref(n);
  g_object_unref(a);
  return TRUE;
}

int run_peer() {
  gtk_init(nullptr, nullptr);
  const vellamor::shell::PageEntry* entry = vellamor::shell::find_page(bench_pages(), "/bench.html");
  auto html = entry ? vellamor::shell::page_bytes(*entry) : vellamor::Result<std::string>(std::string());
  if (!html || html->empty()) {
    std::fprintf(stderr, "bench.html: %s\n", html ? "not packed" : html.error().c_str());
    return 1;
  }
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "peer", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::peer", G_CALLBACK(on_peer_message), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bench");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html->c_str(), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  gtk_widget_destroy(window);
  return 0;
}

// One child run of this program on the given side, read back from its output.
std::optional<Run> child(const char* self, const char* side) {
  const char* argv[] = {self, side, nullptr};
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_CHILD_INHERITS_STDIN, nullptr, nullptr, &out,
                    nullptr, &status, &error)) {
    std::fprintf(stderr, "run %s: %s\n", side, error->message);
    g_error_free(error);
    return std::nullopt;
  }
  Run r;
  const char* line = out ? std::strstr(out, "run start_ms=") : nullptr;
  const bool ok = g_spawn_check_wait_status(status, nullptr) && line &&
                  std::sscanf(line, kRunFormat, &r.start_ms, &r.median_us, &r.min_us, &r.p99_us, &r.max_us,
                              &r.page_ms, &r.calls) == 7;
  if (!ok) std::fprintf(stderr, "run %s: no figures (output: %s)\n", side, out ? out : "");
  g_free(out);
  return ok ? std::optional(r) : std::nullopt;
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

int drive(const char* self, int pairs) {
  std::printf("load average before: %s on %ld CPUs\n", loadavg().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("pair  ours: start ms, round trip median/min/p99 us   peer: the same   ours/peer median, min\n");
  std::vector<double> by_median, by_min, by_start;
  std::vector<Run> ours_runs, peer_runs;
  for (int i = 0; i < pairs; ++i) {
    auto o = child(self, "--ours");
    auto p = child(self, "--peer");
    if (!o || !p) return 1;
    by_median.push_back(o->median_us / p->median_us);
    by_min.push_back(o->min_us / p->min_us);
    by_start.push_back(o->start_ms / p->start_ms);
    ours_runs.push_back(*o);
    peer_runs.push_back(*p);
    std::printf("%4d  %6.0f %6.0f %5.0f %7.0f              %6.0f %6.0f %5.0f %7.0f   %.2f, %.2f\n", i + 1, o->start_ms,
                o->median_us, o->min_us, o->p99_us, p->start_ms, p->median_us, p->min_us, p->p99_us, by_median.back(),
                by_min.back());
    std::fflush(stdout);
  }
  auto med = [](const std::vector<Run>& runs, double Run::*field) {
    std::vector<double> v;
    for (const Run& r : runs) v.push_back(r.*field);
    return median(v);
  };
  std::printf("round trip page -> program -> page over %d pairs of runs (%d calls each):\n", pairs,
              ours_runs.front().calls);
  std::printf("  ours median %.0f us (min %.0f, page's mean %.3f ms); peer median %.0f us (min %.0f, page's mean %.3f ms)\n",
              med(ours_runs, &Run::median_us), med(ours_runs, &Run::min_us), med(ours_runs, &Run::page_ms),
              med(peer_runs, &Run::median_us), med(peer_runs, &Run::min_us), med(peer_runs, &Run::page_ms));
  std::printf("  ours/peer, median of the per-pair ratios: of the medians %.2f, of the minima %.2f\n", median(by_median),
              median(by_min));
  std::printf("start to first call answered: ours %.0f ms, peer %.0f ms; ours/peer, median of the per-pair ratios %.2f\n",
              med(ours_runs, &Run::start_ms), med(peer_runs, &Run::start_ms), median(by_start));
  std::printf("load average after: %s\n", loadavg().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string side = argc > 1 ? argv[1] : "";
  if (side == "--ours") return run_ours(argv[0]);
  if (side == "--peer") return run_peer();
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 10;
  if (pairs < 1) {
    std::fprintf(stderr, "usage: shell_bench [pairs]\n");
    return 2;
  }
  return drive(argv[0], pairs);
}
