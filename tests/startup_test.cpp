// The start of the real program: the test build's `vellamor` binary started in the world as a
// user starts it, watched from outside (its log, its windows through xdotool and xwininfo, its
// tray through the fake StatusNotifierWatcher, its files, its exit status).
//
// Each world runs the cases of one group (the HUD's surface is fixed by the X server's
// compositing, the talk key by the session type). Every case ends the program it started before
// the next one starts, so that each start is a first instance.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth.h"
#include "build_config.h"
#include "child_answer.h"
#include "history.h"
#include "i18n.h"
#include "scoped_env.h"
#include "settings.h"
#include "startup.h"
#include "x11_apps.h"

using namespace vellamor;
using namespace std::chrono_literals;
using test::log_text;
using test::read_bytes;
using test::write_bytes;
namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
std::string world() { return env("VELLAMOR_WORLD"); }
std::string program_path() { return env("VELLAMOR_BUILD_DIR") + "/vellamor"; }
std::string watcher_script() { return env("VELLAMOR_SOURCE_DIR") + "/tests/fakes/sni_watcher.py"; }

// Runs a shell command line; its standard output without the trailing line ends.
std::string sh(const std::string& command) {
  auto r = test::run(command);
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' ')) r.out.pop_back();
  return r.out;
}

bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ok();
}

// One launch of the program with its standard error in a file of the world. The destructor ends
// a program that is still running (SIGTERM, then SIGKILL), by its own PID.
class Program {
 public:
  // `in_child` runs in the new process just before the program is started in it.
  // `path`: another build of the program (a probe) instead of `vellamor`.
  explicit Program(std::vector<std::string> args = {}, const std::function<void()>& in_child = {},
                   const std::string& path = program_path()) {
    static int n = 0;
    err_path_ = world() + "/vellamor-" + std::to_string(++n) + ".err";
    pid_ = fork();
    if (pid_ == 0) {
      // As a shell starts it: no signal ignored on the way in, so that what it ignores is its own doing.
      ::signal(SIGXFSZ, SIG_DFL);
      FILE* err = std::fopen(err_path_.c_str(), "w");
      if (err) dup2(fileno(err), 2);
      if (in_child) in_child();
      std::vector<std::string> argv = {path};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      execv(raw[0], raw.data());
      _exit(127);
    }
  }
  Program(const Program&) = delete;
  ~Program() {
    if (!running()) return;
    kill(pid_, SIGTERM);
    if (!wait_exit(10s)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() {
    if (pid_ <= 0 || status_) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return false;
    }
    return true;
  }
  // The exit status (128+N after signal N), or nothing while it still runs after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 30s) {
    eventually([&] { return !running(); }, limit);
    return status_;
  }
  std::string err() const { return read_bytes(err_path_); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string err_path_;
};

// The fake StatusNotifierWatcher of this world, started once; the tray items registered so far.
std::string tray_state() {
  static std::string state = [] {
    std::string s = world() + "/sni-items";
    sh("python3 '" + watcher_script() + "' watch '" + s + "' >/dev/null 2>&1 &");
    EXPECT_TRUE(eventually([&] { return fs::exists(s + ".ready"); })) << "watcher did not start";
    return s;
  }();
  return state;
}
std::vector<std::string> tray_items() {
  std::ifstream in(tray_state());
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The label of the tray's menu entries, as the program shows them here.
std::string click_tray(const std::string& item, const std::string& label) {
  auto space = item.find(' ');
  return sh("python3 '" + watcher_script() + "' click " + item.substr(0, space) + " " + item.substr(space + 1) + " '" +
            label + "'");
}

std::string xwininfo_field(const std::string& id, const std::string& name) {
  return sh("xwininfo -id " + id + " 2>/dev/null | sed -n 's/^ *" + name + ": *//p'");
}

// Window ids by exact title, visible ones only or all of them (a hidden window too). xdotool's
// search ignores case and matches parts, so each title is compared again as xwininfo gives it.
std::vector<std::string> windows_named(const std::string& title, bool visible_only) {
  std::string out = sh(std::string("xdotool search ") + (visible_only ? "--onlyvisible " : "") + "--name '^" + title +
                       "$' 2>/dev/null");
  std::vector<std::string> ids;
  std::size_t at = 0;
  while (at < out.size()) {
    auto nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    std::string id = out.substr(at, nl - at);
    at = nl + 1;
    if (id.empty()) continue;
    std::string head = sh("xwininfo -id " + id + " 2>/dev/null | sed -n 's/^xwininfo: Window id: [^ ]* //p'");
    if (head == "\"" + title + "\"") ids.push_back(id);
  }
  return ids;
}
bool window_shown(const std::string& title) { return !windows_named(title, true).empty(); }

// The HUD's X window ("Vellamor", built hidden): "<width>x<height>", or "" before it exists.
std::string hud_size() {
  for (const auto& id : windows_named("Vellamor", false)) {
    return xwininfo_field(id, "Width") + "x" + xwininfo_field(id, "Height");
  }
  return "";
}
bool hud_mapped() {
  for (const auto& id : windows_named("Vellamor", false))
    if (xwininfo_field(id, "Map State") == "IsViewable") return true;
  return false;
}

// What a window manager's close button does: WM_DELETE_WINDOW to the window.
void close_window(const std::string& title) {
  for (const auto& id : windows_named(title, true))
    sh("python3 -c \"import sys\nfrom Xlib import X, display, protocol\nd = display.Display()\n"
       "w = d.create_resource_object('window', int(sys.argv[1]))\n"
       "ev = protocol.event.ClientMessage(window=w, client_type=d.intern_atom('WM_PROTOCOLS'), "
       "data=(32, [d.intern_atom('WM_DELETE_WINDOW'), X.CurrentTime, 0, 0, 0]))\n"
       "w.send_event(ev)\nd.flush()\" " + id);
}

std::string signin_title() { return t("window.signin"); }
std::string settings_title() { return t("window.settings"); }

// The log's lines from `from` on.
std::vector<std::string> log_lines(std::size_t from) {
  std::string text = log_text();
  text = text.substr(std::min(from, text.size()));
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    // "<seconds>.<millis> <message>": the message alone.
    if (auto sp = line.find(' '); sp != std::string::npos) line = line.substr(sp + 1);
    lines.push_back(line);
    at = nl + 1;
  }
  return lines;
}

bool has_line_starting(const std::vector<std::string>& lines, const std::string& start) {
  for (const auto& l : lines)
    if (l.rfind(start, 0) == 0) return true;
  return false;
}

// A signal set of the process's /proc status ("SigIgn", "SigCgt", ...); 0 once it is gone.
std::uint64_t signal_set(pid_t pid, const std::string& field) {
  const std::string status = read_bytes("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\n" + field + ":");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + field.size() + 2, status.find('\n', at + 1) - at - field.size() - 2), nullptr, 16);
}
bool in_set(std::uint64_t set, int number) { return set & (std::uint64_t{1} << (number - 1)); }

// The state letter of the process's main thread (Z once it has ended while another thread still
// waits), or "" once the whole process has gone.
std::string main_thread_state(pid_t pid) {
  const std::string text = read_bytes("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = text.rfind(')');
  return paren == std::string::npos ? "" : text.substr(paren + 2, 1);
}
bool main_thread_ended(pid_t pid) {
  const std::string state = main_thread_state(pid);
  return state.empty() || state == "Z";
}

// The configuration directory on a FUSE file system over a directory of the world
// (tests/fakes/hung_fs.py, `options` before its arguments), history.json being the file it holds up
// or slows down. At the end the file system answers (its daemon killed, not asked: one with a call
// waiting may not end on SIGTERM) and is unmounted.
class FuseConfig {
 public:
  FuseConfig(const std::string& name, const std::vector<std::string>& options)
      : back_(fs::path(world()) / (name + "-back")),
        mount_point_(fs::path(world()) / (name + "-config")),
        answer_(fs::path(world()) / (name + "-answers")) {
    std::error_code ec;
    fs::remove_all(back_, ec);
    fs::create_directories(stored());
    fs::create_directories(mount_point_);
    fs::remove(answer_);
    std::vector<std::string> command = {"python3", test::fake_script("hung_fs.py")};
    command.insert(command.end(), options.begin(), options.end());
    command.insert(command.end(), {back_.string(), mount_point_.string(), answer_.string(), "history.json"});
    daemon_.emplace(command);
    mounted_ = daemon_->wait_for_line("mounted", 10s);
  }
  FuseConfig(const FuseConfig&) = delete;
  ~FuseConfig() {
    kill(daemon_->pid(), SIGKILL);
    waitpid(daemon_->pid(), nullptr, 0);
    umount2(mount_point_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // The program's configuration directory as it lies on disk below the file system.
  fs::path stored() const { return back_ / config_dir()->filename(); }
  // What the program is given as XDG_CONFIG_HOME.
  const fs::path& mount_point() const { return mount_point_; }
  // Once this file exists, opens held up go on (hung mode).
  const fs::path& answer() const { return answer_; }

 private:
  fs::path back_, mount_point_, answer_;
  std::optional<test::Child> daemon_;
  bool mounted_ = false;
};

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ui_locale("en");
    tray_state();
    std::error_code ec;
    fs::remove_all(*config_dir(), ec);
    auth::delete_session();
    mark_ = log_text().size();
    items_ = tray_items().size();
  }
  std::vector<std::string> log() const { return log_lines(mark_); }
  bool logged(const std::string& start, std::chrono::milliseconds limit = 30s) const {
    return eventually([&] { return has_line_starting(log(), start); }, limit);
  }
  // The tray item that the program registered after the case began.
  std::optional<std::string> new_tray_item() {
    std::optional<std::string> item;
    eventually([&] {
      auto items = tray_items();
      if (items.size() > items_) item = items[items_];
      return item.has_value();
    });
    return item;
  }
  // Waits for the end of a signed-out start: its last step opens the sign-in window.
  void expect_signed_out_start() {
    EXPECT_TRUE(eventually([] { return window_shown(signin_title()); }, 60s)) << "no sign-in window";
  }
  // Quit from the tray, as the user ends the program.
  void quit(Program& p) {
    auto item = new_tray_item();
    ASSERT_TRUE(item) << "the program's tray never registered";
    EXPECT_EQ(click_tray(*item, t("tray.quit")), "clicked");
    auto status = p.wait_exit(30s);
    ASSERT_TRUE(status) << "Quit did not end the program";
    EXPECT_EQ(*status, 0);
  }
  std::size_t mark_ = 0;
  std::size_t items_ = 0;
};

// One fixture per world.
class StartupCard : public Startup {};
class StartupFlat : public Startup {};
class StartupSession : public Startup {};

}  // namespace

// ---- an X11 screen with a compositing manager

TEST_F(StartupCard, FirstStartLogsItsLinesShowsTheCardAndCreatesNoSettings) {
  Program p;
  expect_signed_out_start();
  auto lines = log();
  std::size_t version = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind("version ", 0) == 0) {
      version = i;
      break;
    }
  ASSERT_LT(version + 2, lines.size()) << "no version line";
  EXPECT_EQ(lines[version], version_line());
  EXPECT_EQ(lines[version], std::string("version 1.0.4 build 7fa7972f api ") + build::API_BASE);
  EXPECT_EQ(lines[version + 1], "hotkey route: native");
  EXPECT_EQ(lines[version + 2], "package: none");
  // Only the launch step writes before the setup's first line.
  for (std::size_t i = 0; i < version; ++i)
    EXPECT_TRUE(lines[i].rfind("desktop entry", 0) == 0 || lines[i].rfind("systemd unit", 0) == 0 ||
                lines[i].rfind("autostart", 0) == 0)
        << lines[i];

  EXPECT_EQ(hud_size(), "480x148");
  // On a compositing screen the card is mapped unseen at its build, so that its page has drawn once
  // before the first round: it is withdrawn once that drawing is done.
  EXPECT_TRUE(eventually([] { return !hud_mapped(); }, 30s)) << "the HUD is built hidden";
  EXPECT_FALSE(fs::exists(*settings_path())) << "a start without settings must not create them";
  quit(p);
}

TEST_F(StartupCard, ClosingTheWindowsLeavesTheProgramAndItsTray) {
  Program p;
  expect_signed_out_start();
  auto item = new_tray_item();
  ASSERT_TRUE(item);
  // The settings window through the tray, as the user opens it.
  EXPECT_EQ(click_tray(*item, t("tray.settings")), "clicked");
  ASSERT_TRUE(eventually([] { return window_shown(settings_title()); })) << "no settings window";

  // A loaded machine may still be mapping a window when the first close goes out: close what is
  // still shown until neither is.
  EXPECT_TRUE(eventually([] {
    close_window(signin_title());
    close_window(settings_title());
    std::this_thread::sleep_for(300ms);
    return !window_shown(signin_title()) && !window_shown(settings_title());
  }));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(p.running()) << "closing the windows ended the program: " << p.err();
  // The tray still answers.
  EXPECT_NE(sh("python3 '" + watcher_script() + "' menu " + item->substr(0, item->find(' ')) + " " +
               item->substr(item->find(' ') + 1)),
            "");
  quit(p);
}

TEST_F(StartupCard, ALaterLaunchHandsOverAndEndsWithZero) {
  Program p;
  expect_signed_out_start();
  ASSERT_FALSE(window_shown(settings_title()));
  Program later;
  auto status = later.wait_exit(30s);
  ASSERT_TRUE(status) << "the later launch did not end";
  EXPECT_EQ(*status, 0) << later.err();
  // It handed over: the running program opened its settings window.
  EXPECT_TRUE(eventually([] { return window_shown(settings_title()); })) << "no settings window after the later launch";
  EXPECT_EQ(tray_items().size(), items_ + 1) << "the later launch built a tray of its own";
  EXPECT_TRUE(p.running());
  quit(p);
}

// ---- an X11 screen without compositing

TEST_F(StartupFlat, FlatWithoutCompositing) {
  Program p;
  expect_signed_out_start();
  EXPECT_EQ(hud_size(), "344x90");
  quit(p);
}

TEST_F(StartupFlat, DamagedSettingsAndOldHistoryAreLeftAsTheyAre) {
  const std::string damaged = "{\n  \"hotkey\": \"Ctrl+Alt+Space\",\n  \"history_retention\": 7\n}";
  write_bytes(*settings_path(), damaged);
  const std::uint64_t old = unix_now() - 30 * 86400;
  const std::string history = history_file_text({{"3f2504e0-4f89-41d3-9a0c-0305e82c3301", old, "from last month", true}});
  write_bytes(*history_path(), history);
  Program p;
  expect_signed_out_start();
  EXPECT_TRUE(logged("settings migration not saved: settings.json did not parse"));
  EXPECT_TRUE(logged("history retention not enforced: settings.json did not parse"));
  EXPECT_EQ(read_bytes(*settings_path()), damaged);
  EXPECT_EQ(read_bytes(*history_path()), history);
  quit(p);
}

// history.json on a file system whose reads never return, as a network home that stopped
// answering: the start's retention pass waits for it, but the start does not. The windows open,
// the tray is there, and Quit ends the program's main thread at once; the process itself ends once
// the file system answers again (a thread inside a hung call cannot be ended before it returns).
TEST_F(StartupFlat, AHistoryFileThatDoesNotAnswerHoldsUpNeitherTheStartNorTheQuit) {
  if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse on this machine";
  FuseConfig config("hung", {});
  write_bytes(config.stored() / "history.json",
              history_file_text({{"3f2504e0-4f89-41d3-9a0c-0305e82c3301", unix_now(), "kept", true}}));
  if (!config.mounted()) GTEST_SKIP() << "no FUSE file system can be mounted here";
  const fs::path answer = config.answer();

  Program p({}, [&] { setenv("XDG_CONFIG_HOME", config.mount_point().c_str(), 1); });
  // Whatever fails below, the file system answers before the program is ended.
  struct Answer {
    fs::path file;
    ~Answer() { write_bytes(file, ""); }
  } answers{answer};
  expect_signed_out_start();
  auto item = new_tray_item();
  ASSERT_TRUE(item) << "the program's tray never registered";
  EXPECT_FALSE(logged("history retention not enforced", 0ms));
  EXPECT_EQ(click_tray(*item, t("tray.quit")), "clicked");
  // The main thread has ended (the process's first thread is a zombie while another one waits in
  // the file system), or the whole process has.
  EXPECT_TRUE(eventually([&] { return main_thread_ended(p.pid()); })) << "Quit did not end the main thread: "
                                                                      << main_thread_state(p.pid());
  write_bytes(answer, "");  // the file system answers again
  auto status = p.wait_exit(30s);
  ASSERT_TRUE(status) << "the program did not end once the file system answered";
  EXPECT_EQ(*status, 0);
}

// Answered texts whose records still wait for the history when the program is asked to end, by a
// logout's SIGTERM or by Quit; the history is 200 records on a slow network home (each open of it
// takes 0.6 s). The program ends with 0 once every text is in the file, in the order spoken, each
// marked written exactly when its keys went out; the file is whole and no temporary file is left.
TEST_F(StartupFlat, AnsweredTextsWaitingForASlowHistoryAreKeptAtTheEnd) {
  if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse on this machine";
  const std::uint64_t now = unix_now();
  std::vector<Record> earlier;
  for (std::size_t i = 0; i < history_cap; ++i)
    earlier.push_back({"earlier-" + std::to_string(i), now - i, "earlier " + std::to_string(i) + std::string(3000, '.'), true});
  for (const bool by_signal : {true, false}) {
    const std::string name = by_signal ? "sigterm" : "quit";
    SCOPED_TRACE(name);
    mark_ = log_text().size();
    items_ = tray_items().size();
    FuseConfig config("slow-" + name, {"--slow", "0.6"});
    write_bytes(config.stored() / "history.json", history_file_text(earlier));
    if (!config.mounted()) GTEST_SKIP() << "no FUSE file system can be mounted here";
    const fs::path trigger = fs::path(world()) / ("queue-" + name);
    Program p(
        {},
        [&] {
          setenv("XDG_CONFIG_HOME", config.mount_point().c_str(), 1);
          setenv("VELLAMOR_PROBE_QUEUE", trigger.c_str(), 1);
        },
        EXIT_PROBE);
    expect_signed_out_start();
    auto item = new_tray_item();
    ASSERT_TRUE(item) << "the program's tray never registered";
    write_bytes(trigger, "");
    ASSERT_TRUE(eventually([&] { return fs::exists(trigger.string() + ".queued"); })) << "no records handed over";
    if (by_signal) {
      ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
    } else {
      EXPECT_EQ(click_tray(*item, t("tray.quit")), "clicked");
    }
    auto status = p.wait_exit(30s);
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_EQ(*status, 0) << p.err();
    EXPECT_FALSE(has_line_starting(log(), "history writes not finished at exit"));

    auto records = parse_history(read_bytes(config.stored() / "history.json"));
    ASSERT_TRUE(records) << "history.json is not whole";
    ASSERT_EQ(records->size(), history_cap);
    for (int n = 5; n >= 1; --n) {
      const Record& r = (*records)[static_cast<std::size_t>(5 - n)];
      EXPECT_EQ(r.text.substr(0, 20), "answered text " + std::to_string(n));
      EXPECT_EQ(r.written, n != 3 && n != 5) << r.text.substr(0, 20);
    }
    EXPECT_EQ((*records)[5].id, "earlier-0");
    for (const auto& entry : fs::directory_iterator(config.stored()))
      EXPECT_FALSE(entry.path().filename().native().starts_with(".history.json.")) << entry.path();
  }
}

// A logout's SIGTERM, a terminal's SIGINT or SIGHUP end the program as Quit does, with 0 and a log
// line that says why: also during its start, and with its windows open.
TEST_F(StartupFlat, TheEndingSignalsEndTheProgramAsQuitDoes) {
  struct Case {
    int number;
    std::string name;
    bool during_start;
  } cases[] = {
      {SIGTERM, "SIGTERM", true}, {SIGTERM, "SIGTERM", false}, {SIGINT, "SIGINT", false}, {SIGHUP, "SIGHUP", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.during_start ? " during the start" : " with windows open"));
    mark_ = log_text().size();
    items_ = tray_items().size();
    Program p;
    if (c.during_start) {
      // The setup has begun: its first line is out.
      ASSERT_TRUE(logged("version ", 60s));
    } else {
      expect_signed_out_start();
      auto item = new_tray_item();
      ASSERT_TRUE(item) << "the program's tray never registered";
      EXPECT_EQ(click_tray(*item, t("tray.settings")), "clicked");
      ASSERT_TRUE(eventually([] { return window_shown(settings_title()); })) << "no settings window";
    }
    ASSERT_EQ(kill(p.pid(), c.number), 0);
    auto status = p.wait_exit(30s);
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_EQ(*status, 0) << p.err();
    EXPECT_TRUE(logged("ending on " + c.name, 0ms));
  }
}

// The program's main thread held up: its settings window opens at the history, whose list it
// reads on that thread, while the start's retention pass holds the history and waits for a file
// that does not answer (a network home that stopped answering). The ending signals still end the
// process: the first one within its bound (15 s), killed by it as it would be without a handler;
// the same signal again at once. A SIGHUP right after a SIGTERM, as a logout's scope sends it,
// does not take the SIGTERM's place.
TEST_F(StartupFlat, TheEndingSignalsEndTheProgramWhileItsMainThreadIsHeldUp) {
  if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse on this machine";
  struct Case {
    std::string name;
    std::vector<int> numbers;
    int status;
    std::chrono::milliseconds limit;
  } cases[] = {
      {"SIGTERM", {SIGTERM}, 128 + SIGTERM, 30s},
      {"SIGTERM then SIGHUP", {SIGTERM, SIGHUP}, 128 + SIGTERM, 30s},
      {"SIGINT twice", {SIGINT, SIGINT}, 128 + SIGINT, 5s},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mark_ = log_text().size();
    items_ = tray_items().size();
    FuseConfig config("held-" + std::to_string(++n), {});
    write_bytes(config.stored() / "history.json",
                history_file_text({{"3f2504e0-4f89-41d3-9a0c-0305e82c3301", unix_now(), "kept", true}}));
    if (!config.mounted()) GTEST_SKIP() << "no FUSE file system can be mounted here";
    Program p(
        {},
        [&] {
          setenv("XDG_CONFIG_HOME", config.mount_point().c_str(), 1);
          setenv("VELLAMOR_PROBE_SETTINGS_PAGE", "history", 1);
        },
        EXIT_PROBE);
    // Whatever fails below, the file system answers before the program is ended.
    struct Answer {
      fs::path file;
      ~Answer() { write_bytes(file, ""); }
    } answers{config.answer()};
    expect_signed_out_start();
    auto item = new_tray_item();
    ASSERT_TRUE(item) << "the program's tray never registered";
    EXPECT_EQ(click_tray(*item, t("tray.settings")), "clicked");
    // Held up: the main thread waits for the history's lock, for a whole second on end.
    const std::string wchan = "/proc/" + std::to_string(p.pid()) + "/task/" + std::to_string(p.pid()) + "/wchan";
    ASSERT_TRUE(eventually(
        [&] {
          for (int i = 0; i < 10; ++i) {
            if (!read_bytes(wchan).starts_with("futex")) return false;
            std::this_thread::sleep_for(100ms);
          }
          return true;
        },
        60s))
        << "the main thread was not held up: " << read_bytes(wchan);
    for (std::size_t i = 0; i < c.numbers.size(); ++i) {
      // The one before has been taken: its handler has run and handed it back to its default action.
      if (i > 0) {
        EXPECT_TRUE(eventually([&] { return !in_set(signal_set(p.pid(), "SigCgt"), c.numbers[i - 1]); }, 10s))
            << "signal " << c.numbers[i - 1] << " was not taken";
      }
      ASSERT_EQ(kill(p.pid(), c.numbers[i]), 0);
    }
    EXPECT_TRUE(eventually([&] { return main_thread_ended(p.pid()); }, c.limit))
        << "the program did not end: " << main_thread_state(p.pid());
    write_bytes(config.answer(), "");  // the file system answers again
    auto status = p.wait_exit(30s);
    ASSERT_TRUE(status) << "the program did not end once the file system answered";
    EXPECT_EQ(*status, c.status) << p.err();
  }
}

// A FIFO in a state file's place: the start neither waits for a writer nor stops; it goes on as
// with a damaged file.
TEST_F(StartupFlat, AFifoInAStateFilesPlaceIsADamagedFile) {
  struct Case {
    std::string file;
    std::string line;
  } cases[] = {
      {"settings.json", "settings migration not saved: settings.json is not a regular file"},
      {"history.json", "history.json is not a regular file; kept as history.json.damaged-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::error_code ec;
    fs::remove_all(*config_dir(), ec);
    fs::create_directories(*config_dir());
    ASSERT_EQ(mkfifo((*config_dir() / c.file).c_str(), 0600), 0);
    mark_ = log_text().size();
    items_ = tray_items().size();
    Program p;
    expect_signed_out_start();
    EXPECT_TRUE(logged(c.line));
    quit(p);
  }
}

// Temporary files of state-file writes cut off by a kill stay beside the files and hold what was
// dictated. The start removes those whose writer no longer runs, and keeps one that a running
// process may still be writing, and another program's file named the same way.
TEST_F(StartupFlat, TheTemporaryFilesOfEndedWritersAreRemoved) {
  pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  waitpid(ended, nullptr, 0);
  const fs::path dir = *config_dir();
  const fs::path dead = dir / (".history.json." + std::to_string(ended) + ".4.tmp");
  const fs::path live = dir / (".history.json." + std::to_string(getpid()) + ".0.tmp");
  write_bytes(dead, "[{\"id\":\"a\",\"at\":1,\"text\":\"what was dictated");
  write_bytes(live, "[{\"id\":\"b\",\"at\":1,\"text\":\"what is being written");
  const fs::path not_ours = dir / (".notes.txt." + std::to_string(ended) + ".3.tmp");
  write_bytes(not_ours, "the user's own notes");
  Program p;
  expect_signed_out_start();
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_EQ(read_bytes(not_ours), "the user's own notes");
  EXPECT_TRUE(logged("temporary files of unfinished writes removed: 1"));
  quit(p);
}

// A write past the file size limit must fail like a full disk (the file kept whole, the step
// logging why), not end the program: the running program ignores SIGXFSZ.
TEST_F(StartupFlat, TheRunningProgramIgnoresTheFileSizeSignal) {
  Program p;
  expect_signed_out_start();
  const std::uint64_t ignored = signal_set(p.pid(), "SigIgn");
  EXPECT_TRUE(in_set(ignored, SIGXFSZ)) << std::hex << ignored;
  quit(p);
}

// Mounts a file system of 16 KiB over `dir` and fills it, in this process's own mount namespace
// (so that it goes with the process): a full /run/user, as a machine has one. False, with errno,
// when this process may not mount.
bool fill_with_full_file_system(const std::vector<std::string>& dirs) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const auto& dir : dirs) {
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k,mode=0700") != 0) return false;
    const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    const int e = errno;
    close(fd);
    if (e != ENOSPC) return false;
  }
  return true;
}

// With the runtime directory full, and the cache too, the tray's picture can be written nowhere.
// The program starts all the same, with its tray and its icon by name, and its log says why.
TEST_F(StartupFlat, AFullRuntimeDirectoryCostsTheTrayItsPictureNotTheStart) {
  const std::string folder = std::string(build::kAppId) + "-tray";
  const std::vector<std::string> full = {env("XDG_RUNTIME_DIR") + "/" + folder, env("XDG_CACHE_HOME") + "/" + folder};
  for (const auto& dir : full) fs::create_directories(dir);
  const auto probe = test::answer_in_child([&] { return fill_with_full_file_system(full) ? "" : strerror(errno); });
  ASSERT_TRUE(probe.text) << probe.why_none();
  if (!probe.text->empty()) GTEST_SKIP() << "no file system can be mounted here: " << *probe.text;

  Program p({}, [&] {
    if (!fill_with_full_file_system(full)) _exit(125);
  });
  expect_signed_out_start();
  const std::string no_space = strerror(ENOSPC);
  EXPECT_TRUE(logged("tray icon: cannot write " + full[0] + "/vellamor.png: " + no_space + "; cannot write " + full[1] +
                     "/vellamor.png: " + no_space + "; the icon is shown by its name "))
      << p.err();
  quit(p);
}

TEST_F(StartupFlat, AnOlderSettingsFileIsRewrittenInTheCurrentForm) {
  // Written before the retention choice was migrated: no retention_migrated, "forever", no later keys.
  write_bytes(*settings_path(), R"({"target_language":"de","history_retention":"forever","hotkey":"Ctrl+Alt+Space"})");
  Program p;
  expect_signed_out_start();
  Settings expected = default_settings();
  expected.target_language = "de";
  expected.history_retention = HistoryRetention::Days7;
  EXPECT_EQ(read_bytes(*settings_path()), settings_file_text(expected));
  quit(p);
}

TEST_F(StartupFlat, TheTalkKeyTakenByAnotherClientIsShownOnTheHudAndInTheSettings) {
  test::GrabHolder holder({"space", "ctrl", "alt"});
  ASSERT_EQ(holder.answer(), "grabbed");
  Program p;
  ASSERT_TRUE(logged("hotkey registration failed: ", 60s));
  for (const auto& l : log()) {
    if (l.rfind("hotkey registration failed: ", 0) == 0) {
      EXPECT_NE(l.find("HotKey already registered"), std::string::npos) << l;
    }
  }
  EXPECT_TRUE(eventually([] { return hud_mapped(); })) << "the HUD did not show the notice";
  EXPECT_TRUE(logged("hud page saw Failed")) << "the HUD page never saw the failed phase";
  EXPECT_TRUE(eventually([] { return window_shown(settings_title()); })) << "no settings window";
  // The notice stays for 8 s, then the HUD hides.
  EXPECT_TRUE(eventually([] { return !hud_mapped(); }, 60s)) << "the HUD did not hide";
  expect_signed_out_start();
  quit(p);
}

TEST_F(StartupFlat, AProtectedTalkKeyIsOnlyLogged) {
  Settings s = default_settings();
  s.hotkey = "Ctrl+S";
  write_bytes(*settings_path(), settings_file_text(s));
  Program p;
  expect_signed_out_start();
  EXPECT_TRUE(logged(t("hotkey.protected")));
  auto lines = log();
  EXPECT_FALSE(has_line_starting(lines, "hotkey registration failed"));
  EXPECT_FALSE(has_line_starting(lines, "hud show"));
  EXPECT_FALSE(window_shown(settings_title()));
  quit(p);
}

// ---- with the desktop's keyring

TEST_F(StartupSession, AStoredRecordWithoutTokenIsNotAnExpiredSession) {
  ASSERT_TRUE(auth::save_session({"", "linux_test", static_cast<std::int64_t>(unix_now()) - 3600, "a@example.org", "user-1"}));
  Program p;
  expect_signed_out_start();
  EXPECT_FALSE(has_line_starting(log(), "stored session expired"));
  quit(p);
}

TEST_F(StartupSession, AnExpiredSessionIsLoggedAndAsksForSignIn) {
  const std::int64_t expired = static_cast<std::int64_t>(unix_now()) - 3600;
  ASSERT_TRUE(auth::save_session({"tok-old", "linux_test", expired, "a@example.org", "user-1"}));
  Program p;
  expect_signed_out_start();
  EXPECT_TRUE(logged("stored session expired at " + std::to_string(expired) + "; sign-in required"));
  // The record stays stored.
  auto stored = auth::load_session();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->session_token, "tok-old");
  quit(p);
}

// ---- no display at all

TEST(StartupNoDisplay, ReportsTheErrorAndEndsWith101) {
  ASSERT_TRUE(env("DISPLAY").empty() && env("WAYLAND_DISPLAY").empty());
  Program p;
  auto status = p.wait_exit(60s);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_EQ(*status, 101);
  EXPECT_NE(p.err().find("error while running Vellamor: "), std::string::npos) << p.err();
}
