// The Google and Apple sign-ins on one frame: open the listener, run the provider's steps up to
// the session to store, adopt it, and always close the listener and empty the remembered URL
// before answering.
#include <functional>

// g++ 12 warns that asio's coroutine frames are freed by a mismatched operator delete once it
// inlines a frame into a longer coroutine; asio pairs its own operator new and delete, so the
// warning is false here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "build_config.h"
#include "i18n.h"
#include "log.h"
#include "oauth.h"
#include "platform/runtime.h"

namespace vellamor::oauth {

std::optional<ApiError> check_google_redirect(const RedirectParams& p, std::string_view state) {
  // The state comes first: a redirect that is not ours says nothing about the user's choice.
  if (!p.state || *p.state != state) return flow_error("error.signin_rejected");
  if (p.error) return flow_error(*p.error == "access_denied" ? "error.signin_cancelled" : "error.signin_rejected");
  if (!p.code) return flow_error("error.signin_rejected");
  return std::nullopt;
}

std::optional<ApiError> check_apple_redirect(const RedirectParams& p) {
  if (p.error)
    return flow_error(*p.error == "user_cancelled_authorize" ? "error.signin_cancelled" : "error.signin_rejected");
  if (!p.ticket) return flow_error("error.signin_rejected");
  return std::nullopt;
}

ApiResult<auth::Session> browser_session(auth::LoginData login, std::string_view label) {
  auth::Session s = std::move(login.session);
  if (!auth::session_is_current(s.session_token, s.expires_at))
    return std::unexpected(api_error_with_key("error.signin_rejected", std::string(label) + " returned an expired session"));
  s.email = login.user && login.user->email ? *login.user->email : "";
  return s;
}

namespace {

// The provider's part of a sign-in: from the open listener to the session to store.
using Steps = std::function<asio::awaitable<ApiResult<auth::Session>>(LoopbackListener&, const std::string& locale)>;

// Empties the remembered URL however the attempt ends (a cancelled task included).
struct ClearPendingAtEnd {
  ~ClearPendingAtEnd() { clear_pending_signin(); }
};

// Runs a blocking service call on the blocking pool; a pool that lost the job counts as no answer.
template <class T>
asio::awaitable<ApiResult<T>> off_runtime(std::function<ApiResult<T>()> call) {
  auto task = rt::spawn_blocking(std::move(call));
  auto done = co_await task.join();
  if (!done) co_return std::unexpected(transport_error(done.error().text));
  co_return std::move(*done);
}

asio::awaitable<commands::Answer> run_browser_sign_in(shell::App app, std::string provider, Steps steps) {
  const std::string locale = ui_locale();
  ApiResult<void> outcome;
  {
    ClearPendingAtEnd clear;
    auto listener = open_loopback_listener();
    if (!listener) {
      outcome = std::unexpected(std::move(listener).error());
    } else {
      auto session = co_await steps(*listener, locale);
      if (session) {
        std::function<ApiResult<void>()> adopt = [s = std::move(*session)] { return auth::adopt_session(s); };
        outcome = co_await off_runtime(std::move(adopt));
      } else {
        outcome = std::unexpected(std::move(session).error());
      }
      listener->close();
    }
  }
  if (!outcome) {
    log_line(provider + " sign-in failed: " + outcome.error().message);
    co_return fail(t(error_key(outcome.error())));
  }
  // Closing the window and the tray rows wait on the main thread: not from a runtime thread.
  std::function<ApiResult<void>()> complete = [app]() mutable -> ApiResult<void> {
    auth::complete_sign_in(app);
    return {};
  };
  (void)co_await off_runtime(std::move(complete));
  co_return json::Ordered(nullptr);
}

}  // namespace

namespace {

asio::awaitable<ApiResult<auth::Session>> google_steps(shell::App app, SigninTiming timing,
                                                       LoopbackListener& listener, std::string locale) {
  const std::string redirect = listener.redirect_address();
  const std::string verifier = random_token();
  const std::string state = random_token();
  std::string url = google_authorization_url(build::GOOGLE_AUTH_ENDPOINT, build::GOOGLE_DESKTOP_CLIENT_ID, redirect, state,
                                             code_challenge(verifier));
  auto opened = co_await open_signin_url(app, std::move(url));
  if (!opened) co_return std::unexpected(std::move(opened).error());
  auto params = co_await with_signin_timeout(listener, locale, state, timing);
  if (!params) co_return std::unexpected(std::move(params).error());
  if (auto refused = check_google_redirect(*params, state)) co_return std::unexpected(std::move(*refused));
  std::function<ApiResult<auth::Session>()> exchange = [code = *params->code, verifier, redirect]() -> ApiResult<auth::Session> {
    return browser_session(TRY(auth::google_desktop_exchange(code, verifier, redirect)), "google desktop exchange");
  };
  co_return co_await off_runtime(std::move(exchange));
}

asio::awaitable<ApiResult<auth::Session>> apple_steps(shell::App app, SigninTiming timing,
                                                      LoopbackListener& listener, std::string locale) {
  const std::string redirect = listener.redirect_address();
  const std::string device_secret = random_token() + random_token();
  std::function<ApiResult<std::string>()> start = [redirect, device_secret]() -> ApiResult<std::string> {
    auto started = TRY(auth::apple_web_start(redirect, device_secret));
    // The desktop hands any scheme to some program; only a web page may come from the service.
    if (!is_https_url(started.authorization_url))
      return std::unexpected(
          api_error_with_key("error.signin_rejected", "apple web start returned a non-https authorization URL"));
    return std::move(started.authorization_url);
  };
  auto url = co_await off_runtime(std::move(start));
  if (!url) co_return std::unexpected(std::move(url).error());
  auto opened = co_await open_signin_url(app, std::move(*url));
  if (!opened) co_return std::unexpected(std::move(opened).error());
  // No state travels through the service's pages: any request with a ticket or an error is
  // taken as the answer.
  auto params = co_await with_signin_timeout(listener, locale, std::nullopt, timing);
  if (!params) co_return std::unexpected(std::move(params).error());
  if (auto refused = check_apple_redirect(*params)) co_return std::unexpected(std::move(*refused));
  std::function<ApiResult<auth::Session>()> redeem = [ticket = *params->ticket, device_secret]() -> ApiResult<auth::Session> {
    return browser_session(TRY(auth::apple_web_redeem(ticket, device_secret)), "apple web redeem");
  };
  co_return co_await off_runtime(std::move(redeem));
}

}  // namespace

asio::awaitable<commands::Answer> sign_in_with_google(shell::App app, SigninTiming timing) {
  Steps steps = [app, timing](LoopbackListener& listener, const std::string& locale) {
    return google_steps(app, timing, listener, locale);
  };
  co_return co_await run_browser_sign_in(app, "google", std::move(steps));
}

asio::awaitable<commands::Answer> sign_in_with_apple(shell::App app, SigninTiming timing) {
  Steps steps = [app, timing](LoopbackListener& listener, const std::string& locale) {
    return apple_steps(app, timing, listener, locale);
  };
  co_return co_await run_browser_sign_in(app, "apple", std::move(steps));
}

void register_commands() {
  commands::register_async("sign_in_with_google",
                           [](shell::App app, json::Sorted) { return sign_in_with_google(std::move(app)); });
  commands::register_async("sign_in_with_apple",
                           [](shell::App app, json::Sorted) { return sign_in_with_apple(std::move(app)); });
  commands::register_async("reopen_signin_browser",
                           [](shell::App app, json::Sorted) { return reopen_signin_browser(std::move(app)); });
}

}  // namespace vellamor::oauth
