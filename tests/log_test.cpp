#include "log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "launcher_path.h"
#include "scoped_env.h"

using namespace vellamor;
using vellamor::test::read_bytes;
using vellamor::test::ScopedEnv;
using vellamor::test::TempDir;
using vellamor::test::write_bytes;
namespace fs = std::filesystem;

namespace {

const std::string bom = "\xEF\xBB\xBF";

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) ++n;
  return n;
}

// True when `line` is "<digits>.<3 digits> " followed by `message`.
bool stamped(const std::string& line, const std::string& message) {
  auto dot = line.find('.');
  if (dot == std::string::npos || dot == 0) return false;
  if (!std::all_of(line.begin(), line.begin() + dot, ::isdigit)) return false;
  if (line.size() < dot + 5) return false;
  if (!std::all_of(line.begin() + dot + 1, line.begin() + dot + 4, ::isdigit)) return false;
  return line[dot + 4] == ' ' && line.substr(dot + 5) == message;
}

// An installed executable whose log lives in a private state directory.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset("APPIMAGE");
    env.unset("APPDIR");
    env.set("HOME", (tmp.path() / "home").string());
    env.set("XDG_STATE_HOME", (tmp.path() / "state").string());
    override_current_exe_for_tests(fs::path("/usr/bin/vellamor"));
  }
  void TearDown() override { override_current_exe_for_tests(std::nullopt); }

  fs::path log() const { return tmp.path() / "state/Vellamor/vellamor.log"; }
  fs::path rotated() const { return tmp.path() / "state/Vellamor/vellamor.log.1"; }

  TempDir tmp;
  ScopedEnv env;
};

}  // namespace

TEST(LogFormat, StampIsSecondsPointThreeDigitMillis) {
  using namespace std::chrono;
  struct Case {
    system_clock::duration since_epoch;
    std::string message;
    std::string expected;
  };
  const Case cases[] = {
      {seconds(1700000000) + milliseconds(7), "hello", "1700000000.007 hello\n"},
      {seconds(1700000000), "x", "1700000000.000 x\n"},
      {seconds(1700000000) + milliseconds(999) + microseconds(999), "m", "1700000000.999 m\n"},
      {seconds(42) + milliseconds(120), "", "42.120 \n"},
      {-seconds(5), "early", "0.000 early\n"},
      {seconds(1) + milliseconds(5), "a\nb", "1.005 a\nb\n"},
      {seconds(1), "  spaced  \t", "1.000   spaced  \t\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_log_line(system_clock::time_point(c.since_epoch), c.message), c.expected) << c.expected;
}

TEST(LogLocation, InstalledOrPortableByWholePathComponents) {
  struct Case {
    const char* exe;
    bool appimage;
    bool installed;
  };
  const Case cases[] = {
      {"/usr/bin/vellamor", false, true},
      {"/usr/local/bin/vellamor", false, true},
      {"/opt/x/vellamor", false, true},
      {"/opt/vellamor", false, true},
      {"/usrx/vellamor", false, false},
      {"/usrlocal/bin/vellamor", false, false},
      {"/optional/vellamor", false, false},
      {"/home/u/bin/vellamor", false, false},
      {"/home/u/usr/vellamor", false, false},
      {"/tmp/.mount_abc/usr/bin/vellamor", false, false},
      {"/tmp/.mount_abc/usr/bin/vellamor", true, true},
      {"/home/u/vellamor", true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_installed_exe(c.exe, c.appimage), c.installed) << c.exe;
}

TEST_F(LogFile, StateDirectoryFollowsXdgRules) {
  const fs::path home = tmp.path() / "home";
  struct Case {
    std::optional<std::string> xdg_state;
    std::optional<std::string> home;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {(tmp.path() / "st").string(), home.string(), tmp.path() / "st/Vellamor/vellamor.log"},
      {(tmp.path() / "st").string(), std::nullopt, tmp.path() / "st/Vellamor/vellamor.log"},
      {"relative/state", home.string(), home / ".local/state/Vellamor/vellamor.log"},
      {"", home.string(), home / ".local/state/Vellamor/vellamor.log"},
      {std::nullopt, home.string(), home / ".local/state/Vellamor/vellamor.log"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"relative", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    env.put("XDG_STATE_HOME", c.xdg_state);
    env.put("HOME", c.home);
    auto got = log_path_for_exe("/opt/x/vellamor");
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.xdg_state.value_or("<unset>");
    if (!got) continue;
    EXPECT_EQ(*got, *c.expected);
    EXPECT_TRUE(fs::is_directory(got->parent_path())) << "the product directory is created";
  }
}

TEST_F(LogFile, PortableExecutableLogsBesideItself) {
  EXPECT_EQ(log_path_for_exe("/home/u/apps/vellamor"), fs::path("/home/u/apps/vellamor.log"));
  EXPECT_EQ(log_path_for_exe("/usrx/vellamor"), fs::path("/usrx/vellamor.log"));
  // Portable does not need HOME at all.
  env.unset("HOME");
  env.unset("XDG_STATE_HOME");
  EXPECT_EQ(log_path_for_exe("/srv/tools/vellamor"), fs::path("/srv/tools/vellamor.log"));
}

TEST_F(LogFile, AppImageLogsToStateDirectoryOnlyWhenExecutableIsInsideAppdir) {
  env.set("APPIMAGE", "/home/u/Vellamor.AppImage");
  env.set("APPDIR", "/tmp/.mount_Vella1");
  EXPECT_EQ(log_path_for_exe("/tmp/.mount_Vella1/usr/bin/vellamor"), log());
  EXPECT_EQ(log_path_for_exe("/tmp/.mount_Vella2/usr/bin/vellamor"), fs::path("/tmp/.mount_Vella2/usr/bin/vellamor.log"));
  env.unset("APPDIR");
  EXPECT_EQ(log_path_for_exe("/tmp/.mount_Vella1/usr/bin/vellamor"), fs::path("/tmp/.mount_Vella1/usr/bin/vellamor.log"));
}

TEST_F(LogFile, ProductDirectoryThatCannotBeCreatedMeansNoPath) {
  write_bytes(tmp.path() / "state/Vellamor", "a file, not a directory");
  EXPECT_FALSE(log_path().has_value());
  log_line("dropped");  // must not crash or throw
  EXPECT_EQ(read_bytes(tmp.path() / "state/Vellamor"), "a file, not a directory");
}

TEST_F(LogFile, NoHomeAndNoUsableStateDirWritesNothing) {
  env.unset("HOME");
  env.set("XDG_STATE_HOME", "relative");
  EXPECT_FALSE(log_path().has_value());
  log_line("nowhere to go");
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(LogFile, FirstLineStartsWithByteOrderMarkAndLaterLinesAddNone) {
  EXPECT_EQ(log_path(), log());
  log_line("first");
  log_line("second");
  log_line("two\nlines");
  std::string text = read_bytes(log());
  ASSERT_EQ(text.substr(0, 3), bom);
  EXPECT_EQ(count(text, bom), 1u);

  std::vector<std::string> lines;
  std::size_t start = 3;
  for (auto nl = text.find('\n', start); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  EXPECT_EQ(start, text.size()) << "every line ends with a line feed";
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(stamped(lines[0], "first")) << lines[0];
  EXPECT_TRUE(stamped(lines[1], "second")) << lines[1];
  EXPECT_TRUE(stamped(lines[2], "two")) << lines[2];
  EXPECT_EQ(lines[3], "lines") << "a continuation line carries no stamp";
}

TEST_F(LogFile, EmptyFileLeftByAFailedFirstWriteStillGetsTheMark) {
  // What a full disk leaves behind: the file was created, but neither the mark nor the line landed.
  fs::create_directories(log().parent_path());
  write_bytes(log(), "");
  log_line("after the disk had room again");
  std::string text = read_bytes(log());
  ASSERT_EQ(text.substr(0, 3), bom);
  EXPECT_EQ(count(text, bom), 1u);
  EXPECT_TRUE(stamped(text.substr(3, text.size() - 4), "after the disk had room again")) << text;
}

TEST_F(LogFile, LineIsStampedWithTheCurrentClock) {
  auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  log_line("now");
  auto after = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string text = read_bytes(log()).substr(3);
  long long secs = std::stoll(text.substr(0, text.find('.')));
  EXPECT_GE(secs, before.count());
  EXPECT_LE(secs, after.count());
}

TEST_F(LogFile, RotatesAtOneMebibyteReplacingTheOlderRotatedFile) {
  fs::create_directories(log().parent_path());
  // One byte below the limit: appended in place, no mark, no rotation.
  write_bytes(log(), std::string(kLogRotateBytes - 1, 'a'));
  write_bytes(rotated(), "older rotated");
  log_line("below");
  std::string live = read_bytes(log());
  ASSERT_GT(live.size(), kLogRotateBytes);
  EXPECT_EQ(live.substr(0, kLogRotateBytes - 1), std::string(kLogRotateBytes - 1, 'a'));
  std::string appended = live.substr(kLogRotateBytes - 1);
  EXPECT_TRUE(stamped(appended.substr(0, appended.size() - 1), "below")) << appended;
  EXPECT_EQ(count(live, bom), 0u);
  EXPECT_EQ(read_bytes(rotated()), "older rotated");

  // Exactly at the limit: renamed to .1 over the older one; the line opens a new file.
  std::string full(kLogRotateBytes, 'b');
  write_bytes(log(), full);
  log_line("after rotation");
  EXPECT_EQ(read_bytes(rotated()), full);
  live = read_bytes(log());
  ASSERT_EQ(live.substr(0, 3), bom);
  EXPECT_TRUE(stamped(live.substr(3, live.size() - 4), "after rotation")) << live;
}

TEST_F(LogFile, RotationThatCannotRenameEmptiesTheLogInPlace) {
  fs::create_directories(log().parent_path());
  write_bytes(log(), std::string(kLogRotateBytes, 'c'));
  // A non-empty directory under the rotated name can be neither deleted nor renamed over.
  write_bytes(rotated() / "blocker", "x");
  log_line("after failed rotation");
  std::string live = read_bytes(log());
  EXPECT_EQ(live.substr(0, 3) == bom, false) << "the emptied file still exists, so no mark";
  EXPECT_TRUE(stamped(live.substr(0, live.size() - 1), "after failed rotation")) << live.substr(0, 80);
}

TEST_F(LogFile, ConcurrentLinesAcrossARotationLoseNothing) {
  // Start just below the limit so that the threads cross it together.
  fs::create_directories(log().parent_path());
  std::string prefill = bom;
  std::size_t prefill_lines = 0;
  while (prefill.size() < kLogRotateBytes - 2000) {
    prefill += "prefill line\n";
    ++prefill_lines;
  }
  write_bytes(log(), prefill);

  constexpr int threads = 8;
  constexpr int per_thread = 300;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i)
        log_line("thread " + std::to_string(t) + " line " + std::to_string(i) + std::string(40, '.'));
    });
  for (auto& th : pool) th.join();

  ASSERT_TRUE(fs::exists(rotated()));
  std::string old_file = read_bytes(rotated());
  std::string live = read_bytes(log());
  EXPECT_EQ(old_file.substr(0, prefill.size()), prefill) << "the rotated file is the one that filled up";
  EXPECT_EQ(count(old_file, bom), 1u);
  EXPECT_EQ(count(live, bom), 1u);
  EXPECT_EQ(live.substr(0, 3), bom);
  EXPECT_LT(live.size(), kLogRotateBytes);
  std::string both = old_file + live;
  EXPECT_EQ(count(both, "\n"), prefill_lines + threads * per_thread);
  for (int t = 0; t < threads; ++t)
    for (int i : {0, per_thread / 2, per_thread - 1})
      EXPECT_EQ(count(both, " thread " + std::to_string(t) + " line " + std::to_string(i) + "....."), 1u)
          << t << "/" << i;
}

TEST(VersionLine, APortableCopyLogsBesideItself) {
  const char* build_dir = std::getenv("VELLAMOR_BUILD_DIR");
  if (!build_dir) GTEST_SKIP() << "VELLAMOR_BUILD_DIR not set";
  TempDir tmp;
  // A copy outside /usr and /opt is portable: its log lands beside it. Without a display the
  // program writes its launch step's lines and ends before the window shell exists (the version
  // line and the rest of a start are the start-up suites' business).
  fs::copy_file(fs::path(build_dir) / "vellamor", tmp.path() / "vellamor");
  std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY '" + (tmp.path() / "vellamor").string() + "' 2>/dev/null";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  std::string text = read_bytes(tmp.path() / "vellamor.log");
  ASSERT_GE(text.size(), 3u);
  EXPECT_EQ(text.substr(0, 3), bom);
  EXPECT_EQ(count(text, bom), 1u);
  std::string first = text.substr(3, text.find('\n') - 3);
  // "<seconds>.<millis> desktop entry...": the launch step's first line, stamped.
  const auto space = first.find(' ');
  ASSERT_NE(space, std::string::npos) << text;
  EXPECT_TRUE(stamped(first, first.substr(space + 1))) << text;
  EXPECT_EQ(first.substr(space + 1, 13), "desktop entry") << text;
}

TEST_F(LogFile, StateDirectoryThatCannotEvenBeInspectedMeansNoPath) {
  // A symbolic link to itself where the state directory should be: both the creation and the
  // follow-up look at the directory fail with "too many levels of symbolic links".
  fs::create_directories(tmp.path());
  fs::create_symlink("loop", tmp.path() / "loop");
  env.set("XDG_STATE_HOME", (tmp.path() / "loop").string());
  EXPECT_FALSE(log_path().has_value());
  log_line("dropped");

  // A directory name longer than the file system allows.
  env.set("XDG_STATE_HOME", (tmp.path() / std::string(300, 'x')).string());
  EXPECT_FALSE(log_path().has_value());
  log_line("dropped");
}
