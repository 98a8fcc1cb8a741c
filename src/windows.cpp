#include "windows.h"

#include "i18n.h"
#include "log.h"
#include "platform/runtime.h"

namespace vellamor {

void open_signin_window(shell::App& app) {
  if (auto w = app.window(signin_label)) {
    (void)w->show();
    (void)w->set_focus();
    return;
  }
  shell::WindowOptions o;
  o.label = signin_label;
  o.url = shell::page_url("signin.html");
  o.title = t("window.signin");
  o.inner_size = {400, 476};
  o.resizable = false;
  o.center = true;
  o.visible = true;
  auto built = app.build_window(std::move(o));
  if (!built) {
    log_line("sign-in window: " + built.error());
    return;
  }
  (void)built->show();
}

asio::awaitable<void> reopen_signin_later(shell::App app) {
  co_await rt::sleep(std::chrono::seconds(1));
  open_signin_window(app);
}

}  // namespace vellamor
