// A program that does only what the real one does first: prepare_linux_launch, with this
// process's own arguments. VELLAMOR_PROBE_EXE makes it take another path for its executable (an
// AppImage's inside, or an installed one, whose log goes to the state directory), and
// VELLAMOR_PROBE_CGROUP makes it read its cgroup from that file.
#include <cstdlib>
#include <filesystem>

#include "launcher_path.h"
#include "linux_launch.h"

int main() {
  if (const char* exe = std::getenv("VELLAMOR_PROBE_EXE"))
    vellamor::override_current_exe_for_tests(std::filesystem::path(exe));
  if (const char* cgroup = std::getenv("VELLAMOR_PROBE_CGROUP"))
    vellamor::override_cgroup_file_for_tests(std::filesystem::path(cgroup));
  vellamor::prepare_linux_launch();
  return 0;
}
