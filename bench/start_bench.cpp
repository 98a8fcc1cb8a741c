// The start of the whole program: from the launch of `vellamor` to the HUD page's first answered
// poll (the log's "hud page saw Idle"; the page polls once its first call, ui_bundle, is answered,
// so this is that first answer plus one round trip) and to the tray's
// registration with the StatusNotifierWatcher. The peer is a bare WebKitGTK page in a plain
// GtkWindow (shell_bench --peer): the time from its process start to its page's first answered
// call. Runs alternate (ours, peer, ...) in fresh processes; the first start in a fresh world
// (empty caches) is reported apart. Run it headless, signed out, from the test build:
//   tests/harness/world --wm --bus --env XDG_SESSION_TYPE=x11 --env APPDIR=$PWD/build-tests
//     --env APPIMAGE=/vellamor-test.AppImage -- build-tests/bench/start_bench [pairs [program]]
// (APPDIR and APPIMAGE give the program its log in the world's state directory.)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& out_path) {
  pid_t pid = fork();
  if (pid == 0) {
    if (FILE* out = std::fopen(out_path.c_str(), "w")) {
      dup2(fileno(out), 1);
      dup2(fileno(out), 2);
    }
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  return pid;
}

void end(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(50ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

struct Paths {
  std::string program, peer, log, tray_state, out;
};

// The log time stamp (Unix milliseconds) of the first line after `from` that holds `what`.
std::optional<double> logged_at(const Paths& p, std::size_t from, const std::string& what) {
  std::string text = read_file(p.log);
  if (from > text.size()) from = 0;  // rotated
  std::istringstream in(text.substr(from));
  for (std::string line; std::getline(in, line);) {
    if (line.find(what) == std::string::npos) continue;
    std::size_t digits = line.find_first_of("0123456789");
    if (digits == std::string::npos) continue;
    return std::atof(line.c_str() + digits) * 1000;
  }
  return std::nullopt;
}

std::size_t tray_lines(const Paths& p) {
  std::string text = read_file(p.tray_state);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct Start {
  double hud_ms = 0, tray_ms = 0;
};

// One start of the program, signed out: the HUD page's first answer and the tray's registration.
std::optional<Start> run_ours(const Paths& p) {
  const std::size_t log_from = fs::exists(p.log) ? fs::file_size(p.log) : 0;
  const std::size_t trays = tray_lines(p);
  const double t0 = now_ms();
  pid_t pid = spawn({p.program}, p.out);
  std::optional<double> tray, hud;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((!tray || !hud) && std::chrono::steady_clock::now() < deadline) {
    if (!tray && tray_lines(p) > trays) tray = now_ms() - t0;
    if (!hud)
      if (auto at = logged_at(p, log_from, "hud page saw Idle")) hud = *at - t0;
    std::this_thread::sleep_for(2ms);
  }
  end(pid);
  if (!tray || !hud) {
    std::fprintf(stderr, "ours: %s never came (output: %s)\n", !hud ? "the HUD page's first answer" : "the tray",
                 read_file(p.out).c_str());
    return std::nullopt;
  }
  return Start{*hud, *tray};
}

// One run of the bare page: its own figure of process start to first answered call.
std::optional<double> run_peer(const Paths& p) {
  pid_t pid = spawn({p.peer, "--peer"}, p.out);
  int status = 0;
  waitpid(pid, &status, 0);
  std::string out = read_file(p.out);
  double start_ms = 0;
  const char* line = std::strstr(out.c_str(), "run start_ms=");
  if (!line || std::sscanf(line, "run start_ms=%lf", &start_ms) != 1) {
    std::fprintf(stderr, "peer: no figures (output: %s)\n", out.c_str());
    return std::nullopt;
  }
  return start_ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 10;
  if (pairs < 1 || env("VELLAMOR_WORLD").empty()) {
    std::fprintf(stderr, "usage (inside tests/harness/world): start_bench [pairs [program]]\n");
    return 2;
  }
  const fs::path bench_dir = fs::canonical("/proc/self/exe").parent_path();
  const std::string world = env("VELLAMOR_WORLD");
  // A second argument names another build of the program to start in place of this build's.
  Paths p{argc > 2 ? std::string(argv[2]) : (bench_dir.parent_path() / "vellamor").string(), (bench_dir / "shell_bench").string(),
          env("XDG_STATE_HOME") + "/Vellamor/vellamor.log", world + "/start-bench-tray", world + "/start-bench.out"};
  const std::string watcher = env("VELLAMOR_SOURCE_DIR").empty()
                                  ? (bench_dir.parent_path().parent_path() / "tests/fakes/sni_watcher.py").string()
                                  : env("VELLAMOR_SOURCE_DIR") + "/tests/fakes/sni_watcher.py";
  if (std::system(("python3 '" + watcher + "' watch '" + p.tray_state + "' >/dev/null 2>&1 &").c_str()) != 0) return 1;
  for (int i = 0; i < 200 && !fs::exists(p.tray_state + ".ready"); ++i) std::this_thread::sleep_for(50ms);

  std::printf("load average before: %s on %ld CPUs\n", loadavg().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
  auto first = run_ours(p);
  if (!first) return 1;
  std::printf("first start (fresh caches): HUD page's first answer %.0f ms, tray ready %.0f ms\n", first->hud_ms,
              first->tray_ms);
  std::printf("pair  ours: HUD answer ms, tray ms   peer: first answer ms   ours HUD/peer\n");
  std::vector<double> hud, tray, peer, ratio;
  for (int i = 0; i < pairs; ++i) {
    auto o = run_ours(p);
    auto q = run_peer(p);
    if (!o || !q) return 1;
    hud.push_back(o->hud_ms);
    tray.push_back(o->tray_ms);
    peer.push_back(*q);
    ratio.push_back(o->hud_ms / *q);
    std::printf("%4d  %8.0f %8.0f   %8.0f   %.2f\n", i + 1, o->hud_ms, o->tray_ms, *q, ratio.back());
    std::fflush(stdout);
  }
  std::printf("warm starts over %d pairs: HUD page's first answer median %.0f ms (min %.0f, max %.0f), aim < 500 ms;\n",
              pairs, median(hud), *std::min_element(hud.begin(), hud.end()), *std::max_element(hud.begin(), hud.end()));
  std::printf("  tray ready median %.0f ms; bare page's first answer median %.0f ms; ours/peer, median of the "
              "per-pair ratios %.2f\n",
              median(tray), median(peer), median(ratio));
  std::printf("load average after: %s\n", loadavg().c_str());
  return 0;
}
