// The vellamor program. For now it records its version line in the log and exits; the window
// shell, tray and dictation round are built on top of this entry point.
#include <string>

#include "build_config.h"
#include "log.h"

int main() {
  vellamor::log_line(std::string("version ") + vellamor::build::kVersion + " build " + vellamor::build::kBuildId +
                     " api " + vellamor::build::API_BASE);
  return 0;
}
