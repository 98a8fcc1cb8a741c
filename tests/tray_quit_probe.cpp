// The program's tray in a process of its own, for the test of Quit: it builds the tray and opens
// a window that stays open, and ends only when the tray's Quit row is chosen.
#include <cstdio>

#include "platform/shell.h"
#include "tray.h"

using namespace vellamor;

int main(int, char** argv) {
  auto app = shell::App::create({
      .app_id = "app.vellamor.TrayQuitProbe",
      .setup = [](shell::App& a) -> Result<void> {
        TRY(build_tray(a));
        TRY(a.build_window({.label = "settings", .url = "about:blank", .title = "settings", .inner_size = {200, 100}}));
        return {};
      },
      .on_menu = on_tray_menu_event,
  });
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 3;
  }
  char* args[] = {argv[0], nullptr};
  return app->run(1, args);
}
