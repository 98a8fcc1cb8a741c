// The vellamor program. For now it records its version line in the log and exits; the window
// shell, tray and dictation round are built on top of this entry point.
#include <string>

#include "build_config.h"
#include "log.h"

int main() {
  vellamor::log_line(std::string("version ") + vellamor::build::version + " build " + vellamor::build::build_id +
                     " api " + vellamor::build::api_base);
  return 0;
}
