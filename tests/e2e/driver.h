#pragma once
// The program as a user meets it, driven from outside: the real `vellamor` of the loopback build
// started in the harness's world, the keys from xdotool, speech from paplay into the world's
// null sink, a GTK entry as the window the text lands in, the tray read over dbusmenu, and the
// program's own files (its log, history.json) read as they lie on disk. Shared by the end-to-end
// suite and the whole-program benchmark, so both drive a round the same way.
//
// Times are wall-clock seconds (double): the program's log, the entry's lines and the key times
// taken here all use the same clock, so a round can be split by them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <expected>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/bus_peer.h"
#include "x11_apps.h"

namespace vellamor::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

inline double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

inline fs::path world() { return env_or("VELLAMOR_WORLD", "/tmp"); }
inline fs::path source_dir() { return env_or("VELLAMOR_SOURCE_DIR", "."); }

// Where pictures of the run are kept for a person to look at: VELLAMOR_E2E_SHOTS, else
// e2e-shots/ in the build tree (the world's own dir is removed with the world).
inline fs::path shots_dir() {
  fs::path dir = env_or("VELLAMOR_E2E_SHOTS", (fs::path(env_or("VELLAMOR_BUILD_DIR", ".")) / "e2e-shots").string());
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

// The whole X screen as a PNG; true when the file was written.
inline bool screenshot(const std::string& name) {
  const fs::path file = shots_dir() / (name + ".png");
  std::error_code ec;
  fs::remove(file, ec);
  return test::run("import -window root '" + file.string() + "' 2>/dev/null").status == 0 && fs::exists(file);
}

// ---- the log ---------------------------------------------------------------------------------

struct LogLine {
  double at = 0;  // the line's own time stamp
  std::string text;
};

// Lines in the log's form: "<seconds>.<millis> <message>"; anything else (the byte-order mark is
// skipped) is kept with time 0 so that nothing is lost from a failure's report.
inline std::vector<LogLine> parse_log(std::string text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  std::vector<LogLine> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    LogLine line{0, l};
    if (auto blank = l.find(' '); blank != std::string::npos) {
      char* end = nullptr;
      double at = std::strtod(l.c_str(), &end);
      if (end == l.c_str() + blank) line = {at, l.substr(blank + 1)};
    }
    out.push_back(std::move(line));
  }
  return out;
}

inline std::string joined(const std::vector<LogLine>& lines) {
  std::string out;
  for (const auto& l : lines) out += l.text + "\n";
  return out;
}

// ---- the program -----------------------------------------------------------------------------

// The `vellamor` of the loopback build (its tree named by VELLAMOR_LOOPBACK_BUILD_DIR), or none
// when that build was not made.
inline std::optional<fs::path> loopback_binary() {
  fs::path p = fs::path(env_or("VELLAMOR_LOOPBACK_BUILD_DIR", "")) / "vellamor";
  if (p.has_parent_path() && fs::exists(p)) return p;
  return std::nullopt;
}

// One run of the program. The binary is copied into the world first, as a user's own build lies
// in a directory of its own: its log then starts empty beside it, in the world, and no two runs
// share one.
class Program {
 public:
  static fs::path dir() { return world() / "app"; }
  static fs::path exe() { return dir() / "vellamor"; }
  static fs::path log_file() { return dir() / "vellamor.log"; }
  static fs::path output_file() { return dir() / "output.log"; }

  // Installs the binary into the world (once) and starts it.
  bool start() {
    auto built = loopback_binary();
    if (!built) return false;
    std::error_code ec;
    fs::create_directories(dir(), ec);
    if (!fs::exists(exe())) fs::copy_file(*built, exe(), ec);
    if (ec) return false;
    // Standard output and error go to a file: the program reports start failures there.
    child_ = test::ChildProcess({"/bin/sh", "-c", "exec \"$0\" >>\"$1\" 2>&1", exe().string(), output_file().string()});
    return child_.pid() > 0;
  }
  pid_t pid() const { return child_.pid(); }
  bool running() { return child_.running(); }
  // The exit status once it ended by itself within the limit; none while it runs on.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (!eventually([&] { return !running_no_reap(); }, limit)) return std::nullopt;
    return child_.wait();
  }
  void stop() { child_.stop(); }

  std::vector<LogLine> log() const { return parse_log(test::read_bytes(log_file())); }
  std::string output() const { return test::read_bytes(output_file()); }

  // Waits until a log line at index `from` or later contains `what`; its index, or none.
  std::optional<std::size_t> wait_log(const std::string& what, std::size_t from = 0,
                                      std::chrono::milliseconds limit = 60s) const {
    std::optional<std::size_t> found;
    eventually(
        [&] {
          auto lines = log();
          for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i].text.find(what) != std::string::npos) {
              found = i;
              return true;
            }
          return false;
        },
        limit);
    return found;
  }

  // A later launch with these arguments; its exit status (-1 when it did not end within 60 s).
  static int launch(const std::vector<std::string>& args) {
    std::string cmd = "timeout 60 '" + exe().string() + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    return test::run(cmd + " >>'" + output_file().string() + "' 2>&1").status;
  }

 private:
  // Whether the child still runs, without reaping it (wait() reads its status after).
  bool running_no_reap() {
    if (child_.pid() <= 0) return false;
    siginfo_t info{};
    return waitid(P_PID, child_.pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }
  test::ChildProcess child_;
};

// ---- the fake service ------------------------------------------------------------------------

// The fake service runner of tests/fakes on the loopback build's port, steered through its
// control calls (/_fake/...) over plain HTTP.
class Service {
 public:
  static std::uint16_t port() {
    return static_cast<std::uint16_t>(std::atoi(env_or("VELLAMOR_E2E_PORT", "0").c_str()));
  }

  // Starts the runner and waits until it serves. The port is fixed (the loopback build has it
  // built in), and another tree's end-to-end run on this machine may hold it for a while: the
  // runner then ends at once, and is started again until the port is free.
  bool start(std::chrono::milliseconds patience = 300s) {
    const std::string runner = env_or("VELLAMOR_FAKE_RUNNER", "");
    if (runner.empty() || !port()) return false;
    const std::string ready = "fake service listening on http://127.0.0.1:" + std::to_string(port());
    const auto end = std::chrono::steady_clock::now() + patience;
    for (bool said = false;; said = true) {
      child_.emplace(std::vector<std::string>{runner, "--port", std::to_string(port())});
      if (child_->wait_for_line(ready, 60s)) return true;
      child_.reset();
      if (std::chrono::steady_clock::now() > end) return false;
      if (!said) std::printf("e2e: port %u is taken; waiting for it\n", static_cast<unsigned>(port()));
      std::this_thread::sleep_for(2s);
    }
  }
  // The violations recorded over the runner's life, then the runner ended.
  std::vector<std::string> stop() {
    auto found = violations();
    child_.reset();
    return found;
  }

  // One control call; the answer parsed (null when it failed).
  nlohmann::json call(const std::string& method, const std::string& target,
                      const nlohmann::json& body = nullptr) const {
    const std::string payload = body.is_null() ? "" : body.dump();
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!payload.empty()) request += "Content-Type: application/json\r\n";
    request += "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload;
    auto answer = exchange(request);
    auto head_end = answer.find("\r\n\r\n");
    if (head_end == std::string::npos) return nullptr;
    std::string head = answer.substr(0, head_end), rest = answer.substr(head_end + 4);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      std::string body_text;
      for (std::size_t at = 0;;) {
        auto eol = rest.find("\r\n", at);
        if (eol == std::string::npos) break;
        std::size_t size = std::strtoul(rest.substr(at, eol - at).c_str(), nullptr, 16);
        if (size == 0) break;
        body_text += rest.substr(eol + 2, size);
        at = eol + 2 + size + 2;
      }
      rest = body_text;
    }
    auto doc = nlohmann::json::parse(rest, nullptr, false);
    return doc.is_discarded() ? nlohmann::json() : doc;
  }

  // The requests to a path (all when empty), as the runner describes them.
  nlohmann::json requests(const std::string& path = "", bool with_body = false) const {
    std::string target = "/_fake/requests?body=" + std::string(with_body ? "1" : "0");
    if (!path.empty()) target += "&path=" + path;
    auto doc = call("GET", target);
    return doc.is_object() && doc.contains("requests") ? doc["requests"] : nlohmann::json::array();
  }
  std::size_t count(const std::string& path) const { return requests(path).size(); }
  bool wait_for(const std::string& path, std::size_t count, std::chrono::milliseconds limit = 60s) const {
    return eventually([&] { return this->count(path) >= count; }, limit);
  }
  std::vector<std::string> violations() const {
    auto doc = call("GET", "/_fake/violations");
    std::vector<std::string> out;
    if (doc.is_object())
      for (const auto& v : doc.value("violations", nlohmann::json::array())) out.push_back(v.get<std::string>());
    return out;
  }
  nlohmann::json state() const { return call("GET", "/_fake/state"); }
  bool set_state(const nlohmann::json& fields) const { return call("POST", "/_fake/state", fields).value("ok", false); }

 private:
  static std::string exchange(const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      const auto end = std::chrono::steady_clock::now() + 90s;
      char buf[65536];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (std::chrono::steady_clock::now() > end || ::poll(&p, 1, 1000) < 0) break;
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    return answer;
  }
  std::optional<test::Child> child_;
};

// ---- the desktop around it -------------------------------------------------------------------

// The StatusNotifierWatcher of tests/fakes on the world's bus; the tray registers with it.
class TrayWatcher {
 public:
  bool start() {
    state_ = (world() / "sni-items").string();
    child_ = test::start_fake("sni_watcher.py", {"watch", state_}, state_ + ".ready");
    return child_.pid() > 0;
  }
  // The item's bus name and path once the program registered it.
  std::optional<std::pair<std::string, std::string>> item(std::chrono::milliseconds limit = 60s) {
    std::string line;
    if (!eventually(
            [&] {
              std::ifstream in(state_);
              std::string last;
              for (std::string l; std::getline(in, l);) last = l;
              line = last;
              return !line.empty();
            },
            limit))
      return std::nullopt;
    return std::make_pair(line.substr(0, line.find(' ')), line.substr(line.find(' ') + 1));
  }
  // The labels of the tray menu's first level, "---" for separators; empty when unreadable.
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    auto it = item(1s);
    if (!it) return out;
    auto r = test::run("python3 '" + test::fake_script("sni_watcher.py") + "' menu " + it->first + " " + it->second +
                       " 2>/dev/null");
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    if (doc.is_discarded() || !doc.contains("menu")) return out;
    for (const auto& c : doc["menu"].value("children", nlohmann::json::array()))
      out.push_back(c.value("type", "") == "separator" ? "---" : c.value("label", ""));
    return out;
  }
  bool click(const std::string& label) {
    auto it = item(1s);
    if (!it) return false;
    return test::run("python3 '" + test::fake_script("sni_watcher.py") + "' click " + it->first + " " + it->second +
                     " '" + label + "' 2>/dev/null")
               .out.find("clicked") != std::string::npos;
  }

 private:
  std::string state_;
  test::ChildProcess child_;
};

// The window a dictation lands in: a GTK entry whose every change is stamped.
class Entry {
 public:
  Entry() : child_({"python3", test::fake_script("gtk_entry.py"), "--stamps", "--wide"}) {}
  bool focused(std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (auto l = child_.line(left(end)))
      if (l->ends_with(" focused")) return true;
    return false;
  }
  // The time at which the entry came to hold exactly `text`; none within the limit.
  std::optional<double> wait_text(const std::string& text, std::chrono::milliseconds limit = 60s) {
    const std::string want = "text " + nlohmann::json(text).dump();
    const auto end = std::chrono::steady_clock::now() + limit;
    while (auto l = child_.line(left(end))) {
      auto blank = l->find(' ');
      if (blank != std::string::npos && l->substr(blank + 1) == want) return std::strtod(l->c_str(), nullptr);
      last_ = *l;
    }
    return std::nullopt;
  }
  // Empties the entry (select all, delete) so that the next paste is its whole text.
  bool clear() {
    return test::xdotool("key --clearmodifiers ctrl+a") && test::xdotool("key --clearmodifiers BackSpace") &&
           wait_text("", 30s).has_value();
  }
  const std::string& last_line() const { return last_; }

 private:
  static std::chrono::milliseconds left(std::chrono::steady_clock::time_point end) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  }
  test::Child child_;
  std::string last_;
};

// ---- speech and keys -------------------------------------------------------------------------

// The speech clip of the voice-activity tests (16 kHz mono s16, 2.4 s of speech within 3.4 s) as a
// WAV file in the world, for paplay.
inline fs::path speech_wav() {
  const fs::path wav = world() / "speech.wav";
  if (fs::exists(wav)) return wav;
  const std::string pcm = test::read_bytes(source_dir() / "tests/data/vad_speech.s16");
  auto le = [](std::uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  const auto n = static_cast<std::uint32_t>(pcm.size());
  std::string head = "RIFF" + le(36 + n, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(16000, 4) +
                     le(32000, 4) + le(2, 2) + le(16, 2) + "data" + le(n, 4);
  test::write_bytes(wav, head + pcm);
  return wav;
}

inline double speech_clip_seconds() {
  return static_cast<double>(fs::file_size(source_dir() / "tests/data/vad_speech.s16")) / 32000.0;
}

// Speech into the world's null sink, in real time; true when paplay played it all.
inline bool speak() {
  return test::run("paplay --device=\"$VELLAMOR_PULSE_SINK\" '" + speech_wav().string() + "'").status == 0;
}

inline const char* kTalkKeys = "ctrl+alt+space";

inline std::int64_t mono_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The key times of one round: wall clock, and the release also on the monotonic clock that the
// fake service stamps its arrivals with.
struct Hold {
  double pressed = 0;
  double released = 0;  // as the release was started (the event goes out a few ms later)
  std::int64_t released_mono_ms = 0;
};

inline bool press_talk_key() { return test::xdotool(std::string("keydown ") + kTalkKeys); }
inline bool release_talk_key() { return test::xdotool(std::string("keyup ") + kTalkKeys); }

// The program's visible top-level windows (X ids), found by its process id.
inline std::vector<std::string> visible_windows(pid_t pid) {
  std::vector<std::string> ids;
  std::istringstream in(test::run("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null").out);
  for (std::string id; std::getline(in, id);)
    if (!id.empty()) ids.push_back(id);
  return ids;
}

inline std::string window_name(const std::string& id) {
  auto name = test::run("xdotool getwindowname " + id + " 2>/dev/null").out;
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

inline std::optional<std::string> visible_window_named(pid_t pid, const std::string& name) {
  for (const auto& id : visible_windows(pid))
    if (window_name(id) == name) return id;
  return std::nullopt;
}

inline const char* kHudTitle = "Vellamor";

// Whether a window shows more than one flat colour (a loaded page, not an empty view).
inline bool window_has_content(const std::string& id) {
  auto r = test::run("import -window " + id +
                     " png:- 2>/dev/null | convert png:- -format '%[fx:standard_deviation]' info: 2>/dev/null");
  return r.status == 0 && std::strtod(r.out.c_str(), nullptr) > 0.01;
}

// One dictated round as seen from outside.
struct Round {
  Hold hold;
  double landed = 0;         // when the entry held the text
  std::size_t log_from = 0;  // the round's first log line
};

struct RoundSteps {
  std::function<bool()> press = press_talk_key;
  std::function<bool()> release = release_talk_key;
  // Runs once the HUD shows, beside the speech (which lasts 3.4 s).
  std::function<void()> while_recording = [] {};
};

// A round: press, the HUD shows, speech plays, release; then the text `polished` lands in the
// entry and the program logs "injection ok". An error names the step that did not happen.
inline std::expected<Round, std::string> dictate(Program& program, Entry& entry, const std::string& polished,
                                                 const RoundSteps& steps = {}) {
  Round r;
  r.log_from = program.log().size();
  r.hold.pressed = wall_now();
  if (!steps.press()) return std::unexpected("the press did not go out");
  if (!eventually([&] { return visible_window_named(program.pid(), kHudTitle).has_value(); }, 30s))
    return std::unexpected("the HUD did not show");
  bool spoke = false;
  std::thread speaker([&] { spoke = speak(); });
  steps.while_recording();
  speaker.join();
  if (!spoke) return std::unexpected("paplay failed");
  // Let the last of the speech pass through the sound server before the key goes up.
  std::this_thread::sleep_for(300ms);
  r.hold.released = wall_now();
  r.hold.released_mono_ms = mono_ms_now();
  if (!steps.release()) return std::unexpected("the release did not go out");
  auto landed = entry.wait_text(polished, 90s);
  if (!landed)
    return std::unexpected("the text never landed; the entry's last line: " + entry.last_line() + "\nlog:\n" +
                           joined(program.log()) + "output:\n" + program.output());
  r.landed = *landed;
  if (!program.wait_log("injection ok", r.log_from, 60s))
    return std::unexpected("no \"injection ok\"; log:\n" + joined(program.log()));
  return r;
}

inline const char* kSigninTitle = "Sign in to Vellamor";

inline bool keys(const std::string& args) { return test::xdotool("key --delay 60 " + args); }

// The user's e-mail sign-in through the program's own page in its open sign-in window: the
// keyboard walks the page (Google, Apple, the e-mail field), types the address, asks for a code,
// types the code the service issued and signs in. Done when the window has closed. `on_code_sent`
// runs once the service was asked for the code (a picture, say).
inline std::expected<void, std::string> sign_in_by_email(Program& program, const Service& service,
                                                         const std::string& email,
                                                         const std::function<void()>& on_code_sent = [] {}) {
  std::optional<std::string> window;
  if (!eventually([&] { return (window = visible_window_named(program.pid(), kSigninTitle)).has_value(); }, 60s))
    return std::unexpected("no sign-in window; log:\n" + joined(program.log()));
  const std::size_t sent_before = service.count("/api/v1/auth/email/send-code");
  const std::size_t login_before = service.count("/api/v1/auth/email/login");
  // The page takes the keyboard once it shows (its script runs at the end of its markup); a window
  // whose page has not loaded yet is one flat colour.
  if (!eventually([&] { return window_has_content(*window); }, 60s)) return std::unexpected("the page never showed");
  std::this_thread::sleep_for(500ms);
  if (!test::xdotool("windowactivate --sync " + *window)) return std::unexpected("the window could not be activated");
  if (!keys("Tab Tab Tab") || !test::xdotool("type --delay 40 '" + email + "'") || !keys("Tab space"))
    return std::unexpected("xdotool failed on the e-mail field");
  if (!service.wait_for("/api/v1/auth/email/send-code", sent_before + 1))
    return std::unexpected("no code was asked for");
  on_code_sent();
  const std::string code = service.state().value("verification_code", "");
  // The send button is held during its countdown, so from the e-mail field Tab reaches the code.
  if (!keys("shift+Tab Tab") || !test::xdotool("type --delay 40 '" + code + "'") || !keys("Tab space"))
    return std::unexpected("xdotool failed on the code field");
  if (!service.wait_for("/api/v1/auth/email/login", login_before + 1)) return std::unexpected("no sign-in was sent");
  if (!eventually([&] { return !visible_window_named(program.pid(), kSigninTitle); }, 60s))
    return std::unexpected("the sign-in window stayed open");
  return {};
}

// ---- the program's files ---------------------------------------------------------------------

inline fs::path config_file(const std::string& name) {
  return fs::path(env_or("XDG_CONFIG_HOME", (world() / "config").string())) / "Vellamor" / name;
}

inline nlohmann::json history() {
  auto doc = nlohmann::json::parse(test::read_bytes(config_file("history.json")), nullptr, false);
  return doc.is_discarded() ? nlohmann::json::array() : doc;
}

// ---- the split of one round by its log lines ---------------------------------------------------

// From the key release to the text in the window, by the round's log lines: the capture tail up
// to "capture peak=", the local finish work up to the upload's start, the upload and answer up
// to "polished in ", and the rest (the fixed waits and the keys) up to the entry's change.
struct RoundSplit {
  double total = 0, tail = 0, local = 0, upload = 0, paste = 0;
};

// The lines of one round: the first "capture peak=" at index `from` or later, and what follows.
inline std::optional<RoundSplit> split_round(const std::vector<LogLine>& lines, std::size_t from, double released,
                                             double landed) {
  auto at = [&](const std::string& what) -> std::optional<double> {
    for (std::size_t i = from; i < lines.size(); ++i)
      if (lines[i].text.starts_with(what)) return lines[i].at;
    return std::nullopt;
  };
  auto peak = at("capture peak=");
  // The upload starts with the one-shot's encode line or the stream's release line.
  auto sent = at("polish.encode ");
  if (!sent) sent = at("polish.stream_release ");
  auto polished = at("polished in ");
  if (!peak || !sent || !polished) return std::nullopt;
  return RoundSplit{landed - released, *peak - released, *sent - *peak, *polished - *sent, landed - *polished};
}

}  // namespace vellamor::e2e
