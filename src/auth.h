#pragma once
// The stored sign-in record (`auth::Session`) in the desktop's Secret Service, the e-mail code
// sign-in that writes it, and what the running program does when the sign-in changes (the
// tray's rows, the phase, the quota refresh).
//
// The record lives in one Secret Service item and nowhere else: every question "who is signed
// in?" reads the item anew through `current_session`. Writes and deletions are serialised by one
// process-wide lock so that a late renewal or refusal can never resurrect or delete the wrong
// account's record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common.h"
#include "errcode.h"
#include "platform/json.h"
#include "session_record.h"

namespace vellamor::shell {
class App;
}

namespace vellamor::auth {

// ---- the stored record ----

struct SessionEntry {
  std::string service;
  std::string account;
};
// The item of the record: service = the application identifier, account "session".
Result<SessionEntry> session_entry();

// The stored record; none when there is no item, the store cannot be reached or refuses access,
// or the secret is unreadable. Never fails, never logs.
std::optional<Session> load_session();

// True when the token is not empty and `now` (Unix seconds, 0 before 1970) is before expiry.
bool session_is_current(std::string_view token, std::int64_t expires_at, std::uint64_t now);
bool session_is_current(std::string_view token, std::int64_t expires_at);

// The stored record while it is current; the one way to ask whether somebody is signed in.
std::optional<Session> current_session();

// True when a stored record carries exactly this token.
bool is_stored_session(std::string_view token);

// Writes the record, replacing any previous one.
Result<void> save_session(const Session& s);

// Deletes the record; every failure, an absent item included, is ignored.
void delete_session();

// Under the store lock: writes `renewed` only while the stored record still holds `old_token`.
// True when it wrote; an error is the text of `save_session`.
Result<bool> replace_session_if_stored(std::string_view old_token, const Session& renewed);

// History-owner check, then `save_session` under the store lock. Errors carry the keys
// `error.local_storage` or `error.credential_store`.
ApiResult<void> adopt_session(const Session& s);

// ---- e-mail code sign-in ----

// The `user` of a sign-in answer.
struct AccountSummary {
  std::optional<std::string> email;
};

// The data of every sign-in answer.
struct LoginData {
  Session session;
  std::optional<AccountSummary> user;
};

Result<LoginData> login_data_from_json(const json::Sorted& data);

// POST /api/v1/auth/email/send-code with the device client id and the interface locale.
ApiResult<void> request_email_code(std::string_view email, std::string_view locale);

// POST /api/v1/auth/email/login; gives the session to store, its e-mail replaced by the typed
// address. A session that is already expired or has no token is refused with the key
// `error.signin_rejected`: storing it would sign the user out again at once.
ApiResult<Session> email_login(std::string_view email, std::string_view code);

// The log line of a failed e-mail sign-in.
std::string sign_in_failure_line(const ApiError& e);

// ---- the browser sign-ins' and the renewal's service calls ----

// POST /api/v1/auth/google/desktop/exchange: the code and its verifier, for the program's session.
ApiResult<LoginData> google_desktop_exchange(std::string_view code, std::string_view verifier,
                                             std::string_view redirect_address);

// The `data` of the Apple start answer.
struct StartData {
  std::string authorization_url;
};
Result<StartData> start_data_from_json(const json::Sorted& data);

// POST /api/v1/auth/apple/web/start: the service begins a web sign-in that comes back to
// `return_target` with a ticket.
ApiResult<StartData> apple_web_start(std::string_view return_target, std::string_view device_secret);
// POST /api/v1/auth/apple/web/redeem: the ticket, proven with the same device secret.
ApiResult<LoginData> apple_web_redeem(std::string_view ticket, std::string_view device_secret);

// POST /api/v1/auth/refresh for that record: the renewed session.
ApiResult<Session> refresh_session(const Session& old);

// ---- with the application ----

// Deletes the record under the store lock, then forgets the credit state and updates the tray's
// account rows. The phase and the windows are the caller's.
void sign_out_session();

// Deletes the record only while it still holds `token` (a refusal of an older token changes
// nothing); then resets the credit state, the tray rows and the phase (not-signed-in). True when
// it ended the session.
bool end_session_if_current(shell::App& app, std::string_view token);

// The closing step of every sign-in: close the sign-in window, phase idle, tray rows, quota.
void complete_sign_in(shell::App& app);

// The bodies of the commands `send_code` and `sign_in`: null, or the translated failure text.
Result<json::Ordered> send_code(std::string_view email);
Result<json::Ordered> sign_in(shell::App& app, std::string_view email, std::string_view code);

// Adds `send_code` and `sign_in` to the command table (async, on the blocking pool).
void register_commands();

}  // namespace vellamor::auth

namespace vellamor {

// Tells the settings page that the quota may have changed, then (when somebody is signed in)
// starts a refresh in the background and returns without waiting for it.
void notify_quota_changed(shell::App& app);

// One refresh for that sign-in record: fetch, then apply; a refused session ends it (when it is
// still the stored one) and opens the sign-in window; other failures show "unknown" in the tray.
void refresh_quota(shell::App app, auth::Session session);


}  // namespace vellamor
