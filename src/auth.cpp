/*
 * Signs a user in over the service's HTTP API, keeps the resulting session in the secret store,
 * and brings the tray, phase and quota in line when that session starts or ends. An e-mail sign-in
 * runs from the command coroutine to a blocking job, where the login answer is parsed, checked for
 * expiry, adopted into the store and then announced to the application. Code that needs the
 * session reads the stored record again instead of a cached copy. Changes to the record are made
 * by callers that hold the store lock, and user interface updates follow after its release.
 */
#include "auth.h"

#include <string.h>

#include <mutex>

#include "api.h"
#include "build_config.h"
#include "commands.h"
#include "history.h"
#include "i18n.h"
#include "input_session_injector.h"
#include "log.h"
#include "phase.h"
#include "platform/runtime.h"
#include "platform/secret_store.h"
#include "platform/shell.h"
#include "quota.h"
#include "settings.h"
#include "settings_window.h"
#include "tray.h"
#include "windows.h"

namespace vellamor::auth {
namespace {

// Serialises every write and deletion of the stored record.
std::mutex SESSION_STORE_LOCK;

// Passed along on writes only; reads and deletions find the item by service and account, so this
// text plays no part in the lookup.
constexpr std::string_view kItemLabel = "Vellamor sign-in";

}  // namespace

// Loading, saving and deleting all take their service and account from here, so they address the
// same item.
Result<SessionEntry> session_entry() {
  auto e = TRY(secret_store::entry(build::kAppId, "session"));
  return SessionEntry{e.service, e.account};
}

std::optional<Session> load_session() {
  auto entry = session_entry();
  if (!entry) return std::nullopt;
  auto secret = secret_store::get_password({entry->service, entry->account});
  // The outer result is a store failure and the inner optional an absent item; both read as nobody
  // signed in.
  if (!secret || !*secret) return std::nullopt;
  auto doc = json::parse(**secret);
  if (!doc) return std::nullopt;
  auto s = session_from_json(*doc);
  if (!s) return std::nullopt;
  return *s;
}

bool session_is_current(std::string_view token, std::int64_t expires_at, std::uint64_t now) {
  if (token.empty()) return false;
  // This must come before the cast below: an expires_at of -1 would turn into 18446744073709551615
  // and pass as far in the future.
  if (expires_at <= 0) return false;  // now is never negative
  // Strictly later: with expires_at 1000 the session is current at 999 and no longer at 1000.
  return static_cast<std::uint64_t>(expires_at) > now;
}

bool session_is_current(std::string_view token, std::int64_t expires_at) {
  return session_is_current(token, expires_at, unix_now());
}

std::optional<Session> current_session() {
  auto s = load_session();
  if (s && session_is_current(s->session_token, s->expires_at)) return s;
  return std::nullopt;
}

// Compares against load_session rather than current_session, so an expired record still matches.
// That lets a renewal replace it and a refusal delete it. With no record nothing matches, not even
// an empty token.
bool is_stored_session(std::string_view token) {
  auto s = load_session();
  return s && s->session_token == token;
}

// Takes no lock itself: both callers here already hold SESSION_STORE_LOCK, and locking a
// std::mutex again on the same thread is undefined behaviour. A new caller must take the lock
// first.
Result<void> save_session(const Session& s) {
  auto entry = TRY(session_entry());
  std::string secret = session_to_json_text(s);
  auto r = secret_store::set_password({entry.service, entry.account}, secret, kItemLabel);
  ::explicit_bzero(secret.data(), secret.size());
  if (!r) return fail("store session: " + r.error());
  return {};
}

// Like save_session, relies on the caller to hold SESSION_STORE_LOCK.
void delete_session() {
  auto entry = session_entry();
  if (!entry) return;
  (void)secret_store::delete_password({entry->service, entry->account});
}

Result<bool> replace_session_if_stored(std::string_view old_token, const Session& renewed) {
  std::lock_guard g(SESSION_STORE_LOCK);
  // The comparison and the write share one hold of the lock, so no sign-in or sign-out can land
  // between them. If the user signed out while a renewal was under way, nothing matches, the
  // result is false and the renewed session is not stored.
  if (!is_stored_session(old_token)) return false;
  TRY(save_session(renewed));
  return true;
}

ApiResult<void> adopt_session(const Session& s) {
  // Claiming the history comes before the write, so when it fails the previously stored record is
  // left as it was.
  if (auto h = claim_history(s.user_id); !h) return std::unexpected(api_error_with_key("error.local_storage", h.error()));
  Result<void> saved;
  {
    std::lock_guard g(SESSION_STORE_LOCK);
    saved = save_session(s);
  }
  if (!saved) return std::unexpected(api_error_with_key("error.credential_store", saved.error()));
  return {};
}

namespace {

// The required `session` member of a sign-in or renewal answer.
Result<Session> session_member(const json::Sorted& data) {
  const auto* session = json::member(data, "session");
  if (!session) return fail("session: missing");
  auto s = session_from_json(*session);
  if (!s) return fail("session: " + s.error());
  return s;
}

}  // namespace

// A missing or broken session fails the whole answer, while a missing or null user merely leaves
// out.user empty. A user of any other type than object is an error, not treated as absent.
Result<LoginData> login_data_from_json(const json::Sorted& data) {
  if (!data.is_object()) return fail("not an object");
  LoginData out;
  out.session = TRY(session_member(data));
  if (const auto* user = json::member(data, "user"); user && !user->is_null()) {
    if (!user->is_object()) return fail("user: not an object");
    auto email = json::optional_member<std::string>(*user, "email", json::as_string<json::Sorted>, true);
    if (!email) return fail("user: " + email.error());
    out.user = AccountSummary{std::move(*email)};
  }
  return out;
}

namespace {

// The device client id for a sign-in body; its failure is a failure without an answer.
ApiResult<std::string> device_client_id() {
  auto id = load_client_id();
  if (!id) return std::unexpected(transport_error(id.error()));
  return *id;
}

// Shared by the sign-in calls; a client that cannot be created is reported as a transport error,
// the same kind device_client_id gives, so callers handle both alike.
ApiResult<HttpAnswer> post_sign_in(std::string_view path, const json::Sorted& body, std::string_view transport_text) {
  auto client = api_client();
  if (!client) return std::unexpected(transport_error(client.error()));
  return send_request(std::move(*client), http::json_post(api_url(path), json::dump(body)), transport_text);
}

}  // namespace

ApiResult<void> request_email_code(std::string_view email, std::string_view locale) {
  json::Sorted body = json::Sorted::object();
  body["email"] = std::string(email);
  // A client id that cannot be loaded returns from here, before any request is sent.
  body["client_id"] = TRY(device_client_id());
  body["platform"] = "linux";
  body["locale"] = std::string(locale);
  auto answer = TRY(post_sign_in("/api/v1/auth/email/send-code", body, "send code: "));
  // Any data (an empty object included) means the code went out; its content is not used.
  return read_envelope("send code", std::move(answer), [](const json::Sorted&) -> Result<void> { return {}; });
}

ApiResult<Session> email_login(std::string_view email, std::string_view code) {
  json::Sorted body = json::Sorted::object();
  body["email"] = std::string(email);
  body["verification_code"] = std::string(code);
  body["client_id"] = TRY(device_client_id());
  body["platform"] = "linux";
  auto answer = TRY(post_sign_in("/api/v1/auth/email/login", body, "login: "));
  // Read now because the answer is moved into the envelope reader on the next line, and the
  // rejection below still needs the status.
  const auto status = static_cast<std::uint16_t>(answer.head.status);
  auto login = TRY(read_envelope_as<LoginData>("login", std::move(answer), login_data_from_json));
  Session s = std::move(login.session);
  // A well-formed answer can still carry an unusable session, so this is checked after parsing and
  // before anything is stored; this function itself stores nothing.
  if (!session_is_current(s.session_token, s.expires_at))
    return std::unexpected(ApiError{s.session_token.empty() ? "login returned an empty session token"
                                                            : "login returned an expired session",
                                    "error.signin_rejected", 0, status, ErrorKind::Http});
  s.email = std::string(email);
  return s;
}

// Gives back the parsed answer without touching the store; adopting the session is a separate
// step.
ApiResult<LoginData> google_desktop_exchange(std::string_view code, std::string_view verifier,
                                             std::string_view redirect_address) {
  json::Sorted body = json::Sorted::object();
  body["code"] = std::string(code);
  body["code_verifier"] = std::string(verifier);
  body["redirect_uri"] = std::string(redirect_address);
  body["client_id"] = TRY(device_client_id());
  body["platform"] = "linux";
  auto answer = TRY(post_sign_in("/api/v1/auth/google/desktop/exchange", body, "google desktop exchange: "));
  return read_envelope_as<LoginData>("google desktop exchange", std::move(answer), login_data_from_json);
}

Result<StartData> start_data_from_json(const json::Sorted& data) {
  if (!data.is_object()) return fail("not an object");
  return StartData{TRY(json::required_member<std::string>(data, "authorization_url", json::as_string<json::Sorted>))};
}

ApiResult<StartData> apple_web_start(std::string_view return_target, std::string_view device_secret) {
  json::Sorted body = json::Sorted::object();
  body["client_id"] = TRY(device_client_id());
  body["platform"] = "linux";
  body["device_secret"] = std::string(device_secret);
  body["return_target"] = std::string(return_target);
  auto answer = TRY(post_sign_in("/api/v1/auth/apple/web/start", body, "apple web start: "));
  return read_envelope_as<StartData>("apple web start", std::move(answer), start_data_from_json);
}

// The body holds just the ticket and the secret, unlike the start call, which also sends the
// client id and platform.
ApiResult<LoginData> apple_web_redeem(std::string_view ticket, std::string_view device_secret) {
  json::Sorted body = json::Sorted::object();
  body["ticket"] = std::string(ticket);
  body["device_secret"] = std::string(device_secret);
  auto answer = TRY(post_sign_in("/api/v1/auth/apple/web/redeem", body, "apple web redeem: "));
  return read_envelope_as<LoginData>("apple web redeem", std::move(answer), login_data_from_json);
}

ApiResult<Session> refresh_session(const Session& old) {
  auto client = api_client();
  if (!client) return std::unexpected(transport_error(client.error()));
  // The body is an empty object; what identifies the session being renewed travels in the headers
  // built from the old record.
  auto request = http::json_post(api_url("/api/v1/auth/refresh"), "{}");
  request.headers = session_headers(old);
  auto answer = TRY(send_request(std::move(*client), std::move(request), "refresh: "));
  // The answer's data is a `RefreshData`: the session alone.
  return read_envelope_as<Session>("refresh", std::move(answer), [](const json::Sorted& data) -> Result<Session> {
    if (!data.is_object()) return fail("not an object");
    return session_member(data);
  });
}

// For an expired login answer with status 200 the line reads "email sign-in failed: code 0 http
// 200 login returned an expired session".
std::string sign_in_failure_line(const ApiError& e) {
  return "email sign-in failed: code " + std::to_string(e.code) + " http " + std::to_string(e.status) + " " +
         e.message;
}

// ---------------------------------------------------------------- with the application

void sign_out_session() {
  {
    std::lock_guard g(SESSION_STORE_LOCK);
    delete_session();
  }
  mark_quota_unknown();
  update_tray_account_rows();
}

bool end_session_if_current(shell::App& app, std::string_view token) {
  {
    std::lock_guard g(SESSION_STORE_LOCK);
    // Check and deletion share one hold of the lock. If token A is refused after B was stored,
    // this returns false with B, the phase and the tray untouched.
    if (!is_stored_session(token)) return false;
    delete_session();
  }
  mark_quota_unknown();
  update_tray_account_rows();
  set_phase(app, Phase::NotSignedIn, "");
  return true;
}

// The new session must already be stored when this runs, because notify_quota_changed reads it
// back from the store to start the refresh.
void complete_sign_in(shell::App& app) {
  if (auto w = app.window(kSigninLabel)) (void)w->close();
  set_phase(app, Phase::Idle, "");
  update_tray_account_rows();
  notify_quota_changed(app);
  // The desktop may ask the user to allow typing: better now than at the first paste.
  if (auto started = spawn_input_config(); !started) log_line("input configuration not started: " + started.error());
}

Result<json::Ordered> send_code(std::string_view email) {
  auto sent = request_email_code(email, ui_locale());
  if (!sent) return fail(t(error_key(sent.error())));
  return json::Ordered(nullptr);
}

Result<json::Ordered> sign_in(shell::App& app, std::string_view email, std::string_view code) {
  // The lambda gives TRY something to return from: a failed login and a failed adoption both end
  // up in adopted, so one branch logs and translates either. Without it, TRY would leave sign_in
  // before the logging.
  auto adopted = [&]() -> ApiResult<void> {
    Session s = TRY(email_login(email, code));
    return adopt_session(s);
  }();
  if (!adopted) {
    log_line(sign_in_failure_line(adopted.error()));
    return fail(t(error_key(adopted.error())));
  }
  complete_sign_in(app);
  return json::Ordered(nullptr);
}

namespace {

// The command bodies wait on the network and the Secret Service: they run on the blocking pool.
// (The job is a named local: g++ 12 mishandles capturing temporaries inside co_await.)
asio::awaitable<commands::Answer> send_code_command(shell::App, json::Sorted args) {
  auto email = commands::arg_string(args, "send_code", "email");
  if (!email) co_return commands::Answer(fail(email.error()));
  // The job owns its copy of the address, since it runs on another thread and send_code takes just
  // a view.
  std::function<Result<json::Ordered>()> job = [email = std::move(*email)] { return send_code(email); };
  auto task = rt::spawn_blocking(std::move(job));
  auto done = co_await task.join();
  // An error here means the task itself did not finish properly; a failure reported by send_code
  // arrives inside *done and is passed on unchanged.
  if (!done) co_return commands::Answer(fail("command send_code failed: " + done.error().text));
  co_return std::move(*done);
}

asio::awaitable<commands::Answer> sign_in_command(shell::App app, json::Sorted args) {
  auto email = commands::arg_string(args, "sign_in", "email");
  if (!email) co_return commands::Answer(fail(email.error()));
  auto code = commands::arg_string(args, "sign_in", "code");
  if (!code) co_return commands::Answer(fail(code.error()));
  // App is captured by value to outlive the hop to the pool, and the lambda is mutable because
  // sign_in takes it by non-const reference.
  std::function<Result<json::Ordered>()> job = [app, email = std::move(*email), code = std::move(*code)]() mutable {
    return sign_in(app, email, code);
  };
  auto task = rt::spawn_blocking(std::move(job));
  auto done = co_await task.join();
  if (!done) co_return commands::Answer(fail("command sign_in failed: " + done.error().text));
  co_return std::move(*done);
}

}  // namespace

void register_commands() {
  commands::register_async("send_code", send_code_command);
  commands::register_async("sign_in", sign_in_command);
}

}  // namespace vellamor::auth

namespace vellamor {

void refresh_quota(shell::App app, auth::Session session) {
  auto q = fetch_quota(session);
  if (q) {
    apply_quota(*q);
    return;
  }
  if (q.error().kind == ErrorKind::Reauthenticate) {
    // Of two refreshes refused for the same token, the first deletes the record and opens the
    // window; the second finds no match and does nothing. A refusal of a replaced session is
    // dropped the same way, leaving the tray's quota text alone.
    if (auth::end_session_if_current(app, session.session_token)) {
      log_line("stats: session ended (code " + std::to_string(q.error().code) + ")");
      open_signin_window(app);
    }
    return;
  }
  set_tray_quota_text(t("tray.quota_unknown"));
}

void notify_quota_changed(shell::App& app) {
  eval_in_settings_window(app, "window.dispatchEvent(new Event('quota-changed'))");
  // An expired record counts as none here, so no request is made for it and just the account rows
  // are redrawn.
  auto session = auth::current_session();
  if (!session) {
    update_tray_account_rows();
    return;
  }
  // The refresh waits on the network: it runs on the blocking pool, and nobody waits for it.
  rt::spawn_blocking([app, s = *session]() mutable { refresh_quota(app, std::move(s)); });
}

}  // namespace vellamor
