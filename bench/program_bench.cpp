// The whole program, as the end-to-end suite runs it (the loopback build, the fake service runner
// answering at once, the paced PulseAudio route, keys from xdotool, a stamped GTK entry):
//
// - Memory: RSS, PSS and private dirty pages (from /proc/<pid>/smaps_rollup) of the program and
//   every process under it (WebKit's), idle after a signed-in start with the HUD page loaded, and
//   again after the first, the tenth, the twentieth and the last round (each 8 s after its
//   paste). PSS splits library pages with whatever else maps them (other WebKit programs on the
//   machine lower it); the private dirty pages (heaps, stacks, caches) are the processes' own
//   whatever runs beside them, so they show growth best. Beside it the peer: one bare WebKitGTK
//   view (python3-gi) showing a small page, with its own processes, measured the same way.
// - Release to paste: from the key release (taken as xdotool is started to send it, which
//   counts xdotool's own start, a few milliseconds, in) to the text in the entry
//   (the entry's own stamp), median and maximum over the rounds, split by the log's stamps into
//   the capture tail (to "capture peak="), the local finish work (to the upload's start), the
//   upload and answer (to "polished in "), and the fixed waits and keys (to the entry). The fixed
//   waits (500 ms tail, 220 ms, 120 ms) make 840 ms of it; the rest is printed too.
// - Start to tray ready, on the signed-in start: to the tray's registration and to its credit row.
//
// The first start signs in through the sign-in page; the program is then quit and started again
// signed in, which is the start that is measured. Run it headless, after scripts/test (which
// makes the loopback build):
//   tests/harness/world --wm --keyring --pulse --env XDG_SESSION_TYPE=x11 --env LANGUAGE=en
//     -- build-tests/bench/program_bench [rounds]
// (one command line), and once more with --compositor added to the world's options: without a
// compositor the HUD is the flat card, with one the see-through card, whose web process draws in
// another way; the bench says which it measured. The memory aims hold in both worlds.
#include <dirent.h>

#include <cstdio>
#include <map>
#include <set>

#include "e2e/driver.h"

using namespace vellamor::e2e;
using namespace std::chrono_literals;
namespace test = vellamor::test;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double maximum(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// ---- memory ----------------------------------------------------------------------------------

pid_t parent_of(pid_t pid) {
  std::string stat = test::read_bytes("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

std::string name_of(pid_t pid) {
  std::string comm = test::read_bytes("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// The process and everything under it.
std::vector<pid_t> tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (*end || pid <= 0) continue;
      children[parent_of(static_cast<pid_t>(pid))].push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
  }
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (pid_t c : children[out[i]]) out.push_back(c);
  return out;
}

struct Memory {
  double rss_mb = 0, pss_mb = 0, dirty_mb = 0;
  std::vector<std::string> parts;  // "name rss/pss/dirty" per process
};

Memory memory_of(pid_t root) {
  Memory m;
  for (pid_t pid : tree(root)) {
    std::istringstream in(test::read_bytes("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    double rss = 0, pss = 0, dirty = 0;
    for (std::string line; std::getline(in, line);) {
      auto mb = [&](std::size_t at) { return std::strtod(line.c_str() + at, nullptr) / 1024; };
      if (line.starts_with("Rss:")) rss = mb(4);
      else if (line.starts_with("Pss:")) pss = mb(4);
      else if (line.starts_with("Private_Dirty:")) dirty = mb(14);
    }
    if (rss == 0) continue;  // a kernel thread, or gone
    m.rss_mb += rss;
    m.pss_mb += pss;
    m.dirty_mb += dirty;
    char part[160];
    std::snprintf(part, sizeof part, "%s %.0f/%.0f/%.0f", name_of(pid).c_str(), rss, pss, dirty);
    m.parts.push_back(part);
  }
  return m;
}

void print_memory(const char* what, const Memory& m) {
  std::printf("%-30s RSS %6.1f  PSS %6.1f  dirty %6.1f MB  (", what, m.rss_mb, m.pss_mb, m.dirty_mb);
  for (std::size_t i = 0; i < m.parts.size(); ++i) std::printf("%s%s", i ? ", " : "", m.parts[i].c_str());
  std::printf(")\n");
}

// The peer: a bare WebKitGTK view in a GTK window showing a small page, as little as a program
// with one web page can be; measured once it has painted and settled.
Memory peer_memory() {
  const fs::path page = world() / "peer.html";
  test::write_bytes(page,
                    "<!doctype html><html><body><p>peer</p><script>setInterval(() => 0, 60)</script></body></html>");
  const fs::path script = world() / "peer_view.py";
  test::write_bytes(script,
                    "import gi, sys\n"
                    "gi.require_version('Gtk', '3.0')\n"
                    "gi.require_version('WebKit2', '4.1')\n"
                    "from gi.repository import Gtk, WebKit2\n"
                    "w = Gtk.Window(title='peer')\n"
                    "v = WebKit2.WebView()\n"
                    "v.connect('load-changed',\n"
                    "          lambda v, e: e == WebKit2.LoadEvent.FINISHED and print('loaded', flush=True))\n"
                    "w.add(v)\n"
                    "w.set_default_size(480, 148)\n"
                    "w.show_all()\n"
                    "v.load_uri('file://' + sys.argv[1])\n"
                    "Gtk.main()\n");
  test::Child peer({"python3", script.string(), page.string()});
  Memory m;
  if (peer.wait_for_line("loaded", 60s)) {
    std::this_thread::sleep_for(5s);
    m = memory_of(peer.pid());
  }
  return m;
}

// ---- the run ---------------------------------------------------------------------------------

void defaults_from_build() {
#ifdef BENCH_FAKE_RUNNER
  setenv("VELLAMOR_FAKE_RUNNER", BENCH_FAKE_RUNNER, 0);
  setenv("VELLAMOR_E2E_PORT", BENCH_E2E_PORT, 0);
  setenv("VELLAMOR_LOOPBACK_BUILD_DIR", BENCH_LOOPBACK_DIR, 0);
  setenv("VELLAMOR_SOURCE_DIR", BENCH_SOURCE_DIR, 0);
  setenv("VELLAMOR_BUILD_DIR", BENCH_BUILD_DIR, 0);
#endif
}

nlohmann::json quota(int credits) {
  return {{"credits_remaining", credits},
          {"credits_total", 1000},
          {"max_input_seconds", 60},
          {"upload_audio_format", "wav"},
          {"upload_streaming", false}};
}

bool tray_shows(TrayWatcher& tray, const std::string& label) {
  auto labels = tray.labels();
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

int fail(const std::string& why) {
  std::fprintf(stderr, "program_bench: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  defaults_from_build();
  if (!std::getenv("VELLAMOR_WORLD") || !std::getenv("DISPLAY") || !std::getenv("VELLAMOR_PULSE_SINK"))
    return fail("run it in the harness's world: tests/harness/world --wm --keyring --pulse --env XDG_SESSION_TYPE=x11 "
                "--env LANGUAGE=en -- build-tests/bench/program_bench");
  if (!loopback_binary()) return fail("no loopback build (scripts/test makes it)");
  Service service;
  if (!service.start()) return fail("the fake service runner did not start");
  service.set_state({{"quota", quota(1000)}});
  TrayWatcher tray;
  if (!tray.start()) return fail("no StatusNotifierWatcher");

  // The first start: signed out, the sign-in through the page.
  {
    Program first;
    if (!first.start()) return fail("the program did not start");
    if (auto in = sign_in_by_email(first, service, "bench@example.org"); !in) return fail(in.error());
    if (!eventually([&] { return tray_shows(tray, "Quit Vellamor"); }, 60s) || !tray.click("Quit Vellamor"))
      return fail("no Quit in the tray");
    if (first.wait_exit(60s) != std::optional<int>(0)) return fail("the first run did not quit with 0");
  }
  std::error_code ec;
  fs::remove(world() / "sni-items", ec);

  // The measured start: signed in, as every start after the first.
  Program program;
  const double started = wall_now();
  if (!program.start()) return fail("the program did not start again");
  if (!tray.item(60s)) return fail("the tray never registered");
  const double tray_item = wall_now();
  if (!eventually([&] { return tray_shows(tray, "Credits  1000 / 1000"); }, 60s)) return fail("no credit row");
  const double tray_credits = wall_now();
  std::this_thread::sleep_for(5s);
  const Memory idle = memory_of(program.pid());

  Entry entry;
  if (!entry.focused()) return fail("the entry never had the focus");
  std::vector<double> total, tail, local, upload, paste;
  std::vector<std::pair<int, Memory>> checkpoints;
  for (int i = 0; i < rounds; ++i) {
    if (i && !entry.clear()) return fail("the entry could not be cleared");
    auto r = dictate(program, entry, service.state().value("polished_text", ""));
    if (!r) return fail("round " + std::to_string(i + 1) + ": " + r.error());
    auto split = split_round(program.log(), r->log_from, r->hold.released, r->landed);
    if (!split) return fail("round " + std::to_string(i + 1) + ": its log lines are missing");
    total.push_back(split->total * 1000);
    tail.push_back(split->tail * 1000);
    local.push_back(split->local * 1000);
    upload.push_back(split->upload * 1000);
    paste.push_back(split->paste * 1000);
    // The selections come back 3 s after the paste; the next round starts after that.
    std::this_thread::sleep_for(3500ms);
    if (i == 0 || i == 9 || i == 19 || i == rounds - 1) {
      std::this_thread::sleep_for(5s);
      checkpoints.emplace_back(i + 1, memory_of(program.pid()));
    }
  }
  const Memory after = checkpoints.back().second;
  const Memory peer = peer_memory();

  tray.click("Quit Vellamor");
  const auto quit = program.wait_exit(60s);
  const std::size_t violations = service.stop().size();

  const std::string probe = "python3 '" + std::string(std::getenv("VELLAMOR_SOURCE_DIR") ? std::getenv("VELLAMOR_SOURCE_DIR") : ".") +
                            "/tests/harness/xprobe.py' cm >/dev/null 2>&1";
  std::printf("screen: %s\n", std::system(probe.c_str()) == 0 ? "composited (the see-through card HUD)"
                                                             : "no compositor (the flat HUD)");
  std::printf("load average: %s", test::read_bytes("/proc/loadavg").c_str());
  std::printf("start to tray registered: %.0f ms, to its credit row: %.0f ms (signed-in start)\n",
              (tray_item - started) * 1000, (tray_credits - started) * 1000);
  std::printf("memory in MB; per process rss/pss/dirty\n");
  print_memory("idle after start:", idle);
  for (const auto& [n, m] : checkpoints) print_memory(("after round " + std::to_string(n) + ":").c_str(), m);
  print_memory("peer (bare WebKitGTK view):", peer);
  std::printf("growth over the rounds: RSS %+.1f, PSS %+.1f, dirty %+.1f MB; from round 1 on: dirty %+.1f MB"
              " (aims: under 150 MB in all, growth under 5 MB, at most 1.2 times the peer's)\n",
              after.rss_mb - idle.rss_mb, after.pss_mb - idle.pss_mb, after.dirty_mb - idle.dirty_mb,
              after.dirty_mb - checkpoints.front().second.dirty_mb);
  if (peer.dirty_mb > 0)
    std::printf("ours/peer: private dirty at start %.2f, after the rounds %.2f\n", idle.dirty_mb / peer.dirty_mb,
                after.dirty_mb / peer.dirty_mb);
  std::printf("release to paste over %d rounds (ms)     median    max\n", rounds);
  auto row = [](const char* what, const std::vector<double>& v) {
    std::printf("  %-38s %7.0f %7.0f\n", what, median(v), maximum(v));
  };
  row("total", total);
  row("capture tail (fixed 500)", tail);
  row("local finish work", local);
  row("upload and answer", upload);
  row("waits and keys (fixed 220 + 120)", paste);
  std::vector<double> rest;
  for (double t : total) rest.push_back(t - 840);
  row("total less the fixed 840", rest);
  std::printf("quit status %d, fake service %s\n", quit.value_or(-1),
              violations == 0 ? "saw no violation" : "recorded violations");
  return quit == std::optional<int>(0) && violations == 0 ? 0 : 1;
}
