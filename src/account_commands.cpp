/*
 * Puts the account actions behind named page commands and holds the steps they share. The inline
 * handlers answer directly from the stored session or hand on to a window or sign-out function,
 * while the quota command is registered as blocking because it fetches from the service. A missing
 * session or a failed fetch reaches the page as translated text. Actions with nothing to report
 * answer JSON null.
 */
#include "account_commands.h"

#include <charconv>
#include <cmath>

#include "auth.h"
#include "errcode.h"
#include "history.h"
#include "i18n.h"
#include "log.h"
#include "phase.h"
#include "settings_window.h"
#include "windows.h"

namespace vellamor {

namespace {
using commands::Answer;

Answer null_answer() { return json::Ordered(nullptr); }
}  // namespace

void complete_sign_out(shell::App& app) {
  abort_round(app);
  auth::sign_out_session();
  auto cleared = clear_history_file();
  // The owner record goes only once the history file is gone, so a failed clear leaves the
  // remaining file with its owner still on record.
  if (cleared) cleared = forget_history_owner();
  if (!cleared) log_line("history not cleared on sign-out: " + cleared.error());
  eval_in_settings_window(app, "window.dispatchEvent(new Event('history-changed'))");
  set_phase(app, Phase::NotSignedIn, "");
}

std::string plain_number(double value) {
  // The largest double has 309 digits in fixed notation, so 400 bytes leave room for it and a
  // sign. The shortest form is written, so 640.0 comes out as "640".
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buf, end);
}

void fit_signin_window(shell::App& app, double height) {
  // Both bounds are accepted: 200 and 900 resize the window, while 199.9, NaN and infinity are
  // logged and leave it as it is.
  if (!(std::isfinite(height) && height >= 200 && height <= 900)) {
    log_line("sign-in window: ignoring implausible height " + plain_number(height));
    return;
  }
  // The window may be gone by the time its page's request is handled; then there is nothing to
  // size.
  auto window = app.window(kSigninLabel);
  if (!window) return;
  (void)window->set_size({400, height});
  (void)window->center();
}

json::Ordered quota_answer(const Quota& q) {
  // The page never learns the account's id.
  json::Ordered o = quota_to_json(q);
  o.erase("user_id");
  return o;
}

Answer quota_command() {
  auto session = auth::current_session();
  if (!session) return fail(t("error.not_signed_in"));
  auto q = fetch_quota(*session);
  if (!q) return fail(t(error_key(q.error())));
  // The same record as the background refresh: the page showing restored credits while the
  // credit state and the tray still held the old ones kept every press refused.
  apply_quota(*q);
  return quota_answer(*q);
}

void register_account_commands() {
  using J = json::Sorted;
  commands::register_inline("auth_status",
                            [](shell::App&, const J&) -> Answer { return json::Ordered(auth::current_session().has_value()); });
  commands::register_inline("account_email", [](shell::App&, const J&) -> Answer {
    auto session = auth::current_session();
    return session ? json::Ordered(session->email) : json::Ordered(nullptr);
  });
  commands::register_inline("show_signin", [](shell::App& app, const J&) -> Answer {
    open_signin_window(app);
    return null_answer();
  });
  commands::register_inline("open_settings", [](shell::App& app, const J&) -> Answer {
    open_settings_window(app);
    return null_answer();
  });
  commands::register_inline("sign_out", [](shell::App& app, const J&) -> Answer {
    complete_sign_out(app);
    return null_answer();
  });
  commands::register_inline("fit_signin_window", [](shell::App& app, const J& args) -> Answer {
    // TRY returns an argument error from the handler at once, so the window is resized only with a
    // height that was really read.
    double height = TRY(commands::arg_number(args, "fit_signin_window", "height"));
    fit_signin_window(app, height);
    return null_answer();
  });
  commands::register_blocking("quota", [](shell::App&, const J&) { return quota_command(); });
}

}  // namespace vellamor
