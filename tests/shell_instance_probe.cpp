// A small program on the shell for the single-instance test. The first launch stays and writes
// "ready" and then one line per later launch ("second" + its arguments and working directory,
// separated by '|') to the file named by PROBE_OUT; a later launch with the argument "quit"
// makes it end through App::exit(). PROBE_APP_ID, when set, is the application id to use instead,
// so that the probe is the later launch of another test program.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/shell.h"

using namespace vellamor;

namespace {
void note(const std::string& line) {
  const char* path = std::getenv("PROBE_OUT");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}
}  // namespace

int main(int argc, char** argv) {
  const char* id = std::getenv("PROBE_APP_ID");
  auto app = shell::App::create({
      .app_id = id ? id : "app.vellamor.InstanceProbe",
      .setup = [](shell::App&) -> Result<void> {
        note("ready");
        return {};
      },
      .on_second_instance =
          [](shell::App& a, const std::vector<std::string>& args, const std::string& cwd) {
            std::string line = "second";
            for (const auto& s : args) line += "|" + s;
            note(line + "|cwd=" + cwd);
            for (const auto& s : args)
              if (s == "quit") a.exit();
          },
  });
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 3;
  }
  return app->run(argc, argv);
}
