#pragma once
// The program as installed (/usr/bin/vellamor) in a home of the test's own: its configuration
// directory under <tmp>/cfg (neither level exists yet) and its log in a private state directory.

#include <gtest/gtest.h>

#include <filesystem>

#include "launcher_path.h"
#include "scoped_env.h"
#include "settings.h"

namespace vellamor::test {

class ConfigDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", (tmp.path() / "home").string());
    env.set("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
    env.set("XDG_STATE_HOME", (tmp.path() / "state").string());
    env.unset("APPIMAGE");
    env.unset("APPDIR");
    override_current_exe_for_tests(std::filesystem::path("/usr/bin/vellamor"));
    reset_recording_limit_for_tests();
  }
  void TearDown() override {
    override_current_exe_for_tests(std::nullopt);
    reset_recording_limit_for_tests();
  }

  std::filesystem::path dir() const { return tmp.path() / "cfg/Vellamor"; }

  TempDir tmp;
  ScopedEnv env;
};

}  // namespace vellamor::test
