#pragma once
// The two browser sign-ins (Google with PKCE, Apple through the service) and their pieces: the
// loopback listener that receives the browser's redirect, the parsing of that one request, the
// answer page, the remembered authorization URL with its launch on the main thread, and the
// small text helpers of the flows.
//
// The browser is outside input: whatever it (or any local program) sends to the listener is read
// once, parsed strictly, and only the four known parameters travel on.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth.h"
#include "commands.h"
#include "common.h"
#include "errcode.h"
#include "platform/shell.h"

namespace vellamor::oauth {

struct SigninTiming {
  std::chrono::steady_clock::duration wait = std::chrono::seconds(300);  // for the browser's redirect
  // For one connection's request: a peer that connects and stays silent holds nothing but its
  // own connection, and only this long.
  std::chrono::steady_clock::duration connection = std::chrono::seconds(5);
};
inline constexpr SigninTiming kSigninTiming{};

// ---- the redirect ----

// The parameters of the browser's redirect, percent-decoded; present-but-empty differs from absent.
struct RedirectParams {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> ticket;
  std::optional<std::string> error;
  bool operator==(const RedirectParams&) const = default;
};

// What the bytes of one read of a connection say: none when the request is refused (no request
// line, not a GET, no target, a path other than the redirect address's "/", such as the
// favicon), which the listener answers with the failure page before it waits for the next
// connection; otherwise the redirect's parameters (all absent for a target without a query).
std::optional<RedirectParams> parse_redirect_request(std::string_view bytes);

// Whether a redirect is this attempt's answer: it carries what the provider sends back (a code,
// a ticket or an error) and, when the flow made an anti-forgery `state`, exactly that state.
// Anything else came from some other page or local program: it gets the failure page and the
// wait goes on, so it can neither end the sign-in nor be told that it succeeded.
bool completes_attempt(const RedirectParams& p, const std::optional<std::string>& state);

// The hand-off page is shown when the redirect carries a code or a ticket and no error.
bool redirect_ok(const RedirectParams& p);

// The whole HTTP answer (head and one-line page) in the page locale; status 200 either way.
std::string redirect_response(std::string_view locale, bool ok);

// ---- the listener ----

// A TCP listener on 127.0.0.1 with a port the system chose. The flow owns it and closes it.
struct LoopbackListener {
  asio::ip::tcp::acceptor acceptor;
  std::uint16_t port = 0;
  // "http://127.0.0.1:<port>", no path, no trailing slash.
  std::string redirect_address() const;
  void close();
};

// The failure of a step raised by the flows themselves: its message is the key.
ApiError flow_error(std::string_view key);

// Binds the listener on the process runtime; failure: `error.signin_no_port`.
ApiResult<LoopbackListener> open_loopback_listener();

// Serves connections side by side (accept, read once within `timing.connection`, answer, close)
// until a request that `completes_attempt` with `state` arrives; gives its parameters. At most
// kRedirectConnections are served at once; more wait in the listener's queue, and while one
// waits with every slot taken, the connection silent longest is let go as at its deadline, so
// that a flood of silent peers cannot hold the browser's redirect back. A connection let go
// before its request arrived is closed without an answer (a browser sends the request again on
// a fresh one); a request that arrived and is not the answer gets the failure page. A failed
// accept: `error.signin_rejected`.
asio::awaitable<ApiResult<RedirectParams>> await_browser_redirect(LoopbackListener& listener, std::string locale,
                                                                  std::optional<std::string> state,
                                                                  SigninTiming timing = kSigninTiming);
inline constexpr std::size_t kRedirectConnections = 16;

// The wait above with the sign-in limit; past it, `error.signin_timeout` (connections accepted
// and not yet answered are closed unanswered; the listener stays open).
asio::awaitable<ApiResult<RedirectParams>> with_signin_timeout(LoopbackListener& listener, std::string locale,
                                                               std::optional<std::string> state,
                                                               SigninTiming timing = kSigninTiming);

// ---- the authorization URL in the browser ----

// Remembers the URL as the sign-in in progress (before anything can fail), then shows it in the
// browser with the sign-in window as parent. Failure: `error.no_browser`.
asio::awaitable<ApiResult<void>> open_signin_url(shell::App app, std::string url);

// Hands the launch to the main thread and waits for its one-shot answer without blocking a
// runtime thread. The desktop's default handler shows the URL, or else `xdg-open` from an
// absolute directory of PATH; the line "sign-in: browser opened by <which>" says which. No
// window "signin", or a job dropped unrun: `error.no_browser` without a log line; both ways
// failing: the line "sign-in: browser launch failed: <causes>", then `error.no_browser`.
asio::awaitable<ApiResult<void>> show_uri_on_main_thread(shell::App app, std::string url);

// Empties the remembered URL, whoever put it there.
void clear_pending_signin();
// The remembered URL (empty when none).
std::optional<std::string> pending_signin_url();

// The command `reopen_signin_browser`: null, or the translated failure text.
asio::awaitable<commands::Answer> reopen_signin_browser(shell::App app);

// ---- text helpers ----

// RFC 3986 unreserved bytes stay, every other byte becomes %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// Two version-4 UUIDs from the system's random source, 32 hex digits each, joined: 64 characters.
std::string random_token();

// The S256 code challenge of a verifier: base64url without padding of its SHA-256 digest.
std::string code_challenge(std::string_view verifier);

// Google's authorization URL with its parameters in their fixed order.
std::string google_authorization_url(std::string_view endpoint, std::string_view client_id,
                                     std::string_view redirect_address, std::string_view state,
                                     std::string_view challenge);

// True for an absolute https URL with a host: the only kind the service may send the user to.
bool is_https_url(std::string_view url);

// ---- the flows ----

// The judgement of a redirect: none when it may go on to the service, else the failure.
std::optional<ApiError> check_google_redirect(const RedirectParams& p, std::string_view state);
std::optional<ApiError> check_apple_redirect(const RedirectParams& p);

// The session of a browser sign-in's answer: the account's e-mail from `user` (else empty). An
// answer without a token or already expired is refused with `error.signin_rejected` and
// "<label> returned an expired session": storing it would sign the user out at once.
ApiResult<auth::Session> browser_session(auth::LoginData login, std::string_view label);

// The commands `sign_in_with_google` and `sign_in_with_apple`: null, or the translated failure.
asio::awaitable<commands::Answer> sign_in_with_google(shell::App app, SigninTiming timing = kSigninTiming);
asio::awaitable<commands::Answer> sign_in_with_apple(shell::App app, SigninTiming timing = kSigninTiming);

// Adds the three commands of the browser sign-ins to the command table (async).
void register_commands();

}  // namespace vellamor::oauth
