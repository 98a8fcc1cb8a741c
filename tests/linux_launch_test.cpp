// The launch steps for the desktop: the AppImage's desktop entry and icons, the start-at-login
// entry, and the move into an application scope (against a stand-in systemd manager on the
// world's private bus).
#include "linux_launch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>

#include "app_icons.h"
#include "build_config.h"
#include "child_answer.h"
#include "fakes/bus_peer.h"
#include "launcher_path.h"
#include "platform/files.h"
#include "scoped_env.h"

using namespace vellamor;
using namespace std::chrono_literals;
using vellamor::test::read_bytes;
using vellamor::test::ScopedEnv;
using vellamor::test::TempDir;
using vellamor::test::write_bytes;
namespace fs = std::filesystem;

namespace {

// The tests build expected file and unit names from this constant, so they follow the id of the
// build. A few tables below spell out "app.vellamor.Vellamor" instead; those that test pure text
// functions do not depend on the build's id.
const std::string kAppId = build::kAppId;

// Output and exit status of a shell command.
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  // The command goes through a shell, so callers must quote paths themselves. The added
  // redirection puts error messages into the same text, which the tests print when the status is
  // wrong.
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return {"popen failed", -1};
  char buf[512];
  // The pipe is read to its end before pclose() waits for the command. With the order turned
  // round, a command that prints more than the pipe holds could be cut off or block.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = pclose(p);
  // A command ended by a signal has no exit status and counts as -1, the same as one that could
  // not be started. A program that the shell cannot find gives 127.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A private HOME and XDG dirs, and the process taken for an installed executable.
struct LaunchWorld {
  TempDir tmp;
  ScopedEnv env;
  // These are only names at first: the constructor creates `home` and nothing else. Tests rely on
  // that when they check that a refused step has not even created `data`.
  fs::path home = tmp.path() / "home";
  fs::path data = tmp.path() / "data";
  fs::path config = tmp.path() / "config";
  fs::path state = tmp.path() / "state";

  LaunchWorld() {
    fs::create_directories(home);
    env.set("HOME", home);
    env.set("XDG_DATA_HOME", data);
    env.set("XDG_CONFIG_HOME", config);
    env.set("XDG_STATE_HOME", state);
    // Every world starts as an installed program. A test that wants the AppImage case calls
    // appimage() afterwards, and may go back with installed() while keeping the files made so far.
    installed();
  }
  // The override is not tied to this object, so it has to be cleared here or the next test would
  // run with this one's path. Tests that set the override directly also depend on this line.
  ~LaunchWorld() { override_current_exe_for_tests(std::nullopt); }

  void installed() {
    env.unset("APPIMAGE");
    env.unset("APPDIR");
    override_current_exe_for_tests(fs::path("/usr/bin/vellamor"));
  }
  // Runs "from" the AppImage file `image` (created when missing), mounted at a folder of its own.
  void appimage(const fs::path& image) {
    // The content does not matter to the launch steps tested here; the file only has to exist.
    // write_bytes() makes missing parent folders, so an image may be placed in a folder that
    // nobody created.
    if (!fs::exists(image)) write_bytes(image, "AppImage");
    const fs::path mount = tmp.path() / "mnt";
    env.set("APPIMAGE", image);
    env.set("APPDIR", mount);
    // The executable lies inside the mount while APPIMAGE names the image file. Because the two
    // paths differ, a test can tell whether an entry names the image or, wrongly, the program
    // inside the mount. Nothing is created at the mount.
    override_current_exe_for_tests(mount / "usr/bin/vellamor");
  }

  fs::path entry() const { return data / "applications" / (kAppId + ".desktop"); }
  fs::path icon(std::string_view size) const {
    return data / "icons/hicolor" / std::string(size) / "apps/vellamor-desktop.png";
  }
  fs::path autostart() const { return config / "autostart" / (kAppId + ".desktop"); }
  fs::path legacy() const { return config / "autostart/vellamor.desktop"; }
  // Everything an AppImage start installs under `data`: one icon for each size, then the desktop
  // entry. The order is the same at each call, which lets a test compare time stamps by index.
  std::vector<fs::path> installed_files() const {
    std::vector<fs::path> files;
    for (const auto& i : app_icons()) files.push_back(icon(i.size_name));
    files.push_back(entry());
    return files;
  }

  // The messages of the log, in order, without their time stamps.
  std::vector<std::string> log_messages() const {
    std::ifstream in(state / "Vellamor/vellamor.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      // A byte order mark would otherwise count as part of the first line. The stamp is then cut
      // at the first blank, and a line without a blank is kept whole. A message that held a raw
      // line feed would show up here as extra entries.
      if (line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
      auto blank = line.find(' ');
      out.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
    }
    return out;
  }
};

// Moving the time back by a day makes any later rewrite visible as a changed time stamp, even on a
// file system with coarse times or when both writes fall into the same instant.
void age(const fs::path& p) { fs::last_write_time(p, fs::file_time_type::clock::now() - 24h); }

}  // namespace

// ---- write_if_changed ----

TEST(WriteIfChanged, WritesOnlyDifferencesAndNeverLeavesATemporaryFile) {
  TempDir tmp;
  const fs::path file = tmp.path() / "a/b/entry.desktop";
  // The result has three outcomes: true for written, false for already equal, and an error text.
  // That is why the calls compare with true and false; a bare truth test would only say that there
  // was no error.
  EXPECT_EQ(write_if_changed(file, "one"), true) << "missing levels are created";
  EXPECT_EQ(read_bytes(file), "one");
  age(file);
  const auto before = fs::last_write_time(file);
  EXPECT_EQ(write_if_changed(file, "one"), false);
  EXPECT_EQ(fs::last_write_time(file), before) << "an unchanged file is not touched";
  EXPECT_EQ(write_if_changed(file, "two"), true);
  EXPECT_EQ(read_bytes(file), "two");
  // Empty content is content like any other: the file holds "two", so it is rewritten to nothing
  // and the answer is true.
  EXPECT_EQ(write_if_changed(file, ""), true);
  EXPECT_EQ(read_bytes(file), "");

  // A directory in the target's place cannot be replaced: the temporary file goes again.
  const fs::path dir_target = tmp.path() / "a/b/taken";
  // The target is a directory with something in it, so renaming a file over it must fail. By then
  // the temporary file has been written, which makes this the case where a cleanup is needed. The
  // error names the step, "replace", and the target.
  fs::create_directories(dir_target / "inside");
  auto refused = write_if_changed(dir_target, "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("replace " + dir_target.string() + ": ")) << refused.error();
  // Temporary names begin with a dot, so a hidden name in the folder is a leftover. The earlier
  // successful writes went to this same folder and are covered by the check as well.
  for (const auto& e : fs::directory_iterator(tmp.path() / "a/b"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "left behind: " << e.path();

  // A file where the parent directory should be.
  write_bytes(tmp.path() / "plain", "x");
  // "plain" is a file, so the level "plain/sub" cannot be created below it. The error names the
  // folder that was wanted and not the file inside it.
  auto no_dir = write_if_changed(tmp.path() / "plain/sub/f", "x");
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().starts_with("create " + (tmp.path() / "plain/sub").string() + ": ")) << no_dir.error();

  // A bare file name has an empty parent path. It is refused with a message of its own and is not
  // taken as a file in the current directory.
  auto no_parent = write_if_changed("loose.desktop", "x");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error(), "loose.desktop has no parent");
}

TEST(WriteIfChanged, AnUnwritableFolderIsAWriteError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TempDir tmp;
  // Without the owner's write bit no new name can be made in the folder, so the step fails at its
  // first file, the temporary one. Root is not held by these bits, hence the skip above.
  fs::permissions(tmp.path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto r = write_if_changed(tmp.path() / "f", "x");
  ASSERT_FALSE(r);
  // The name in the error shows how the temporary file is formed: a dot, the target's name, a dot
  // and the process id, so "f" becomes ".f.<pid>". It lies in the target's own folder, which keeps
  // the later rename on one file system.
  EXPECT_TRUE(r.error().starts_with("write " + (tmp.path() / (".f." + std::to_string(::getpid()))).string() + ": "))
      << r.error();
}

// ---- the desktop entry ----

TEST(DataDir, AbsoluteXdgDataHomeElseHome) {
  ScopedEnv env;
  // An unset variable is an empty optional and a variable set to nothing is "". The table shows
  // that both fall through: an XDG_DATA_HOME that is empty or relative is ignored, and an empty
  // HOME is as good as none, so {"relative", ""} ends in the error.
  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<std::string> dir;  // nothing: the error
  };
  const Case cases[] = {
      {"/x/data", "/home/u", "/x/data"},
      {"/x/data", std::nullopt, "/x/data"},
      {"relative/data", "/home/u", "/home/u/.local/share"},
      {"", "/home/u", "/home/u/.local/share"},
      {std::nullopt, "/home/u", "/home/u/.local/share"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"relative", "", std::nullopt},
  };
  for (const auto& c : cases) {
    env.put("XDG_DATA_HOME", c.xdg);
    env.put("HOME", c.home);
    auto got = data_dir();
    if (c.dir) {
      EXPECT_EQ(got, fs::path(*c.dir)) << c.xdg.value_or("<unset>");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "cannot locate the data directory");
    }
  }
}

TEST(DesktopEntry, TextIsTheTemplateThenTryExecAndTheMarker) {
  // The path holds a blank, a backslash and a tab, which are treated differently on the two lines.
  // Exec is quoted and then escaped as a value, so the one backslash becomes four. TryExec is only
  // escaped, without quotes, so it becomes two. The tab is written as \t on both.
  const fs::path image = "/home/u/My Apps/V\\ellamor\t1.AppImage";
  auto exec = desktop_exec_arg(image);
  ASSERT_TRUE(exec);
  const std::string text = desktop_entry_text(*exec, image);
  const std::string head =
      "[Desktop Entry]\nType=Application\nName=Vellamor\nGenericName=Voice Dictation\n"
      "Comment=Hold a key, speak, and your words are typed where the cursor is\n"
      "Exec=\"/home/u/My Apps/V\\\\\\\\ellamor\\t1.AppImage\"\n"
      "Icon=vellamor-desktop\nStartupWMClass=vellamor-desktop\nTerminal=false\n"
      "Categories=Utility;Accessibility;\nKeywords=dictation;voice;speech;transcription;\n"
      "X-AppImage-Integrate=false\n";
  EXPECT_EQ(text, head + "TryExec=/home/u/My Apps/V\\\\ellamor\\t1.AppImage\nX-Vellamor-Installed-By=appimage\n");
}

TEST(DesktopEntry, ValuesReadBackExactlyAsWritten) {
  // "\\t literally" is a backslash followed by the letter t and must not come back as a tab. This
  // works only if the writer doubles backslashes and the reader takes each pair as one unit, from
  // left to right.
  for (std::string s : {"plain", "a\\b", "tab\there", "lf\nand\rcr", "\\t literally", "\\\\n", "end\\", "\\s"}) {
    EXPECT_EQ(unescape_desktop_value(escape_desktop_value(s)), s) << s;
  }
  // The reader is narrower than the desktop format: \s is not turned into a blank. A lone
  // backslash at the end is kept too, so no input makes the reader fail or lose characters.
  EXPECT_EQ(unescape_desktop_value("\\s and \\q"), "\\s and \\q") << "other escapes are kept as they stand";
  EXPECT_EQ(unescape_desktop_value("trailing\\"), "trailing\\");
}

TEST(DesktopEntry, AnAppImageInstallsItselfOnceAndFollowsAMove) {
  LaunchWorld w;
  const fs::path first = w.tmp.path() / "apps/Vellamor.AppImage";
  w.appimage(first);
  // The step returns its log line, on success as well as on failure, so the exact text is part of
  // what is tested. PrepareLinuxLaunch below finds the same lines in the log file.
  EXPECT_EQ(desktop_entry_step(), "desktop entry: desktop entry written for " + first.string());
  auto icons = app_icons();
  ASSERT_EQ(icons.size(), 4u);
  for (const auto& i : icons)
    EXPECT_EQ(read_bytes(w.icon(i.size_name)), std::string(reinterpret_cast<const char*>(i.png.data()), i.png.size()));
  // The Exec argument here is the bare path, because this path has nothing that needs quoting. The
  // folder "other place" further down has a blank and gets quotes.
  EXPECT_EQ(read_bytes(w.entry()), desktop_entry_text(first.string(), first));
  EXPECT_EQ(autostart_step(), std::nullopt) << "no autostart entry: none is made";
  EXPECT_FALSE(fs::exists(w.autostart()));

  // The desktop's validator accepts what we wrote.
  auto [report, status] = run("desktop-file-validate '" + w.entry().string() + "'");
  // The validator must be installed on the machine: without it the shell answers 127 and this
  // fails with the shell's message. The empty report also rules out warnings and hints, which the
  // status alone might let pass.
  EXPECT_EQ(status, 0) << report;
  EXPECT_EQ(report, "");

  // Ageing and recording are separate passes, so the recorded times are what the file system
  // really stored, even if it rounded them. The second start must leave all of them as they are,
  // icons included.
  for (const auto& f : w.installed_files()) age(f);
  std::vector<fs::file_time_type> times;
  for (const auto& f : w.installed_files()) times.push_back(fs::last_write_time(f));
  EXPECT_EQ(desktop_entry_step(), "desktop entry: desktop entry already current");
  for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(fs::last_write_time(w.installed_files()[i]), times[i]);

  // Turned on at login, then moved to another folder and started from there.
  ASSERT_TRUE(set_autostart(true));
  EXPECT_EQ(read_bytes(w.autostart()), *autostart_entry_text(first)) << "the Exec line names the AppImage file";
  // The first file stays where it was. The entries are therefore rewritten because another image
  // is running now, not because the old one has gone.
  const fs::path moved = w.tmp.path() / "other place/Vellamor.AppImage";
  w.appimage(moved);
  EXPECT_EQ(desktop_entry_step(), "desktop entry: desktop entry written for " + moved.string());
  const std::string entry = read_bytes(w.entry());
  EXPECT_NE(entry.find("\nExec=\"" + moved.string() + "\"\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nTryExec=" + moved.string() + "\n"), std::string::npos) << entry;
  EXPECT_EQ(autostart_step(), "autostart entry now points at this AppImage");
  EXPECT_EQ(read_bytes(w.autostart()), *autostart_entry_text(moved));
  // The step answers nothing both when there is no entry and when the entry is already right, so a
  // normal launch adds no line about autostart to the log.
  EXPECT_EQ(autostart_step(), std::nullopt) << "already current";

  // An edited autostart entry is replaced whole; the legacy name is left alone.
  write_bytes(w.autostart(), "[Desktop Entry]\nExec=something else\nHidden=true\n");
  write_bytes(w.legacy(), "[Desktop Entry]\nExec=old\n");
  EXPECT_EQ(autostart_step(), "autostart entry now points at this AppImage");
  EXPECT_EQ(read_bytes(w.autostart()), *autostart_entry_text(moved));
  EXPECT_EQ(read_bytes(w.legacy()), "[Desktop Entry]\nExec=old\n");
}

TEST(DesktopEntry, AnEntryWithoutTheMarkerIsOverwrittenByAnAppImage) {
  LaunchWorld w;
  const fs::path image = w.tmp.path() / "Vellamor.AppImage";
  w.appimage(image);
  // The marker guards an entry only against removal by an installed start. An AppImage start
  // claims the file name without looking at who wrote what is there.
  write_bytes(w.entry(), "[Desktop Entry]\nName=Someone else's\n");
  EXPECT_EQ(desktop_entry_step(), "desktop entry: desktop entry written for " + image.string());
  EXPECT_EQ(read_bytes(w.entry()), desktop_entry_text(image.string(), image));
}

TEST(DesktopEntry, AnInstalledStartRemovesOnlyOurEntryOfAVanishedAppImage) {
  struct Case {
    const char* name;
    std::string folder;  // where the AppImage lived
    bool marked;         // the entry carries our marker
    bool image_kept;     // the AppImage file is still there at the installed start
    bool removed;
  };
  // The rows with odd folder names show why TryExec must be unescaped before the file is looked
  // for. For "tab\there" the line holds a backslash and a t; looked up as it stands it would name
  // no file, and the entry of an AppImage that still exists would be removed. The "vanished" row
  // with the same folder shows that such an entry can still be cleaned up.
  const Case cases[] = {
      {"vanished", "apps", true, false, true},
      {"still there", "apps", true, true, false},
      {"not ours", "apps", false, false, false},
      {"tab in its path, still there", "tab\there", true, true, false},
      {"tab in its path, vanished", "tab\there", true, false, true},
      {"backslashes and blanks, still there", "b\\\\ack sl\\ash", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchWorld w;
    const fs::path image = w.tmp.path() / c.folder / "Vellamor.AppImage";
    w.appimage(image);
    ASSERT_EQ(desktop_entry_step(), "desktop entry: desktop entry written for " + image.string());
    if (!c.marked) {
      std::string text = read_bytes(w.entry());
      // The marker is the last line of the text, so cutting from there to the end leaves the rest
      // intact, TryExec included. The row thus differs from "vanished" in the marker alone.
      text.erase(text.find("X-Vellamor-Installed-By"));
      write_bytes(w.entry(), text);
    }
    if (!c.image_kept) fs::remove(image);

    // The same files are now seen by a start that is not an AppImage, as when the user later
    // installs the package. This start judges the entry by its marker and its TryExec line.
    w.installed();
    if (c.removed) {
      EXPECT_EQ(desktop_entry_step(), "desktop entry: removed the entry of an AppImage that no longer exists");
      EXPECT_FALSE(fs::exists(w.entry()));
    } else {
      EXPECT_EQ(desktop_entry_step(), "desktop entry: not an AppImage; nothing to do");
      EXPECT_TRUE(fs::exists(w.entry()));
    }
    EXPECT_TRUE(fs::exists(w.icon("32x32"))) << "icons are never removed";
  }
}

TEST(DesktopEntry, InstalledStartsReadTheMarkerAndTryExecLeniently) {
  LaunchWorld w;
  struct Case {
    std::string text;
    bool removed;
  };
  const std::string gone = (w.tmp.path() / "gone.AppImage").string();
  // /usr/bin/env stands for a file that exists. Rows two and three differ only in the order of the
  // TryExec lines, and the first one decides. The marker may have blanks or a carriage return
  // around it, but its value must match whole, so "appimage-ish" does not count. Without a TryExec
  // line the entry stays; with an empty one it goes, since an empty path names no file. No group
  // header is needed.
  const Case cases[] = {
      {"[Desktop Entry]\r\nTryExec=" + gone + "\r\n  X-Vellamor-Installed-By=appimage \r\n", true},
      {"TryExec=" + gone + "\nTryExec=/usr/bin/env\nX-Vellamor-Installed-By=appimage", true},
      {"TryExec=/usr/bin/env\nTryExec=" + gone + "\nX-Vellamor-Installed-By=appimage", false},
      {"X-Vellamor-Installed-By=appimage\n", false},
      {"TryExec=" + gone + "\nX-Vellamor-Installed-By=appimage-ish\n", false},
      {"TryExec=\nX-Vellamor-Installed-By=appimage\n", true},
      {"TryExec=" + gone + "\nX-Vellamor-Installed-By=appimage\n\xFF\n", false},  // not text: left alone
  };
  for (const auto& c : cases) {
    write_bytes(w.entry(), c.text);
    // The returned line is not looked at here; whether the file is still there is the answer. Each
    // round writes the entry anew, so a removal in one row does not affect the next.
    desktop_entry_step();
    EXPECT_EQ(fs::exists(w.entry()), !c.removed) << c.text;
  }
  fs::remove(w.entry());
  EXPECT_EQ(desktop_entry_step(), "desktop entry: not an AppImage; nothing to do") << "no entry at all";
  EXPECT_FALSE(fs::exists(w.entry()));
  // This world has only seen installed starts, so the missing icon shows that those do not install
  // icons.
  EXPECT_FALSE(fs::exists(w.icon("32x32")));
}

TEST(DesktopEntry, FailuresAreOneLineAndWriteNothingHalfway) {
  LaunchWorld w;
  // Paths that no Exec line can hold: not even an icon is written.
  for (const char* name : {"line\nfeed", "vertical\vtab", "form\ffeed", "esc\x1b[0m"}) {
    const fs::path bad = w.tmp.path() / name / "Vellamor.AppImage";
    w.appimage(bad);
    EXPECT_EQ(desktop_entry_step(), "desktop entry not written: cannot express " + bad.string() + " in a desktop entry");
    // The whole data directory is still missing, so the path is checked before the first folder is
    // made. An order that wrote the icons first would leave them behind without an entry.
    EXPECT_FALSE(fs::exists(w.data)) << name;
  }

  // The data directory is a file.
  write_bytes(w.data, "not a folder");
  w.appimage(w.tmp.path() / "Vellamor.AppImage");
  // The error names the folder of the 32x32 icon, not "applications": icons are written first and
  // the entry last, and the first failure ends the step. An entry therefore does not appear before
  // its icon.
  const std::string line = desktop_entry_step();
  EXPECT_TRUE(
      line.starts_with("desktop entry not written: create " + (w.data / "icons/hicolor/32x32/apps").string() + ": "))
      << line;

  w.env.unset("XDG_DATA_HOME");
  w.env.unset("HOME");
  EXPECT_EQ(desktop_entry_step(), "desktop entry not written: cannot locate the data directory");
}

TEST(DesktopEntry, ARelativeOrEmptyXdgDataHomeFallsBackToHome) {
  // A fresh world for each value, so files from the first round cannot satisfy the checks of the
  // second.
  for (const char* value : {"relative/data", ""}) {
    LaunchWorld w;
    w.env.set("XDG_DATA_HOME", value);
    const fs::path image = w.tmp.path() / "Vellamor.AppImage";
    w.appimage(image);
    EXPECT_EQ(desktop_entry_step(), "desktop entry: desktop entry written for " + image.string());
    EXPECT_TRUE(fs::exists(w.home / ".local/share/applications" / (kAppId + ".desktop"))) << value;
    EXPECT_TRUE(fs::exists(w.home / ".local/share/icons/hicolor/512x512/apps/vellamor-desktop.png")) << value;
  }
}

TEST(AppIcons, FourRgbaPngsOfTheirSize) {
  const int sizes[] = {32, 128, 256, 512};
  auto icons = app_icons();
  ASSERT_EQ(icons.size(), 4u);
  for (std::size_t i = 0; i < icons.size(); ++i) {
    const auto& icon = icons[i];
    EXPECT_EQ(icon.pixels, sizes[i]);
    EXPECT_EQ(icon.size_name, std::to_string(sizes[i]) + "x" + std::to_string(sizes[i]));
    // A PNG begins with 8 bytes of signature and an IHDR chunk of 25 bytes: 4 for the length, 4
    // for the type, 13 of data and 4 for the checksum. More than 33 bytes means the fixed offsets
    // below can be read and that something follows the header.
    ASSERT_GT(icon.png.size(), 33u);
    const unsigned char* p = icon.png.data();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 8), "\x89PNG\r\n\x1a\n");
    // PNG stores numbers with the highest byte first. A width of 512 is 00 00 02 00, which gives 2
    // << 8 = 512. Width is at byte 16 and height at byte 20.
    auto be32 = [&](std::size_t at) { return (p[at] << 24) | (p[at + 1] << 16) | (p[at + 2] << 8) | p[at + 3]; };
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 12), 4), "IHDR");
    EXPECT_EQ(be32(16), sizes[i]);
    EXPECT_EQ(be32(20), sizes[i]);
    EXPECT_EQ(p[24], 8) << "bit depth";
    EXPECT_EQ(p[25], 6) << "colour type RGBA";
  }
}

// ---- start at login ----

TEST(Autostart, TurningOnAndOff) {
  struct Case {
    const char* name;
    std::function<void(LaunchWorld&)> setup;
    bool on;
    // The beginning of the expected message; the rest is often the system's own reason, which the
    // table does not spell out. No value means that the change must succeed.
    std::optional<std::string> error;
    bool enabled_after;
  };
  auto legacy_file = [](LaunchWorld& w) { write_bytes(w.legacy(), "[Desktop Entry]\nExec=old\n"); };
  // A directory at either path cannot be handled as a file but still counts as an entry, so those
  // rows end as enabled. With one at the legacy path, turning off finds nothing to remove at the
  // main path, yet start at login still reads as on afterwards, and the call reports that the
  // system did not accept the change.
  const Case cases[] = {
      {"on, the legacy entry removed", legacy_file, true, std::nullopt, true},
      {"on again", [](LaunchWorld&) { ASSERT_TRUE(set_autostart(true)); }, true, std::nullopt, true},
      {"off with nothing there", [](LaunchWorld&) {}, false, std::nullopt, false},
      {"off with only the legacy entry", legacy_file, false, std::nullopt, false},
      {"off with both", [&](LaunchWorld& w) { legacy_file(w), (void)set_autostart(true); }, false, std::nullopt, false},
      {"off with a directory at the legacy path", [](LaunchWorld& w) { fs::create_directories(w.legacy() / "x"); },
       false, "the system did not accept the change", true},
      {"on with a directory at the entry's path", [](LaunchWorld& w) { fs::create_directories(w.autostart()); }, true,
       "write autostart entry: ", true},
      {"off with a directory at the entry's path", [](LaunchWorld& w) { fs::create_directories(w.autostart() / "x"); },
       false, "remove autostart entry: ", true},
      {"on, the autostart folder is a file", [](LaunchWorld& w) { write_bytes(w.config / "autostart", "x"); }, true,
       "create autostart dir: ", false},
      {"on, neither HOME nor XDG_CONFIG_HOME",
       [](LaunchWorld& w) { w.env.unset("HOME"), w.env.unset("XDG_CONFIG_HOME"); }, true, "cannot locate autostart",
       false},
      {"off, neither HOME nor XDG_CONFIG_HOME",
       [](LaunchWorld& w) { w.env.unset("HOME"), w.env.unset("XDG_CONFIG_HOME"); }, false, "cannot locate autostart",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchWorld w;
    c.setup(w);
    auto r = set_autostart(c.on);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().display().starts_with(*c.error)) << r.error().display();
    } else {
      ASSERT_TRUE(r) << r.error().display();
    }
    // The state is read back from the disk and not from what was asked for, so it is checked after
    // failures too. Where no directory can be located the answer is simply false.
    EXPECT_EQ(autostart_enabled(), c.enabled_after);
    if (!c.error || c.on) {
      EXPECT_FALSE(fs::is_regular_file(w.legacy())) << "the legacy entry goes either way";
    }
    if (c.on && !c.error) {
      // The world starts as an installed program, so the entry names the executable. Under an
      // AppImage the same call names the image file, as the DesktopEntry test above shows.
      EXPECT_EQ(read_bytes(w.autostart()), *autostart_entry_text("/usr/bin/vellamor"));
    }
  }
}

TEST(Autostart, FollowsTheConfigurationDirectorysRule) {
  LaunchWorld w;
  const fs::path under_home = w.home / ".config/autostart" / (kAppId + ".desktop");
  for (const char* value : {"relative/config", ""}) {
    w.env.set("XDG_CONFIG_HOME", value);
    EXPECT_EQ(autostart_entry_path(), under_home) << value;
    EXPECT_EQ(legacy_autostart_entry_path(), w.home / ".config/autostart/vellamor.desktop") << value;
    ASSERT_TRUE(set_autostart(true));
    EXPECT_TRUE(fs::exists(under_home));
    // A relative value must not be resolved against the current directory, or the place of the
    // entry would depend on where the program was started. For the empty value this checks
    // "autostart" directly below the current directory.
    EXPECT_FALSE(fs::exists(fs::current_path() / value / "autostart"));
    // Turned off again so that the next value starts without an entry, and its existence check
    // cannot pass on the file from this round.
    ASSERT_TRUE(set_autostart(false));
  }
  w.env.set("XDG_CONFIG_HOME", w.config);
  EXPECT_EQ(autostart_dir(), w.config / "autostart");
  // Any kind of file at either name counts as on, links followed.
  fs::create_directories(w.config / "autostart");
  // The link stays the same in both checks and only its target appears in between. The target is
  // empty, so it is the existence of a file that counts and not its content.
  fs::create_symlink(w.home / "nowhere", w.legacy());
  EXPECT_FALSE(autostart_enabled()) << "a dangling link";
  write_bytes(w.home / "nowhere", "");
  EXPECT_TRUE(autostart_enabled());
}

TEST(Autostart, EntryTextAndPathsThatCannotBeExpressed) {
  EXPECT_EQ(autostart_entry_text("/opt/Vellamor/vellamor"),
            "[Desktop Entry]\nType=Application\nName=Vellamor\nExec=/opt/Vellamor/vellamor\n"
            "X-GNOME-Autostart-enabled=true\nNoDisplay=true\n");
  EXPECT_EQ(autostart_entry_text("/home/u/my apps/v"),
            "[Desktop Entry]\nType=Application\nName=Vellamor\nExec=\"/home/u/my apps/v\"\n"
            "X-GNOME-Autostart-enabled=true\nNoDisplay=true\n");
  auto lf = autostart_entry_text("/home/u/a\nb/v");
  ASSERT_FALSE(lf);
  EXPECT_EQ(lf.error(), "cannot express /home/u/a\nb/v in a desktop entry");
  // The byte FF can occur in a Linux path but is not UTF-8, so such a path is refused. The message
  // shows it as the replacement character EF BF BD, which keeps the text itself valid for the log
  // and the window.
  auto bad = autostart_entry_text("/home/u/\xFF/v");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "cannot express /home/u/\xEF\xBF\xBD/v in a desktop entry");

  LaunchWorld w;
  // This replaces the path that the world has set; the world's destructor clears it again. The
  // check on the file afterwards shows that the text is made before anything is written.
  override_current_exe_for_tests(w.tmp.path() / "line\nfeed/vellamor");
  auto r = set_autostart(true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("cannot express ")) << r.error().display();
  EXPECT_FALSE(fs::exists(w.autostart()));
}

// The entry as the desktop runs it: `gio launch` reads it with GLib's own parser and starts the
// program, which must see exactly its own path, however odd the folder's name. (No "%" here:
// GLib looks for the program before it turns "%%" back into "%", so it never finds one.)
TEST(Autostart, TheDesktopRunsTheEntryWithThePathIntact) {
  LaunchWorld w;
  // The name has a blank, a dollar sign, double quotes, a backslash, backticks and a single quote:
  // characters that need quoting or escaping on an Exec line, or that a shell would act on. Any
  // mistake in either layer makes GLib miss the file or hand over another path.
  const fs::path folder = w.tmp.path() / "we ird $HOME \"q\" b\\ack `x` it's";
  const fs::path stub = folder / "vellamor";
  // The stub writes the path it was started with. printf '%s' adds no line feed, so the file can
  // be compared byte for byte with the expected path.
  write_bytes(stub, "#!/bin/sh\nprintf '%s' \"$0\" > \"$VELLAMOR_STUB_OUT\"\n");
  fs::permissions(stub, fs::perms::owner_all);
  const fs::path out = w.tmp.path() / "stub.out";
  override_current_exe_for_tests(stub);
  ASSERT_TRUE(set_autostart(true));

  // The variable is set in front of the command, so gio inherits it and passes it on to the stub.
  // The temporary path has no single quote in it, which makes the simple quoting sufficient.
  auto [report, status] = run("VELLAMOR_STUB_OUT='" + out.string() + "' gio launch '" + w.autostart().string() + "'");
  ASSERT_EQ(status, 0) << report;
  // gio may return before the stub has finished. The shell also creates the output file before
  // printf fills it, so waiting for existence alone could read an empty file.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(out) && fs::file_size(out) > 0; })) << report;
  EXPECT_EQ(read_bytes(out), stub.string());
}

// A write of the start-at-login entry that cannot finish (a full disk; here a file size limit of
// 1 KiB, its signal ignored as the program ignores it, against an entry of more than 1 KiB) fails
// with the system's reason and leaves the old entry whole, whichever writer it was: the launch
// that re-points it at a moved AppImage, or the setting turned on.
TEST(Autostart, AWriteThatCannotFinishLeavesTheOldEntryWhole) {
  struct Case {
    const char* name;
    // Both writers are wrapped to answer with plain text, which is what comes back from the child
    // process. "nothing" stands for a step that had nothing to say; it matches no expected answer.
    std::function<std::string()> write;
    std::string answer;  // under the limit
    std::string done;    // without it
  };
  const std::string too_large = files::errno_text(EFBIG);
  const Case cases[] = {
      {"the launch re-points it", [] { return autostart_step().value_or("nothing"); },
       "autostart entry not refreshed: rewrite autostart entry: " + too_large,
       "autostart entry now points at this AppImage"},
      {"the setting is turned on",
       [] {
         auto r = set_autostart(true);
         return r ? std::string("turned on") : r.error().display();
       },
       "write autostart entry: " + too_large, "turned on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchWorld w;
    // A path that makes the entry longer than the limit: five folders of 200 letters each.
    fs::path folder = w.tmp.path();
    // Each name stays below the usual limit of 255 bytes for one path component, and five of them
    // with their slashes already take 1005 bytes. The entry around them goes past 1024, which the
    // assertion below makes sure of.
    for (char letter : std::string("abcde")) folder /= std::string(200, letter);
    const fs::path image = folder / "Vellamor.AppImage";
    fs::create_directories(folder);
    w.appimage(image);
    ASSERT_GT(autostart_entry_text(image)->size(), 1024u);
    // The old entry is short, names another place and must exist: without an entry the launch step
    // would do nothing, and with a current one it would not write.
    const std::string old = *autostart_entry_text("/old/place/Vellamor.AppImage");
    write_bytes(w.autostart(), old);

    // The limit is set in a child process because a lowered hard limit cannot be raised again
    // without privilege, and it would hit later tests. Ignoring SIGXFSZ matters as well: its
    // default action ends the process, while an ignored signal lets the write fail with EFBIG, the
    // reason expected in the answer.
    const auto got = test::answer_in_child(c.write, [] {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {1024, 1024};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    ASSERT_TRUE(got.text) << got.why_none();
    EXPECT_EQ(*got.text, c.answer);
    EXPECT_EQ(read_bytes(w.autostart()), old);
    for (const auto& e : fs::directory_iterator(w.autostart().parent_path()))
      EXPECT_EQ(e.path(), w.autostart()) << "left behind";

    // Without the limit the same write goes through.
    EXPECT_EQ(c.write(), c.done);
    EXPECT_EQ(read_bytes(w.autostart()), *autostart_entry_text(image));
  }
}

// ---- the application scope: the pure parts ----

TEST(Scope, OwnCgroupPath) {
  struct Case {
    std::string text;
    // Despite the function's name the result is one component of the path, the unit, and not a
    // path.
    std::optional<std::string> unit;
  };
  const std::string u = "0::/user.slice/user-1000.slice/user@1000.service";
  const Case cases[] = {
      {u + "/app.slice/app-gnome-x-42.scope\n", "app-gnome-x-42.scope"},
      {u + "/app.slice/app-gnome-x-42.scope", "app-gnome-x-42.scope"},
      {u + "/app.slice/app-x.scope\r\n", "app-x.scope"},
      {u + "/app.slice//app.slice/deep.slice/vte-spawn-1.scope/more\n", "vte-spawn-1.scope"},
      {u + "/session.slice/org.gnome.Shell@x11.service\n", "org.gnome.Shell@x11.service"},
      {u + "/init.scope\n", "init.scope"},
      {"  " + u + "/app.slice/a.scope  \n", std::nullopt},  // the line must begin with 0::
      {"0::  /user.slice/user-1000.slice/user@1000.service/app.slice/a.scope  \n", "a.scope"},
      {u + "\n", std::nullopt},
      {u + "/app.slice/\n", std::nullopt},
      {"0::/user.slice/user-1000.slice/session-2.scope\n", std::nullopt},
      {"0::/\n", std::nullopt},
      {"0::\n", std::nullopt},
      {"12:pids:/user.slice/user-1000.slice/user@1000.service/app.slice/a.scope\n", std::nullopt},
      {"1:name=systemd:/x\n0::/user.slice/user@1000.service/app.scope\n0::/user@1.service/b.scope\n", "app.scope"},
      {"0::/user.slice/user@.service/a.scope", "a.scope"},
      {"0::/user.slice/userx@1.service/a.scope", std::nullopt},
      {"0::/user.slice/user@1.servicex/a.scope", std::nullopt},
      {"0::/a/user@1.service/b/user@2.service/c.scope", "b"},
      {"0::/user@1.service/\xFF\xFE.scope", "\xFF\xFE.scope"},
      {"", std::nullopt},
      {std::string("0::/user@1.service/a\0b.scope", 28), std::string("a\0b.scope", 9)},
  };
  for (const auto& c : cases) EXPECT_EQ(own_cgroup_path(c.text), c.unit) << c.text;
}

TEST(Scope, AppIdFromUnit) {
  struct Case {
    bool scope;
    std::string name;
    std::optional<std::string> id;
  };
  // A scope's name is cut at its last dash, so "a-b-c" gives "a-b"; the part behind it may be
  // empty but may not hold a dot. A service loses either "-autostart" or an "@instance" without a
  // dot, not both: "…@x-autostart" keeps "@x". Escapes such as \x2e then become bytes, incomplete
  // ones stay as they are, and bytes that are not UTF-8 become the replacement character. An empty
  // id is no id.
  const Case cases[] = {
      {true, "app.vellamor.Vellamor-4242", "app.vellamor.Vellamor"},
      {true, "app.vellamor.Vellamor-", "app.vellamor.Vellamor"},
      {true, "a-b-c", "a-b"},
      {true, "app.vellamor.Vellamor", std::nullopt},
      {true, "app.vellamor.Vellamor-42.x", std::nullopt},
      {true, "-42", std::nullopt},
      {true, "", std::nullopt},
      {false, "app.vellamor.Vellamor", "app.vellamor.Vellamor"},
      {false, "app.vellamor.Vellamor@inst1", "app.vellamor.Vellamor"},
      {false, "app.vellamor.Vellamor@", "app.vellamor.Vellamor"},
      {false, "app.vellamor.Vellamor@a.b", "app.vellamor.Vellamor@a.b"},
      {false, "app.vellamor.Vellamor-autostart", "app.vellamor.Vellamor"},
      {false, "app.vellamor.Vellamor@x-autostart", "app.vellamor.Vellamor@x"},
      {false, "-autostart", std::nullopt},
      {false, "@x", std::nullopt},
      {false, "app\\x2evellamor\\x2eVellamor", "app.vellamor.Vellamor"},
      {true, "app\\x2dvellamor-1", "app-vellamor"},
      {false, "caf\\xc3\\xa9", "caf\xC3\xA9"},
      {false, "bad\\xff", "bad\xEF\xBF\xBD"},
      {false, "half\\x4", "half\\x4"},
      {false, "not\\xzz", "not\\xzz"},
      {false, "end\\", "end\\"},
      {false, "\\x00", std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(app_id_from_unit(c.scope, c.name), c.id) << c.scope << " " << c.name;
}

TEST(Scope, WhichUnitsAreOurs) {
  struct Case {
    std::string unit;
    bool ours;
  };
  // The form is "app-", an optional launcher name and a dash, then the id.
  // "app-gnome-<id>-4242.scope" fits, while an empty launcher ("app--") or one with a dot
  // ("g.nome") does not. The id must match whole, so an added "x" fails. The row with \x2e spells
  // out one fixed id and can match only in a build that uses it, hence its computed expectation.
  const Case cases[] = {
      {"app-gnome-" + kAppId + "-4242.scope", true},
      {"app-" + kAppId + "-4242.scope", true},
      {"app-" + kAppId + "-0123456789abcdef0123456789abcdef.scope", true},
      {"app-" + kAppId + "@inst.service", true},
      {"app-" + kAppId + "-autostart.service", true},
      {"app-" + kAppId + ".service", true},
      {"app-" + kAppId + ".slice", false},  // a slice takes the scope form: no number, no identifier
      {"app-" + kAppId + "-1.slice", true},
      {"app-kde-" + kAppId + "@a.service", true},
      {"app-app\\x2evellamor\\x2eVellamor-7.scope", kAppId == "app.vellamor.Vellamor"},
      {"app-gnome-other.app-4242.scope", false},
      {"app-gnome-" + kAppId + "x-4242.scope", false},
      {"app-" + kAppId + "-4242.mount", false},
      {"app-" + kAppId, false},
      {"vte-spawn-" + kAppId + "-1.scope", false},
      {"app-.scope", false},
      {"app-x.scope", false},
      {"app--" + kAppId + "-1.scope", false},
      {"app-g.nome-" + kAppId + "-1.scope", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(unit_is_ours(c.unit), c.ours) << c.unit;
}

TEST(Scope, DecisionFirstMatchWins) {
  const std::string ours =
      "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-" + kAppId + "-4242.scope\n";
  const std::string session = "0::/user.slice/user-1000.slice/session-2.scope\n";
  const std::string terminal = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/vte-spawn-9.scope\n";
  struct Case {
    const char* name;
    // The values stand in the order of the struct: the cgroup text, the wish to keep the scope, a
    // display, a user manager, and the arguments. The three flags in the middle are all bool, so a
    // swapped pair would compile without complaint.
    ScopeFacts facts;
    ScopeDecision decision;
    std::string unit;
  };
  const std::vector<std::string> plain{"/usr/bin/vellamor"};
  const std::vector<std::string> toggle{"/usr/bin/vellamor", "--x", "toggle"};
  // Several rows meet more than one condition, and these fix the order. Opting out wins with
  // everything else missing and "toggle" given; "already ours" wins without display or manager. A
  // readable file with no user manager's unit in it is still a Move, with "none" as the unit's
  // name, while a file without a "0::" line is Unknown. The first argument is the program's path
  // and is not compared with "toggle".
  const Case cases[] = {
      {"terminal", {terminal, false, true, true, plain}, ScopeDecision::Move, "vte-spawn-9.scope"},
      {"login session scope", {session, false, true, true, plain}, ScopeDecision::Move, "none"},
      {"opted out beats all", {std::nullopt, true, false, false, toggle}, ScopeDecision::OptedOut, "none"},
      {"opted out names the unit", {terminal, true, true, true, plain}, ScopeDecision::OptedOut, "vte-spawn-9.scope"},
      {"toggle", {terminal, false, true, true, toggle}, ScopeDecision::Messenger, "vte-spawn-9.scope"},
      {"program path named toggle",
       {terminal, false, true, true, {"toggle"}},
       ScopeDecision::Move,
       "vte-spawn-9.scope"},
      {"Toggle is not toggle",
       {terminal, false, true, true, {"v", "Toggle", "-toggle", "toggle "}},
       ScopeDecision::Move,
       "vte-spawn-9.scope"},
      {"not UTF-8 argument", {terminal, false, true, true, {"v", "\xFF"}}, ScopeDecision::Move, "vte-spawn-9.scope"},
      {"no arguments at all", {terminal, false, true, true, {}}, ScopeDecision::Move, "vte-spawn-9.scope"},
      {"unreadable cgroup", {std::nullopt, false, true, true, plain}, ScopeDecision::Unknown, "none"},
      {"no unified line", {"1:name=systemd:/x\n", false, true, true, plain}, ScopeDecision::Unknown, "none"},
      {"already ours",
       {ours, false, false, false, plain},
       ScopeDecision::AlreadyOurs,
       "app-gnome-" + kAppId + "-4242.scope"},
      {"no display", {terminal, false, false, true, plain}, ScopeDecision::NoGraphicalSession, "vte-spawn-9.scope"},
      {"no user manager", {session, false, true, false, plain}, ScopeDecision::NoUserManager, "none"},
      {"odd bytes in the unit",
       {"0::/user@1.service/\xFF.scope", false, true, true, plain},
       ScopeDecision::Move,
       "\xEF\xBF\xBD.scope"},
  };
  for (const auto& c : cases) {
    auto v = decide_scope(c.facts);
    // Compared by name so that a failure prints words instead of numbers.
    EXPECT_EQ(scope_decision_name(v.decision), scope_decision_name(c.decision)) << c.name;
    EXPECT_EQ(v.unit, c.unit) << c.name;
  }
}

// Whatever the kernel's file or a unit's name holds, the parsers answer. Texts are glued from
// the pieces the parsers look for, so that the odd combinations come up often.
TEST(Scope, AnyTextGivesAnAnswer) {
  const std::vector<std::string> pieces = {"0::",
                                           "/",
                                           "user@",
                                           ".service",
                                           ".slice",
                                           ".scope",
                                           "app-",
                                           "-",
                                           "@",
                                           "\\x",
                                           "2e",
                                           "f",
                                           "\n",
                                           "\r",
                                           " ",
                                           "\xFF",
                                           "\xC3",
                                           kAppId,
                                           "-autostart",
                                           "gnome",
                                           std::string(1, '\0'),
                                           "1:name=systemd:"};
  // The seed is fixed and the standard defines this generator's numbers, so each run tests the
  // same texts and a failure can be repeated. The remainder is used instead of a distribution,
  // whose results may differ between libraries.
  std::mt19937 rng(20240917);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Between 0 and 11 pieces are joined, so the empty text occurs too.
    for (int n = rng() % 12; n > 0; --n) text += pieces[rng() % pieces.size()];
    auto own = own_cgroup_path(text);
    if (own) {
      // A unit is a single path component, so a slash in it would mean that the path was split
      // wrongly. The other checks hold the same kind of promise: an id that is found is not empty,
      // and a decision names a unit or says "none".
      EXPECT_EQ(own->find('/'), std::string::npos) << text;
    }
    for (bool scope : {true, false}) {
      auto id = app_id_from_unit(scope, text);
      if (id) {
        EXPECT_FALSE(id->empty());
      }
    }
    (void)unit_is_ours(text);
    auto v = decide_scope(ScopeFacts{text, false, true, true, {"v"}});
    EXPECT_FALSE(v.unit.empty());
  }
}

TEST(Scope, FactsOfThisProcess) {
  TempDir tmp;
  ScopedEnv env;
  const fs::path cgroup = tmp.path() / "cgroup";
  // The facts normally come from this process's own surroundings; the file is replaced so that the
  // test does not depend on where it was started. It does not exist yet, which must give no text
  // rather than an empty one.
  override_cgroup_file_for_tests(cgroup);
  env.unset("VELLAMOR_KEEP_SCOPE");
  env.unset("WAYLAND_DISPLAY");
  env.unset("DISPLAY");
  env.set("XDG_RUNTIME_DIR", tmp.path());
  ScopeFacts f = read_scope_facts({"a", "b"});
  EXPECT_EQ(f.cgroup_text, std::nullopt);
  EXPECT_FALSE(f.keep_scope);
  EXPECT_FALSE(f.display);
  EXPECT_FALSE(f.user_manager);
  EXPECT_EQ(f.argv, (std::vector<std::string>{"a", "b"}));

  write_bytes(cgroup, "0::/x\n");
  // The user manager is recognised by this path below XDG_RUNTIME_DIR. An empty ordinary file is
  // enough here: the facts are gathered without talking to anyone.
  write_bytes(tmp.path() / "systemd/private", "");
  env.set("VELLAMOR_KEEP_SCOPE", "");
  env.set("DISPLAY", "");
  f = read_scope_facts({});
  EXPECT_EQ(f.cgroup_text, "0::/x\n");
  EXPECT_TRUE(f.keep_scope) << "set, even empty";
  EXPECT_TRUE(f.display) << "only presence counts";
  EXPECT_TRUE(f.user_manager);
  env.unset("DISPLAY");
  env.set("WAYLAND_DISPLAY", "wayland-0");
  EXPECT_TRUE(read_scope_facts({}).display);
  env.unset("XDG_RUNTIME_DIR");
  EXPECT_FALSE(read_scope_facts({}).user_manager);
  // No object clears this override in this test, so it is done by hand. The checks above are all
  // EXPECT, which carry on after a failure, so this line is reached in any case.
  override_cgroup_file_for_tests(std::nullopt);

  // The dots of the id are escaped for the pattern, since a bare dot would match any character.
  // Behind the id come 32 hexadecimal digits, which differ between two calls, so two starts do not
  // ask for the same scope.
  EXPECT_TRUE(std::regex_match(
      new_scope_name(),
      std::regex("app-" + std::regex_replace(kAppId, std::regex("\\."), "\\.") + "-[0-9a-f]{32}\\.scope")));
  EXPECT_NE(new_scope_name(), new_scope_name());
  EXPECT_FALSE(process_arguments().empty());
  EXPECT_EQ(fs::path(process_arguments()[0]).filename(), fs::read_symlink("/proc/self/exe").filename());
}

// ---- the application scope against a systemd manager on the bus ----

namespace {

// A world in which the move is wanted: a display, a user manager's socket, and a cgroup file of
// our own that says the process runs in a login session's scope.
struct ScopeWorld {
  TempDir tmp;
  ScopedEnv env;
  fs::path cgroup = tmp.path() / "cgroup";
  fs::path ready = tmp.path() / "ready";
  fs::path record = tmp.path() / "calls.jsonl";
  // Declared after `tmp`, so it is destroyed first, while the folder that holds its ready and
  // record files still exists.
  test::ChildProcess manager;
  // The fake manager is a Python process: on a loaded machine its answer may take seconds. Only the
  // case of a manager that never answers shortens the wait for a reply.
  ScopeTiming quick{.reply_timeout = 30s, .move_deadline = 200ms, .poll = 20ms};

  ScopeWorld() {
    // A session's scope is not below a user manager, so the decision is to move and the unit is
    // reported as "none". The fixed texts below begin with "systemd unit none" for that reason.
    write_bytes(cgroup, "0::/user.slice/user-1000.slice/session-2.scope\n");
    write_bytes(tmp.path() / "runtime/systemd/private", "");
    env.set("XDG_RUNTIME_DIR", tmp.path() / "runtime");
    env.set("DISPLAY", ":99");
    env.unset("WAYLAND_DISPLAY");
    env.unset("VELLAMOR_KEEP_SCOPE");
    override_cgroup_file_for_tests(cgroup);
  }
  ~ScopeWorld() { override_cgroup_file_for_tests(std::nullopt); }

  void start(const std::string& mode) {
    // The fake gets the path of the cgroup file because in its "move" mode it rewrites that file,
    // as the kernel's file would change after a real move. A failed assertion here leaves only
    // start(), not the test that called it.
    manager = test::start_fake("systemd_manager.py", {ready, record, mode, cgroup}, ready);
    ASSERT_GT(manager.pid(), 0) << "the fake manager did not start";
  }
  // One JSON object for each call received. If the file does not exist the result is empty, so a
  // world without a manager counts as zero calls.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
};

const std::string kFailurePrefix = "systemd unit none: could not move into an app scope (";
const std::string kFailureSuffix = "); the shortcuts portal may refuse us";

}  // namespace

TEST(ScopeOnTheBus, AskingTheManagerAndWaitingForTheMove) {
  ScopeWorld w;
  w.start("accept");
  // In this mode the manager agrees but the cgroup file stays as it was. The step must then look
  // again until the deadline of 200 ms has passed, and report the missing move instead of trusting
  // the reply.
  const auto started = std::chrono::steady_clock::now();
  auto line = scope_step({"/usr/bin/vellamor"}, w.quick);
  EXPECT_GE(std::chrono::steady_clock::now() - started, w.quick.move_deadline) << "waits for the move";
  ASSERT_TRUE(line);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(*line, m,
                       std::regex("systemd unit none: could not move into an app scope \\((app-.*\\.scope) was "
                                  "created but this process is not in it\\); the shortcuts portal may refuse us")))
      << *line;
  // The name is random, so it is taken from the message and then expected in the call. This also
  // shows that the message names the scope that was asked for.
  const std::string scope = m[1];

  auto calls = w.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  // The arguments are the unit's name, the job mode, the unit's properties and an empty list of
  // further units. The bus routes a call by its signature as well as its name, so the types are
  // checked besides the values.
  EXPECT_EQ(call["signature"], "ssa(sv)a(sa(sv))");
  EXPECT_EQ(call["sender_pid"], ::getpid());
  // Every value with its D-Bus type, variants spelled out, as the manager received them.
  const auto want = nlohmann::json::parse(R"J([
      ["s", ")J" + scope + R"J("], ["s", "fail"],
      ["a(sv)", [
        ["(sv)", [["s", "PIDs"], ["v", ["au", [["u", )J" +
                                          std::to_string(::getpid()) + R"J(]]]]]],
        ["(sv)", [["s", "Slice"], ["v", ["s", "app.slice"]]]],
        ["(sv)", [["s", "Description"], ["v", ["s", "Vellamor"]]]],
        ["(sv)", [["s", "CollectMode"], ["v", ["s", "inactive-or-failed"]]]]]],
      ["a(sa(sv))", []]])J");
  // The PIDs property names this very process as the one to put into the scope. A process number
  // of another type, or a property left out, would show up in this comparison of the whole list.
  EXPECT_EQ(call["args"], want) << call.dump(1);
}

TEST(ScopeOnTheBus, TheMoveSeenInTheCgroupFile) {
  ScopeWorld w;
  w.start("move");
  auto line = scope_step({"/usr/bin/vellamor"}, w.quick);
  ASSERT_TRUE(line);
  ASSERT_EQ(w.calls().size(), 1u);
  // Each recorded argument is a pair of type and value, so [0][1] is the value of the first one,
  // the scope's name.
  const std::string scope = w.calls()[0]["args"][0][1];
  // The unit in front is the one from before the move, since it belongs to the decision; the new
  // one is named at the end.
  EXPECT_EQ(*line, "systemd unit none: moved into " + scope);
  EXPECT_EQ(own_cgroup_path(read_bytes(w.cgroup)), scope);
}

TEST(ScopeOnTheBus, ManagersThatRefuseOrNeverAnswer) {
  struct Case {
    const char* mode;  // nothing started for ""
    std::string error_start;
  };
  // The three rows are an error sent by the manager, no answer within the time allowed, and no
  // manager on the bus. All end in the same sentence with the bus error's name inside, and none
  // stops the launch.
  const Case cases[] = {
      {"refuse", "StartTransientUnit: org.freedesktop.systemd1.UnitExists: Unit app-"},
      {"silent", "StartTransientUnit: org.freedesktop.DBus.Error.NoReply"},
      {"", "StartTransientUnit: org.freedesktop.DBus.Error.ServiceUnknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ScopeWorld w;
    if (*c.mode) w.start(c.mode);
    // Shortened for this row alone, which has to wait out the full time. The comparison goes
    // through string_view because c.mode is a pointer.
    if (std::string_view(c.mode) == "silent") w.quick.reply_timeout = 500ms;
    const auto started = std::chrono::steady_clock::now();
    auto line = scope_step({"/usr/bin/vellamor"}, w.quick);
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with(kFailurePrefix + c.error_start)) << *line;
    EXPECT_TRUE(line->ends_with(kFailureSuffix)) << *line;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "bounded by the reply timeout";
    // The silent manager has still received and recorded the call, so a timeout counts as one
    // request and shows that it is not sent again.
    EXPECT_EQ(w.calls().size(), *c.mode ? 1u : 0u);
  }
}

TEST(ScopeOnTheBus, DecisionsThatCallNothing) {
  struct Case {
    const char* name;
    std::function<void(ScopeWorld&)> setup;
    std::vector<std::string> argv;
    std::optional<std::string> line;
  };
  const std::string ours = "app-" + kAppId + "-4242.scope";
  const Case cases[] = {
      {"empty VELLAMOR_KEEP_SCOPE",
       [](ScopeWorld& w) { w.env.set("VELLAMOR_KEEP_SCOPE", ""); },
       {"v"},
       "systemd unit none: OptedOut"},
      {"VELLAMOR_KEEP_SCOPE and toggle",
       [](ScopeWorld& w) { w.env.set("VELLAMOR_KEEP_SCOPE", "1"); },
       {"v", "toggle"},
       "systemd unit none: OptedOut"},
      {"toggle", [](ScopeWorld&) {}, {"v", "toggle"}, std::nullopt},
      {"already ours",
       [&](ScopeWorld& w) { write_bytes(w.cgroup, "0::/user.slice/user@1000.service/app.slice/" + ours + "\n"); },
       {"v"},
       "systemd unit " + ours + ": AlreadyOurs"},
      {"no display", [](ScopeWorld& w) { w.env.unset("DISPLAY"); }, {"v"}, "systemd unit none: NoGraphicalSession"},
      {"no user manager",
       [](ScopeWorld& w) { fs::remove(w.tmp.path() / "runtime/systemd/private"); },
       {"v"},
       "systemd unit none: NoUserManager"},
      {"no runtime dir",
       [](ScopeWorld& w) { w.env.unset("XDG_RUNTIME_DIR"); },
       {"v"},
       "systemd unit none: NoUserManager"},
      {"no cgroup file", [](ScopeWorld& w) { fs::remove(w.cgroup); }, {"v"}, "systemd unit none: Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopeWorld w;
    // The manager runs and would accept. An empty record therefore means that the step did not
    // ask, and not that nobody was there to hear it.
    w.start("accept");
    c.setup(w);
    EXPECT_EQ(scope_step(c.argv, w.quick), c.line);
    EXPECT_TRUE(w.calls().empty());
  }
}

// ---- the launch as a whole, in a process of its own with its own arguments ----

TEST(PrepareLinuxLaunch, EveryStepIsOneLineAndToggleLaunchesStaySilentAboutTheScope) {
  LaunchWorld lw;
  ScopeWorld sw;
  sw.start("move");
  const fs::path image = lw.tmp.path() / "Apps/Vellamor.AppImage";
  lw.appimage(image);  // sets APPIMAGE and APPDIR for the probe; its executable comes below
  write_bytes(lw.autostart(), "[Desktop Entry]\nExec=/old/place/Vellamor.AppImage\n");
  // Overrides set in this process do not reach another one, so the probe is told its executable
  // and cgroup file through variables. The folders and the runtime directory come from the
  // environment that the two worlds have set.
  const std::map<std::string, std::string> env{
      {"VELLAMOR_PROBE_EXE", (lw.tmp.path() / "mnt/usr/bin/vellamor").string()},
      {"VELLAMOR_PROBE_CGROUP", sw.cgroup.string()},
  };
  // The launch has ended when this returns, so its log lines and its call are complete. The
  // process id is read before the wait and handed back for comparison with the sender.
  auto launch = [&](std::vector<std::string> argv) {
    test::ChildProcess probe(argv, env);
    const pid_t pid = probe.pid();
    EXPECT_EQ(probe.wait(), 0);
    return pid;
  };

  const pid_t first = launch({PROBE});
  auto log = lw.log_messages();
  // The log is appended to by each launch, so the counts below are running totals: 3 lines, then
  // 4, then 6. The order of the lines is the order of the steps: desktop entry, autostart, scope.
  ASSERT_EQ(log.size(), 3u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[0], "desktop entry: desktop entry written for " + image.string());
  EXPECT_EQ(log[1], "autostart entry now points at this AppImage");
  ASSERT_EQ(sw.calls().size(), 1u);
  EXPECT_EQ(sw.calls()[0]["sender_pid"], first) << "the probe asked for itself";
  const std::string scope = sw.calls()[0]["args"][0][1];
  EXPECT_EQ(log[2], "systemd unit none: moved into " + scope);
  EXPECT_EQ(read_bytes(lw.autostart()), *autostart_entry_text(image));

  // A later launch that only hands "toggle" on: the desktop steps run, the scope step says nothing.
  launch({PROBE, "--", "toggle"});
  log = lw.log_messages();
  // Only one line is added. The autostart entry is already right and so gives none, and a launch
  // with "toggle" gives none about the scope.
  ASSERT_EQ(log.size(), 4u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[3], "desktop entry: desktop entry already current");
  EXPECT_EQ(sw.calls().size(), 1u);

  // A program file named "toggle" is no argument; the process now runs in the scope made above.
  const fs::path named_toggle = lw.tmp.path() / "toggle";
  fs::create_symlink(PROBE, named_toggle);
  launch({named_toggle.string()});
  log = lw.log_messages();
  ASSERT_EQ(log.size(), 6u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[4], "desktop entry: desktop entry already current");
  // The fake wrote the new scope into the cgroup file during the first launch, and this launch
  // reads it there. That is why the unit is no longer "none" and no second call is made.
  EXPECT_EQ(log[5], "systemd unit " + scope + ": AlreadyOurs");
  EXPECT_EQ(sw.calls().size(), 1u);
}

TEST(PrepareLinuxLaunch, AnAppImagePathCannotForgeALogLine) {
  LaunchWorld lw;
  ScopeWorld sw;
  // Written raw, the line feeds in this folder's name would put "Exec=/bin/forged" on a line of
  // its own, in the desktop entry as well as in the log.
  const fs::path image = lw.tmp.path() / "Apps\nExec=/bin/forged\n/Vellamor.AppImage";
  lw.appimage(image);
  test::ChildProcess probe({PROBE}, {{"VELLAMOR_PROBE_EXE", (lw.tmp.path() / "mnt/usr/bin/vellamor").string()},
                                     {"VELLAMOR_PROBE_CGROUP", sw.cgroup.string()},
                                     {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (lw.tmp.path() / "no-bus").string()}});
  ASSERT_EQ(probe.wait(), 0);
  auto log = lw.log_messages();
  // With raw line feeds the first message would fill three lines and the count would be 4. Here
  // each one is logged as a backslash and an n. The second line shows that the scope step still
  // runs after the desktop step has failed.
  ASSERT_EQ(log.size(), 2u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[0], "desktop entry not written: cannot express " + lw.tmp.path().string() +
                        "/Apps\\nExec=/bin/forged\\n/Vellamor.AppImage in a desktop entry");
  EXPECT_TRUE(log[1].starts_with(kFailurePrefix + "session bus: ")) << log[1];
  EXPECT_FALSE(fs::exists(lw.entry()));
}

// libdbus reads the bus address once per process, so the missing bus gets a process of its own.
TEST(PrepareLinuxLaunch, NoSessionBus) {
  LaunchWorld lw;
  // No manager is started, but the world still provides the display, the manager's socket path and
  // the cgroup file. Without them the decision would end earlier and the bus would not be tried.
  ScopeWorld sw;
  test::ChildProcess probe({PROBE}, {{"VELLAMOR_PROBE_EXE", "/usr/bin/vellamor"},
                                     {"VELLAMOR_PROBE_CGROUP", sw.cgroup.string()},
                                     {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (lw.tmp.path() / "no-bus").string()}});
  ASSERT_EQ(probe.wait(), 0);
  auto log = lw.log_messages();
  ASSERT_EQ(log.size(), 2u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[0], "desktop entry: not an AppImage; nothing to do");
  // "session bus:" marks a failure to connect. Once connected, a failed request is reported as
  // "StartTransientUnit:" instead, as in the tests above.
  EXPECT_TRUE(log[1].starts_with(kFailurePrefix + "session bus: ")) << log[1];
  EXPECT_TRUE(log[1].ends_with(kFailureSuffix)) << log[1];
}
