/*
 * Checks which path stands for the running program and how such a path is written into a desktop
 * entry. The AppImage file takes the place of the executable only if APPIMAGE and APPDIR are both
 * absolute and the executable lies inside APPDIR, which calls for a comparison by whole path
 * components. Tests that need another executable either pass it in or set an override, which must
 * be reset with nullopt afterwards. The desktop entry tests work on strings alone and need neither
 * environment nor override.
 */
#include "launcher_path.h"

#include <gtest/gtest.h>

#include "scoped_env.h"

using namespace vellamor;
using vellamor::test::ScopedEnv;
namespace fs = std::filesystem;

TEST(PathStartsWith, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* base;
    bool inside;
  };
  // "/usrx" begins with the characters of "/usr" but is another component, so it is outside. A
  // trailing or doubled slash makes no difference, a path is inside itself, and a base longer than
  // the path never contains it.
  const Case cases[] = {
      {"/usr/bin/vellamor", "/usr", true},
      {"/usr", "/usr", true},
      {"/usrx/vellamor", "/usr", false},
      {"/usrlocal/bin/vellamor", "/usr", false},
      {"/opt/x/vellamor", "/opt", true},
      {"/tmp/.mount_a/usr/bin/v", "/tmp/.mount_a/", true},
      {"/tmp/.mount_a/usr/bin/v", "/tmp/.mount_a", true},
      {"/tmp//.mount_a/usr/bin/v", "/tmp/.mount_a", true},
      {"/tmp/.mount_ab/usr/bin/v", "/tmp/.mount_a", false},
      {"/tmp/.mount_a", "/tmp/.mount_a/usr", false},
      {"/home/u/v", "/", true},
      {"relative/usr/v", "/usr", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_starts_with(c.path, c.base), c.inside) << c.path << " in " << c.base;
}

TEST(AppImage, NeedsBothVariablesAbsoluteAndTheExecutableInsideAppdir) {
  ScopedEnv env;
  const fs::path exe = "/tmp/.mount_Vel123/usr/bin/vellamor";
  struct Case {
    std::optional<std::string> appimage;
    std::optional<std::string> appdir;
    bool counts;
  };
  // The executable may lie at any depth, so "/tmp" counts as well, while "/tmp/.mount_Vel12" is
  // merely a prefix of the characters. An empty or relative value is treated like a missing one.
  const Case cases[] = {
      {"/home/u/Vellamor.AppImage", "/tmp/.mount_Vel123", true},
      {"/home/u/Vellamor.AppImage", "/tmp/.mount_Vel123/", true},
      {"/home/u/Vellamor.AppImage", "/tmp", true},
      {"/home/u/Vellamor.AppImage", std::nullopt, false},
      {std::nullopt, "/tmp/.mount_Vel123", false},
      {"/home/u/Vellamor.AppImage", "/tmp/.mount_Vel12", false},
      {"/home/u/Vellamor.AppImage", "/tmp/.mount_other", false},
      {"/home/u/Vellamor.AppImage", "", false},
      {"", "/tmp/.mount_Vel123", false},
      {"Vellamor.AppImage", "/tmp/.mount_Vel123", false},
      {"/home/u/Vellamor.AppImage", "tmp/.mount_Vel123", false},
  };
  for (const auto& c : cases) {
    // Both variables are written in every round, including the unset ones, so no case inherits a
    // value from the one before.
    env.put("APPIMAGE", c.appimage);
    env.put("APPDIR", c.appdir);
    auto got = appimage_path_for(exe);
    EXPECT_EQ(got.has_value(), c.counts) << c.appimage.value_or("<unset>") << " / " << c.appdir.value_or("<unset>");
    if (got) {
      EXPECT_EQ(*got, fs::path(*c.appimage));
    }
  }
}

TEST(LauncherPath, AppImageFileElseTheExecutable) {
  ScopedEnv env;
  // The tests may themselves be started from an environment that has these variables, so they are
  // cleared before the real executable is looked up.
  env.unset("APPIMAGE");
  env.unset("APPDIR");
  // The real executable of this process.
  auto real = launcher_path();
  ASSERT_TRUE(real) << real.error();
  EXPECT_EQ(*real, fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(current_exe(), *real);
  EXPECT_FALSE(appimage_path());

  // From here each step adds one condition, and the answer stays the executable until the last one
  // is met.
  override_current_exe_for_tests(fs::path("/tmp/.mount_V/usr/bin/vellamor"));
  env.set("APPIMAGE", "/home/u/Apps/Vellamor.AppImage");
  EXPECT_EQ(launcher_path(), fs::path("/tmp/.mount_V/usr/bin/vellamor")) << "APPDIR unset";
  env.set("APPDIR", "/tmp/.mount_X");
  EXPECT_EQ(launcher_path(), fs::path("/tmp/.mount_V/usr/bin/vellamor")) << "executable outside APPDIR";
  EXPECT_FALSE(appimage_path());
  env.set("APPDIR", "/tmp/.mount_V");
  EXPECT_EQ(launcher_path(), fs::path("/home/u/Apps/Vellamor.AppImage"));
  EXPECT_EQ(appimage_path(), fs::path("/home/u/Apps/Vellamor.AppImage"));
  override_current_exe_for_tests(std::nullopt);
}

TEST(DesktopExecArg, QuotesAndEscapesOneArgument) {
  struct Case {
    std::string path;
    std::optional<std::string> arg;
  };
  // Two layers of escaping are applied. Inside the quotes a backslash goes before \, ", $ and `,
  // then the value escaping doubles every backslash: $ ends up with two in front of it, and a
  // single backslash becomes four. A percent sign is doubled but needs no quotes. Line breaks and
  // invalid UTF-8 give no argument at all.
  const Case cases[] = {
      {"/usr/bin/vellamor", "/usr/bin/vellamor"},
      {"/home/u/Apps/Vellamor-1.0.4.AppImage", "/home/u/Apps/Vellamor-1.0.4.AppImage"},
      {"/home/u/My Apps/vellamor", "\"/home/u/My Apps/vellamor\""},
      {"/home/u/100%/vellamor", "/home/u/100%%/vellamor"},
      {"/home/u/100% sure/v", "\"/home/u/100%% sure/v\""},
      {"/home/u/back\\slash/v", "\"/home/u/back\\\\\\\\slash/v\""},
      {"/home/u/$HOME/v", "\"/home/u/\\\\$HOME/v\""},
      {"/home/u/say \"hi\"/v", "\"/home/u/say \\\\\"hi\\\\\"/v\""},
      {"/home/u/tick`/v", "\"/home/u/tick\\\\`/v\""},
      {"/home/u/tab\there/v", "\"/home/u/tab\\there/v\""},
      {"/home/u/it's/v", "\"/home/u/it's/v\""},
      {"/home/u/\xC3\xA9t\xC3\xA9/v", "/home/u/\xC3\xA9t\xC3\xA9/v"},
      {"/home/u/line\nfeed/v", std::nullopt},
      {"/home/u/carriage\rreturn/v", std::nullopt},
      {"/home/u/bad\xFF/v", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_arg(c.path), c.arg) << c.path;

  // Each of the reserved characters alone causes quoting.
  for (char c : std::string(" \t\"'\\><~|&;$*?#()`=")) {
    auto arg = desktop_exec_arg(std::string("/a") + c + "b");
    ASSERT_TRUE(arg);
    EXPECT_EQ(arg->front(), '"') << "character " << int(c);
    EXPECT_EQ(arg->back(), '"') << "character " << int(c);
  }
  for (char c : std::string("%-_.+,:@!^[]{}")) EXPECT_EQ(desktop_exec_arg(std::string("/a") + c + "b")->front(), '/');

  // Every control byte but the tab (which has an escape) cannot be expressed: written raw, one
  // reader would take it and the validator would refuse the entry.
  for (int c = 1; c < 0x80; ++c) {
    // The loop stops before 0x80 because a single byte from there on is not valid UTF-8 and would
    // be refused for that reason instead.
    const bool control = c < 0x20 || c == 0x7F;
    EXPECT_EQ(desktop_exec_arg(std::string("/a") + char(c) + "b").has_value(), !control || c == '\t')
        << "byte " << c;
  }
}

TEST(EscapeDesktopValue, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Only backslash, newline, tab and carriage return are changed. Quotes, $ and % matter only in
  // an Exec argument and pass through, and a newline, which desktop_exec_arg refuses, can be
  // written here.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a\\b", "a\\\\b"},
      {"line\nnext", "line\\nnext"},
      {"tab\tcr\r", "tab\\tcr\\r"},
      {"\"$`%;", "\"$`%;"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_desktop_value(c.in), c.out) << c.in;
}
