#include "windows.h"

#include "i18n.h"
#include "log.h"

namespace vellamor {

void open_signin_window(shell::App& app) {
  if (auto w = app.window(kSigninLabel)) {
    (void)w->show();
    (void)w->set_focus();
    return;
  }
  shell::WindowOptions o;
  o.label = kSigninLabel;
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

}  // namespace vellamor
