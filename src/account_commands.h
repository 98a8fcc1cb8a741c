#pragma once
// The account and window commands of the settings and sign-in pages (auth_status, account_email,
// show_signin, sign_out, fit_signin_window, open_settings, quota) and the sign-out sequence that
// the settings page and the tray share.

#include <string>

#include "commands.h"
#include "platform/shell.h"
#include "quota.h"

namespace vellamor {

// Signs out as one sequence: the round in progress loses its recording, the stored sign-in is
// deleted, the history and its owner file go, the settings page is told ("history-changed") and
// the phase becomes not-signed-in. Never stops early: a history that cannot be removed is only
// logged. Main thread.
void complete_sign_out(shell::App& app);

// The inner size of the sign-in page when the page asks for a plausible height (200 to 900 CSS
// pixels); any other number is logged and ignored.
void fit_signin_window(shell::App& app, double height);

// A number as the log shows it: plain decimal, no exponent, no trailing ".0".
std::string plain_number(double value);

// The answer of the `quota` command for one reading of the account: the page's fields in their
// order, without the user id.
json::Ordered quota_answer(const Quota& q);

// Body of `quota`: fetches the account's numbers for the stored sign-in, applies what every fresh
// reading changes (history owner, recording limit, upload flags) and answers them. Neither the
// credit cache nor the tray changes. Blocking: runs on the blocking pool.
commands::Answer quota_command();

// Adds the commands of this file to the table.
void register_account_commands();

}  // namespace vellamor
