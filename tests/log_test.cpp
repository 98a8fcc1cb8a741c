#include "log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
      {seconds(1), "  spaced  ", "1.000   spaced  \n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_log_line(system_clock::time_point(c.since_epoch), c.message), c.expected) << c.expected;
}

TEST(LogFormat, ControlBytesAreEscapedSoOneCallIsOneLine) {
  using namespace std::chrono;
  const std::pair<std::string, std::string> cases[] = {
      // A forged line, as a path from the environment could carry it.
      {"desktop entry written for /tmp/a\nExec=/bin/evil", "desktop entry written for /tmp/a\\nExec=/bin/evil"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {"\v\f\x1b[31m\x7f", "\\x0b\\x0c\\x1b[31m\\x7f"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x01\x1f", "\\x01\\x1f"},
      // The C1 controls in UTF-8 (CSI, OSC), which terminals act on too; the letters beside them stay.
      // A lead byte without its continuation is not UTF-8 and is written as a byte.
      {"\xC2\x9B" "2J \xC2\x9D" "0;t\x07 \xC2\xA0\xC2\x7F \xC2", "\\xc2\\x9b2J \\xc2\\x9d0;t\\x07 \xC2\xA0\\xc2\\x7f \\xc2"},
      // Text, blanks and letters of other scripts stay as they are; a backslash is doubled.
      {"caf\xC3\xA9 \xE2\x80\xA8 C:\\dir \\n", "caf\xC3\xA9 \\u{2028} C:\\\\dir \\\\n"},
      {"\xFF\x80", "\\xff\\x80"},
  };
  for (const auto& [message, written] : cases) {
    const std::string line = format_log_line(system_clock::time_point(seconds(2)), message);
    EXPECT_EQ(line, "2.000 " + written + "\n") << written;
    EXPECT_EQ(count(line, "\n"), 1u) << written;
    EXPECT_EQ(count(line, "\r"), 0u) << written;
  }
}

// What a viewer would break a line at, reorder the text around, or guess at: written as an
// escape, so that the line reads as the message was, and an escape cannot be forged.
TEST(LogFormat, SeparatorsBidiControlsAndBytesThatAreNotUtf8AreEscaped) {
  using namespace std::chrono;
  const std::pair<std::string, std::string> cases[] = {
      // The Unicode line and paragraph separators, which some tools split lines at.
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "a\\u{2028}b\\u{2029}c"},
      // The bidi controls: marks, embeddings and overrides, isolates, the Arabic letter mark.
      {"\xE2\x80\x8E\xE2\x80\x8F", "\\u{200e}\\u{200f}"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}"},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"\xD8\x9C", "\\u{61c}"},
      // An override shows "txt.exe" as "exe.txt": the escape shows what the name is.
      {"opened \xE2\x80\xAEtxt.exe", "opened \\u{202e}txt.exe"},
      // Their neighbours are ordinary text.
      {"\xE2\x80\x8D\xE2\x80\x90\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xD8\x9B\xD8\x9D",
       "\xE2\x80\x8D\xE2\x80\x90\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xD8\x9B\xD8\x9D"},
      // The C1 controls from the first to the last; U+00A0 after them is text.
      {"\xC2\x80|\xC2\x9F|\xC2\xA0|\xC2\xA1", "\\xc2\\x80|\\xc2\\x9f|\xC2\xA0|\xC2\xA1"},
      // Bytes that are not UTF-8, each written as a byte.
      {"csi \x9B" "2J", "csi \\x9b2J"},                            // a lone continuation byte
      {"\xFF\xFE" "bom", "\\xff\\xfebom"},                            // never part of UTF-8
      {"\xC0\xAF \xE0\x80\xAF \xF0\x80\x80\xAF", "\\xc0\\xaf \\xe0\\x80\\xaf \\xf0\\x80\\x80\\xaf"},  // overlong "/"
      {"\xED\xA0\x80\xED\xBF\xBF", "\\xed\\xa0\\x80\\xed\\xbf\\xbf"},  // surrogates
      {"\xF4\x90\x80\x80 \xF5\x80", "\\xf4\\x90\\x80\\x80 \\xf5\\x80"},  // past U+10FFFF
      {"cut \xE2\x80 short \xF0\x9F\x98", "cut \\xe2\\x80 short \\xf0\\x9f\\x98"},  // truncated sequences
      {"\xE2\x80\xE2\x80\xAE", "\\xe2\\x80\\u{202e}"},                // a truncated one before a whole one
      // Whole sequences of every length stay: the edges of the ranges, an emoji.
      {"\xC2\xA0\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\xF0\x9F\x98\x80",
       "\xC2\xA0\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\xF0\x9F\x98\x80"},
      // A backslash is doubled, so that text that looks like an escape reads differently from one.
      {"\\x41 \\u{202e} \\n \\", "\\\\x41 \\\\u{202e} \\\\n \\\\"},
      {"A\\\n", "A\\\\\\n"},
  };
  for (const auto& [message, written] : cases) {
    const std::string line = format_log_line(system_clock::time_point(seconds(2)), message);
    EXPECT_EQ(line, "2.000 " + written + "\n") << written;
    EXPECT_EQ(count(line, "\n"), 1u) << written;
  }
  // An escaped byte and the same text written literally are two different lines.
  EXPECT_NE(format_log_line(system_clock::time_point(seconds(2)), "\x41"),
            format_log_line(system_clock::time_point(seconds(2)), "\\x41"));
  EXPECT_NE(format_log_line(system_clock::time_point(seconds(2)), "\x9B"),
            format_log_line(system_clock::time_point(seconds(2)), "\\x9b"));
}

TEST(LogFormat, LongMessageIsCutBetweenCharactersWithAMarker) {
  using namespace std::chrono;
  const auto at = system_clock::time_point(seconds(2));
  const std::size_t bound = kLogMessageBytes;
  const std::string a(bound - 1, 'a');
  struct Case {
    std::string message;
    std::string written;
  };
  const Case cases[] = {
      {std::string(bound, 'a'), std::string(bound, 'a')},
      {std::string(bound + 1, 'a'), std::string(bound, 'a') + "\t... [cut 1 byte]"},
      {std::string(4 << 20, 'a'), std::string(bound, 'a') + "\t... [cut 4190208 bytes]"},
      // Never inside a character: the two bytes of "é" go together.
      {a + "\xC3\xA9" + "zz", a + "\t... [cut 4 bytes]"},
      {a.substr(1) + "\xC3\xA9" + "zz", a.substr(1) + "\xC3\xA9" + "\t... [cut 2 bytes]"},
      // Never inside an escape: an escape that would pass the bound is left out whole.
      {a + "\n", a + "\t... [cut 1 byte]"},
      {a.substr(1) + "\n", a.substr(1) + "\\n"},
      {a.substr(2) + "\x9B" + "x", a.substr(2) + "\t... [cut 2 bytes]"},
      {a.substr(3) + "\x9B" + "x", a.substr(3) + "\\x9b\t... [cut 1 byte]"},
      {a.substr(6) + "\xE2\x80\xAE", a.substr(6) + "\t... [cut 3 bytes]"},
      {a.substr(7) + "\xE2\x80\xAE", a.substr(7) + "\\u{202e}"},
      {a + "\\", a + "\t... [cut 1 byte]"},
      // Counted as written: a message of escapes is cut sooner.
      {std::string(bound, '\x01'), [] {
         std::string s;
         for (std::size_t i = 0; i < kLogMessageBytes / 4; ++i) s += "\\x01";
         return s + "\t... [cut " + std::to_string(kLogMessageBytes - kLogMessageBytes / 4) + " bytes]";
       }()},
  };
  for (const auto& c : cases) {
    const std::string line = format_log_line(at, c.message);
    EXPECT_EQ(line, "2.000 " + c.written + "\n") << c.message.size() << " bytes: ..." << c.written.substr(bound - 16);
    EXPECT_EQ(count(line, "\n"), 1u);
  }
}

// A message that holds the text of the cut marker, in any form, does not make its line read as
// cut: whatever marks a real cut is something no message's escaped text can contain.
TEST(LogFormat, AMessageCannotForgeTheCutMarker) {
  using namespace std::chrono;
  const auto at = system_clock::time_point(seconds(2));
  const std::size_t bound = kLogMessageBytes;
  // The marker as a real cut writes it: what stands between the kept text and the count.
  const std::string real = format_log_line(at, std::string(bound + 7, 'a'));
  const std::size_t after_kept = 6 + bound;
  const std::size_t digits = real.find_first_of("0123456789", after_kept);
  ASSERT_NE(digits, std::string::npos) << real.substr(after_kept);
  const std::string marker = real.substr(after_kept, digits - after_kept);
  ASSERT_EQ(real.substr(after_kept), marker + "7 bytes]\n");
  ASSERT_NE(marker.find("[cut "), std::string::npos) << marker;

  const std::string forms[] = {" ... [cut 12 bytes]", "\t... [cut 12 bytes]", "\\t... [cut 12 bytes]",
                               "\\\t... [cut 12 bytes]", "\x09... [cut 12 bytes]", marker + "12 bytes]"};
  for (const auto& form : forms) {
    SCOPED_TRACE(testing::PrintToString(form));
    // Short, and filling the bound as written: not cut, and it must not read as cut.
    const std::size_t written = format_log_line(at, form).size() - 7;
    for (const std::string& message : {"done" + form, std::string(bound - written, 'a') + form}) {
      const std::string line = format_log_line(at, message);
      EXPECT_EQ(line.find(marker), std::string::npos) << line.substr(line.size() > 60 ? line.size() - 60 : 0);
    }
    // Cut for real after the forged text: the marker shows once, where the cut is.
    const std::string line = format_log_line(at, "done" + form + std::string(bound, 'a'));
    EXPECT_EQ(count(line, marker), 1u);
    EXPECT_EQ(line.rfind(marker), 6 + bound) << line.substr(0, 60);
  }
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
  // The log tells what the user did and when: the directory made for it is the user's alone,
  // whatever the umask.
  const mode_t old_umask = ::umask(022);
  for (const auto& c : cases) {
    env.put("XDG_STATE_HOME", c.xdg_state);
    env.put("HOME", c.home);
    auto got = log_path_for_exe("/opt/x/vellamor");
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.xdg_state.value_or("<unset>");
    if (!got) continue;
    EXPECT_EQ(*got, *c.expected);
    EXPECT_TRUE(fs::is_directory(got->parent_path())) << "the product directory is created";
    struct stat st {};
    ASSERT_EQ(::stat(got->parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << got->parent_path();
  }
  ::umask(old_umask);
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
  log_line("two\nlines\nExec=forged");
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
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(stamped(lines[0], "first")) << lines[0];
  EXPECT_TRUE(stamped(lines[1], "second")) << lines[1];
  EXPECT_TRUE(stamped(lines[2], "two\\nlines\\nExec=forged")) << "one call, one stamped line: " << lines[2];
}

// A 4 MiB answer from a peer, logged as it came: one line of its own, bounded, saying what it left out.
TEST_F(LogFile, AHugeMessageIsOneBoundedLine) {
  log_line("before");
  log_line("service said: " + std::string(4 << 20, 'x') + "\nforged line");
  log_line("after");
  const std::string text = read_bytes(log());
  ASSERT_EQ(text.substr(0, 3), bom);
  EXPECT_LT(text.size(), 3 + kLogMessageBytes + 200) << "the file holds three lines, not 4 MiB";
  std::vector<std::string> lines;
  std::size_t start = 3;
  for (auto nl = text.find('\n', start); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(stamped(lines[0], "before")) << lines[0];
  const std::string kept = "service said: " + std::string(kLogMessageBytes - 14, 'x');
  EXPECT_TRUE(stamped(lines[1], kept + "\t... [cut " + std::to_string((4 << 20) - (kLogMessageBytes - 14) + 12) + " bytes]"))
      << lines[1].substr(lines[1].size() - 40);
  EXPECT_TRUE(stamped(lines[2], "after")) << lines[2];
}

TEST_F(LogFile, FilesAreTheUsersAloneWhateverTheUmask) {
  struct Umask {
    mode_t old = ::umask(022);
    ~Umask() { ::umask(old); }
  } umask_022;
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };

  // A new file.
  log_line("new");
  EXPECT_EQ(mode(log()), 0600u);

  // A file that an earlier version left readable by others: private from the next line on.
  fs::permissions(log(), fs::perms(0644));
  log_line("existing");
  EXPECT_EQ(mode(log()), 0600u);

  // A full one left readable: rotated private, the new file private.
  write_bytes(log(), std::string(kLogRotateBytes, 'r'));
  fs::permissions(log(), fs::perms(0644));
  log_line("rotated");
  EXPECT_EQ(read_bytes(rotated()), std::string(kLogRotateBytes, 'r'));
  EXPECT_EQ(mode(rotated()), 0600u);
  EXPECT_EQ(mode(log()), 0600u);

  // A full one that cannot be rotated is emptied in place, and private.
  fs::remove(rotated());
  write_bytes(rotated() / "blocker", "x");
  write_bytes(log(), std::string(kLogRotateBytes, 'e'));
  fs::permissions(log(), fs::perms(0644));
  log_line("emptied");
  EXPECT_LT(fs::file_size(log()), 100u);
  EXPECT_EQ(mode(log()), 0600u);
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

namespace {

// True when the thread sleeps in a futex wait: where a writer parks on a held lock.
bool sleeps_on_a_lock(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::string stat = read_bytes(task + "/stat");
  auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'S') return false;
  std::string syscall = read_bytes(task + "/syscall");
  if (syscall.empty() || !std::isdigit(static_cast<unsigned char>(syscall[0]))) return false;
  const long nr = std::stol(syscall);
#ifdef SYS_futex_time64
  if (nr == SYS_futex_time64) return true;
#endif
  return nr == SYS_futex;
}

}  // namespace

TEST_F(LogFile, ASecondWriterWaitsWhileTheFirstRotates) {
  fs::create_directories(log().parent_path());
  std::string full = bom;
  while (full.size() < kLogRotateBytes) full += "prefill line\n";
  write_bytes(log(), full);

  // The first writer to find the file full is held between its size check and its rename until
  // a second writer has either written its line (nothing kept it out) or sleeps on the lock.
  std::atomic<int> rotations{0};
  std::atomic<pid_t> second_tid{0};
  std::atomic<bool> second_done{false};
  std::thread second;
  set_log_rotation_hook_for_tests([&] {
    if (rotations++ != 0) return;
    second = std::thread([&] {
      second_tid = static_cast<pid_t>(::syscall(SYS_gettid));
      log_line("second writer");
      second_done = true;
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!second_done && !(second_tid && sleeps_on_a_lock(second_tid)) && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  std::thread first([] { log_line("first writer"); });
  first.join();
  second.join();
  set_log_rotation_hook_for_tests({});

  // One rotation: the megabyte that filled up is the rotated file, whole; both lines are in
  // the new file, which has one mark.
  EXPECT_EQ(rotations, 1);
  EXPECT_EQ(read_bytes(rotated()), full);
  const std::string live = read_bytes(log());
  EXPECT_EQ(live.substr(0, 3), bom);
  EXPECT_EQ(count(live, bom), 1u);
  EXPECT_EQ(count(live, " first writer\n"), 1u) << live;
  EXPECT_EQ(count(live, " second writer\n"), 1u) << live;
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
