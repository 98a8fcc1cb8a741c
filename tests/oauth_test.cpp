// The pieces of the browser sign-ins without a desktop: the redirect parser and the answer page,
// the loopback listener on real sockets, the URL and token helpers, and the judgement of the
// redirects and of the service's answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <regex>
#include <vector>

#include "i18n.h"
#include "oauth.h"
#include "platform/runtime.h"

using namespace vellamor;
using namespace vellamor::oauth;
using namespace std::chrono_literals;

namespace {

RedirectParams params(std::optional<std::string> code, std::optional<std::string> state,
                      std::optional<std::string> ticket, std::optional<std::string> error) {
  return RedirectParams{std::move(code), std::move(state), std::move(ticket), std::move(error)};
}
constexpr auto none = std::nullopt;

// A plain client of the listener: connects, sends, and reads until the listener closes.
struct Client {
  int fd = -1;
  explicit Client(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    error = connected ? 0 : errno;
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { ::close(fd); }
  void send(std::string_view bytes) { ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  std::string read_all() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  bool connected = false;
  int error = 0;
};

// The redirect that ends a sign-in wait. A wait that does not end is ended here, before the
// listener it uses goes away.
template <class Wait>
void expect_redirect(Wait& wait, std::chrono::seconds within, const RedirectParams& want) {
  auto got = wait.wait_for(within);
  if (!got) {
    wait.cancel();
    (void)wait.wait();
  }
  ASSERT_TRUE(got) << got.error().text;
  ASSERT_TRUE(*got) << got->error().message;
  EXPECT_EQ(**got, want);
}

std::string page_body(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

}  // namespace

TEST(RedirectParser, RequestsAndTheirParameters) {
  struct Case {
    std::string request;
    std::optional<RedirectParams> expected;  // none: refused, the wait goes on
  };
  const Case cases[] = {
      {"GET /?code=4%2F0Ab&state=xyz HTTP/1.1\r\nHost: x\r\n\r\n", params("4/0Ab", "xyz", none, none)},
      {"GET /?error=access_denied&state=xyz HTTP/1.1\r\n\r\n", params(none, "xyz", none, "access_denied")},
      {"GET /?code=1&error=x HTTP/1.1\r\n", params("1", none, none, "x")},
      {"GET /?ticket=t-1&state=s&code=c HTTP/1.1\r\n", params("c", "s", "t-1", none)},
      // Refused: the favicon (also with a query), another method, a lower-case method, nothing.
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", none},
      {"GET /favicon.ico?code=1 HTTP/1.1\r\n", none},
      {"GET /favicon.icon HTTP/1.1\r\n", none},
      {"POST /?code=1 HTTP/1.1\r\n\r\n", none},
      {"get /?code=1 HTTP/1.1\r\n", none},
      {"", none},
      {"GET", none},
      {"\nGET /?code=1 HTTP/1.1\r\n", none},
      // Any path but the redirect address's own "/" is some other page's request.
      {"GET /callback?code=1 HTTP/1.1\r\n", none},
      {"GET /favicon.ic HTTP/1.1\r\n", none},
      {"GET //?code=1 HTTP/1.1\r\n", none},
      {"GET /./?code=1 HTTP/1.1\r\n", none},
      {"GET http://127.0.0.1:1/?code=1 HTTP/1.1\r\n", none},
      {"GET ?code=1 HTTP/1.1\r\n", none},
      // No query, or no known key: parsed, all absent (whether that answers the attempt is
      // `completes_attempt`'s call).
      {"GET / HTTP/1.1\r\n", params(none, none, none, none)},
      {"GET /? HTTP/1.1\r\n", params(none, none, none, none)},
      {"GET /?other=1 HTTP/1.1\r\n", params(none, none, none, none)},
      // Repeats, missing "=", empty values and pieces, "=" inside a value, undecoded keys.
      {"GET /?code=1&code=2 HTTP/1.1\r\n", params("2", none, none, none)},
      {"GET /?code HTTP/1.1\r\n", params(none, none, none, none)},
      {"GET /?code= HTTP/1.1\r\n", params("", none, none, none)},
      {"GET /?&&state=a=b&& HTTP/1.1\r\n", params(none, "a=b", none, none)},
      {"GET /?%63ode=1 HTTP/1.1\r\n", params(none, none, none, none)},
      {"GET /?Code=1 HTTP/1.1\r\n", params(none, none, none, none)},
      // Value decoding.
      {"GET /?code=a+b HTTP/1.1\r\n", params("a b", none, none, none)},
      {"GET /?code=%2B HTTP/1.1\r\n", params("+", none, none, none)},
      {"GET /?code=%41%62 HTTP/1.1\r\n", params("Ab", none, none, none)},
      {"GET /?code=%zz HTTP/1.1\r\n", params("%zz", none, none, none)},
      {"GET /?code=x%4 HTTP/1.1\r\n", params("x%4", none, none, none)},
      {"GET /?code=%C3 HTTP/1.1\r\n", params("\xEF\xBF\xBD", none, none, none)},
      {"GET /?code=%C3%A9%E2%82 HTTP/1.1\r\n", params("\xC3\xA9\xEF\xBF\xBD", none, none, none)},
      {"GET /?code=%F0%9F%98%80 HTTP/1.1\r\n", params("\xF0\x9F\x98\x80", none, none, none)},
      // Invalid bytes in the request itself become U+FFFD before anything is split.
      {"GET /?state=\xFF\xFE HTTP/1.1\r\n", params(none, "\xEF\xBF\xBD\xEF\xBF\xBD", none, none)},
      // Line ends and white space: "\r\n" and "\n" alike, leading blanks, Unicode white space.
      {"GET /?code=1 HTTP/1.1\n", params("1", none, none, none)},
      {"GET /?code=1\r\n", params("1", none, none, none)},
      {"GET /?code=1", params("1", none, none, none)},
      {" \t GET\t/?code=1  HTTP/1.1\r\n", params("1", none, none, none)},
      {"GET\xE3\x80\x80/?code=1\xC2\xA0HTTP/1.1\r\n", params("1", none, none, none)},
      {"GET\r/?code=1\r\n", params("1", none, none, none)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_redirect_request(c.request), c.expected) << c.request;
  }
}

TEST(RedirectParser, OkNeedsACodeOrTicketAndNoError) {
  EXPECT_TRUE(redirect_ok(params("", none, none, none)));
  EXPECT_TRUE(redirect_ok(params(none, none, "t", none)));
  EXPECT_FALSE(redirect_ok(params(none, "s", none, none)));
  EXPECT_FALSE(redirect_ok(params("c", none, none, "")));
}

TEST(RedirectParser, OnlyTheProvidersAnswerWithThisAttemptsStateCompletesIt) {
  struct Case {
    RedirectParams p;
    std::optional<std::string> state;  // the flow's own; none for a flow that makes none
    bool completes;
  };
  const Case cases[] = {
      {params("c", "S", none, none), "S", true},
      {params(none, "S", none, "access_denied"), "S", true},
      {params("", "S", none, none), "S", true},
      {params(none, "S", "t", none), "S", true},
      // Another attempt's state, a state differing only in case or by a prefix, none at all.
      {params("c", "T", none, none), "S", false},
      {params("c", "s", none, none), "S", false},
      {params("c", "SS", none, none), "S", false},
      {params("c", "", none, none), "S", false},
      {params("c", none, none, "access_denied"), "S", false},
      // The right state alone is no answer: neither code, ticket nor error.
      {params(none, "S", none, none), "S", false},
      {params(none, none, none, none), "S", false},
      // Without a state of the flow's own: any code, ticket or error.
      {params(none, none, "t", none), none, true},
      {params(none, "x", none, "user_cancelled_authorize"), none, true},
      {params("c", none, none, none), none, true},
      {params(none, "x", none, none), none, false},
      {params(none, none, none, none), none, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(completes_attempt(c.p, c.state), c.completes)
        << c.p.code.value_or("-") << " " << c.p.state.value_or("-") << " " << c.p.ticket.value_or("-") << " "
        << c.p.error.value_or("-") << " / " << c.state.value_or("-");
}

TEST(RedirectPage, OneLineInThePageLocaleWithItsLengthInBytes) {
  for (bool ok : {true, false}) {
    std::string r = redirect_response("zh-CN", ok);
    std::string text = lookup_string("zh-CN", ok ? "signin.browser_handoff" : "signin.browser_failed");
    std::string body = page_body(r);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n"))
        << r;
    // The Chinese text has fewer characters than bytes: the length counts bytes.
    EXPECT_LT(std::count_if(body.begin(), body.end(), [](char c) { return (c & 0xC0) != 0x80; }),
              static_cast<std::ptrdiff_t>(body.size()));
    EXPECT_EQ(body.find('\n'), std::string::npos);
    EXPECT_TRUE(body.starts_with("<!doctype html><html><head><meta charset=\"utf-8\">")) << body;
    EXPECT_TRUE(body.ends_with("<p style=\"font-size:1rem\">" + text + "</p></body></html>")) << body;
  }
  EXPECT_NE(redirect_response("en", true).find("Authorization received. Return to Vellamor to finish signing in."),
            std::string::npos);
}

TEST(Listener, ServesRefusedRequestsUntilARedirectArrives) {
  auto listener = open_loopback_listener();
  ASSERT_TRUE(listener);
  EXPECT_GT(listener->port, 0);
  EXPECT_EQ(listener->redirect_address(), "http://127.0.0.1:" + std::to_string(listener->port));
  auto wait = rt::spawn(with_signin_timeout(*listener, "zh-CN", "xyz", {60s}));

  {
    Client favicon(listener->port);
    ASSERT_TRUE(favicon.connected);
    favicon.send("GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(page_body(favicon.read_all()), page_body(redirect_response("zh-CN", false)));
  }
  {
    Client empty(listener->port);  // connects and closes without a word: the failure page
    ::shutdown(empty.fd, SHUT_WR);
    EXPECT_EQ(empty.read_all(), redirect_response("zh-CN", false));
  }
  // Requests that are not this attempt's answer: a bare slash, a code with another state, this
  // state without a code, a code with this state on another path. Each is told that the
  // sign-in did not complete, and none ends the wait.
  for (const char* target : {"/", "/?code=4%2F0Ab&state=abc", "/?state=xyz", "/cb?code=1&state=xyz"}) {
    Client stranger(listener->port);
    stranger.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(stranger.read_all(), redirect_response("zh-CN", false)) << target;
  }
  EXPECT_FALSE(wait.finished());
  Client browser(listener->port);
  browser.send("GET /?code=4%2F0Ab&state=xyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(browser.read_all(), redirect_response("zh-CN", true));
  auto got = wait.wait();
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().message;
  EXPECT_EQ(**got, params("4/0Ab", "xyz", none, none));

  // Closed by the flow: nothing listens on the port any more.
  listener->close();
  Client late(listener->port);
  EXPECT_FALSE(late.connected);
  EXPECT_EQ(late.error, ECONNREFUSED);
}

TEST(Listener, SilentConnectionsDelayNoOtherAndAreClosedUnansweredAtTheirDeadline) {
  {
    // However long a silent peer may stay, the browser's redirect behind it is served at once;
    // the silent one is closed unanswered when the wait ends.
    auto listener = open_loopback_listener();
    ASSERT_TRUE(listener);
    auto wait = rt::spawn(with_signin_timeout(*listener, "en", std::nullopt, {.wait = 1h, .connection = 1h}));
    Client idle(listener->port);
    ASSERT_TRUE(idle.connected);
    Client browser(listener->port);
    browser.send("GET /?ticket=t-1 HTTP/1.1\r\n\r\n");
    ASSERT_NO_FATAL_FAILURE(expect_redirect(wait, 60s, params(none, none, "t-1", none)));
    EXPECT_EQ(browser.read_all(), redirect_response("en", true));
    EXPECT_EQ(idle.read_all(), "");
    listener->close();
  }
  {
    // A peer silent past its deadline is closed without an answer, and the wait goes on. More of
    // them than are served at once only queue up: the first ones are let go, which makes room for
    // the rest, and the redirect after them still ends the wait.
    auto listener = open_loopback_listener();
    ASSERT_TRUE(listener);
    auto wait = rt::spawn(with_signin_timeout(*listener, "en", std::nullopt, {.wait = 1h, .connection = 200ms}));
    std::vector<std::unique_ptr<Client>> silent;
    for (std::size_t i = 0; i < kRedirectConnections + 4; ++i) {
      silent.push_back(std::make_unique<Client>(listener->port));
      ASSERT_TRUE(silent.back()->connected);
    }
    for (std::size_t i = 0; i < silent.size(); ++i) EXPECT_EQ(silent[i]->read_all(), "") << i;
    EXPECT_FALSE(wait.finished());
    Client browser(listener->port);
    browser.send("GET /?error=user_cancelled_authorize HTTP/1.1\r\n\r\n");
    ASSERT_NO_FATAL_FAILURE(expect_redirect(wait, 60s, params(none, none, none, "user_cancelled_authorize")));
    EXPECT_EQ(browser.read_all(), redirect_response("en", false));
    listener->close();
  }
}

TEST(Listener, AFloodOfSilentConnectionsDoesNotHoldTheRedirectBack) {
  // Every slot held by a silent peer and hundreds more queued behind them, each of which would
  // stay silent until its deadline: the browser's redirect at the end of the queue is still
  // served within seconds, not after deadline upon deadline.
  constexpr std::size_t kQueued = 300;
  auto listener = open_loopback_listener();
  ASSERT_TRUE(listener);
  auto wait = rt::spawn(with_signin_timeout(*listener, "en", "xyz", {.wait = 1h}));
  std::vector<std::unique_ptr<Client>> silent;
  for (std::size_t i = 0; i < kRedirectConnections + kQueued; ++i) {
    silent.push_back(std::make_unique<Client>(listener->port));
    ASSERT_TRUE(silent.back()->connected) << i << ": " << std::strerror(silent.back()->error);
  }
  Client browser(listener->port);
  ASSERT_TRUE(browser.connected);
  browser.send("GET /?code=4%2F0Ab&state=xyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_NO_FATAL_FAILURE(expect_redirect(wait, 10s, params("4/0Ab", "xyz", none, none)));
  EXPECT_EQ(browser.read_all(), redirect_response("en", true));
  listener->close();
  // The silent peers that made room, and those still open when the wait ended, were all closed
  // without an answer.
  for (std::size_t i = 0; i < silent.size(); ++i) EXPECT_EQ(silent[i]->read_all(), "") << i;
}

// A browser may open its connection ahead of the request (a preconnected socket). When a flood
// takes that connection's slot back before the request comes, the connection is closed without a
// word: a page would be read as the answer to the request sent on it, and the sign-in would fail.
// The browser then sends the request on a fresh connection, which signs in. A request that did
// arrive and is not the answer still gets the failure page, flood or not.
TEST(Listener, AConnectionLetGoBeforeItsRequestIsClosedUnansweredAndItsRetrySignsIn) {
  constexpr std::size_t kFlood = 240;
  auto listener = open_loopback_listener();
  ASSERT_TRUE(listener);
  auto wait = rt::spawn(with_signin_timeout(*listener, "en", "xyz", {.wait = 1h}));
  Client early(listener->port);
  ASSERT_TRUE(early.connected);
  std::vector<std::unique_ptr<Client>> flood;
  for (std::size_t i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<Client>(listener->port));
    ASSERT_TRUE(flood.back()->connected) << i << ": " << std::strerror(flood.back()->error);
  }
  Client stranger(listener->port);
  stranger.send("GET /?code=1&state=not-ours HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(stranger.read_all(), redirect_response("en", false));

  // The early connection is let go (closed by the listener) while it is still silent.
  pollfd closed{early.fd, POLLRDHUP, 0};
  ASSERT_EQ(::poll(&closed, 1, 60'000), 1) << "the early connection was never let go";
  EXPECT_EQ(early.read_all(), "") << "a connection let go before its request was answered";
  // The browser's request on it goes nowhere and ends nothing.
  const std::string request = "GET /?code=4%2F0Ab&state=xyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)::send(early.fd, request.data(), request.size(), MSG_NOSIGNAL);
  EXPECT_EQ(early.read_all(), "");
  EXPECT_FALSE(wait.finished());

  Client retry(listener->port);
  ASSERT_TRUE(retry.connected);
  retry.send(request);
  ASSERT_NO_FATAL_FAILURE(expect_redirect(wait, 60s, params("4/0Ab", "xyz", none, none)));
  EXPECT_EQ(retry.read_all(), redirect_response("en", true));
  listener->close();
}

TEST(Listener, TheLimitEndsTheWaitAndClosesWhatIsStillOpen) {
  auto listener = open_loopback_listener();
  ASSERT_TRUE(listener);
  auto wait = rt::spawn(with_signin_timeout(*listener, "en", "xyz", {.wait = 1500ms, .connection = 1h}));
  Client idle(listener->port);
  ASSERT_TRUE(idle.connected);
  Client stranger(listener->port);
  stranger.send("GET /?code=1&state=not-ours HTTP/1.1\r\n\r\n");
  EXPECT_EQ(stranger.read_all(), redirect_response("en", false));
  auto got = wait.wait();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().key, "error.signin_timeout");
  EXPECT_EQ(got->error().message, "error.signin_timeout");
  // The idle connection is closed without an answer.
  EXPECT_EQ(idle.read_all(), "");
  listener->close();
}

TEST(Text, PercentEncodeKeepsOnlyUnreservedBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"openid email profile", "openid%20email%20profile"},
      {"a b/c:d", "a%20b%2Fc%3Ad"},
      {"a-b.c_d~e", "a-b.c_d~e"},
      {"\xC3\xA9", "%C3%A9"},
      {"\n", "%0A"},
      {"http://127.0.0.1:8123", "http%3A%2F%2F127.0.0.1%3A8123"},
      {"", ""},
      {"+&=?#%", "%2B%26%3D%3F%23%25"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode(in), out) << in;
}

TEST(Text, RandomTokenIsTwoVersion4Uuids) {
  const std::regex form("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::string a = random_token(), b = random_token();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
}

TEST(Text, CodeChallengeMatchesTheRfc7636Example) {
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  std::string c = code_challenge(random_token());
  EXPECT_TRUE(std::regex_match(c, std::regex("[A-Za-z0-9_-]{43}"))) << c;
}

TEST(Text, GoogleUrlHasItsParametersInOrder) {
  EXPECT_EQ(google_authorization_url("https://accounts.example/o/oauth2/v2/auth", "id.apps", "http://127.0.0.1:4321",
                                     "st", "ch-_"),
            "https://accounts.example/o/oauth2/v2/auth?client_id=id.apps&redirect_uri=http%3A%2F%2F127.0.0.1%3A4321"
            "&response_type=code&scope=openid%20email%20profile&state=st&code_challenge=ch-_"
            "&code_challenge_method=S256&prompt=select_account");
}

TEST(Text, OnlyAbsoluteHttpsUrlsWithAHostMayBeOpened) {
  const std::pair<const char*, bool> cases[] = {
      {"https://appleid.apple.com/auth/authorize?client_id=x&state=y", true},
      {"HTTPS://appleid.example", true},
      {"https://user@host.example:8443/p#f", true},
      {"https://[::1]/x", true},
      {"http://appleid.example/auth", false},
      {"file:///etc/passwd", false},
      {"vellamor-handler://run?x", false},
      {"javascript:alert(1)", false},
      {"https:appleid.example", false},
      {"https://", false},
      {"https:///path", false},
      {"https://user@/x", false},
      {"https://:443/x", false},
      {" https://appleid.example", false},
      {"https://apple id.example", false},
      {"https://appleid.example/\n", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(is_https_url(url), ok) << url;
}

TEST(Judgement, GoogleRedirects) {
  struct Case {
    RedirectParams p;
    const char* key;  // nullptr: goes on to the exchange
  };
  const Case cases[] = {
      {params("c", "S", none, none), nullptr},
      {params("", "S", none, none), nullptr},  // an empty code goes to the service
      {params("c", "S", "t", none), nullptr},  // the ticket is not looked at
      {params(none, "S", none, "access_denied"), "error.signin_cancelled"},
      {params("c", "S", none, "server_error"), "error.signin_rejected"},
      {params("c", "S", none, "access_denied"), "error.signin_cancelled"},
      {params(none, "wrong", none, "access_denied"), "error.signin_rejected"},  // state first
      {params("c", "s", none, none), "error.signin_rejected"},
      {params("c", none, none, none), "error.signin_rejected"},
      {params(none, none, none, none), "error.signin_rejected"},
      {params(none, "S", none, none), "error.signin_rejected"},
  };
  for (const auto& c : cases) {
    auto r = check_google_redirect(c.p, "S");
    if (!c.key) {
      EXPECT_FALSE(r) << r->message;
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->key, c.key);
      EXPECT_EQ(r->message, c.key);
    }
  }
}

TEST(Judgement, AppleRedirects) {
  struct Case {
    RedirectParams p;
    const char* key;
  };
  const Case cases[] = {
      {params(none, none, "t", none), nullptr},
      {params("c", "s", "t", none), nullptr},
      {params(none, none, "", none), nullptr},
      {params(none, none, "t", "user_cancelled_authorize"), "error.signin_cancelled"},
      {params(none, none, "t", "access_denied"), "error.signin_rejected"},
      {params("c", "s", none, none), "error.signin_rejected"},
      {params(none, none, none, none), "error.signin_rejected"},
  };
  for (const auto& c : cases) {
    auto r = check_apple_redirect(c.p);
    if (!c.key) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->key, c.key);
    }
  }
}

TEST(Judgement, TheAccountAddressComesFromTheUserAndAnUnusableSessionIsRefused) {
  const std::int64_t later = static_cast<std::int64_t>(unix_now()) + 3600;
  auth::Session s{"tok", "cid", later, "session@example.org", "u1"};
  auto with_user = browser_session({s, auth::AccountSummary{"user@example.org"}}, "google desktop exchange");
  ASSERT_TRUE(with_user);
  EXPECT_EQ(with_user->email, "user@example.org");
  EXPECT_EQ(with_user->session_token, "tok");
  EXPECT_EQ(with_user->user_id, "u1");
  EXPECT_EQ(browser_session({s, std::nullopt}, "x")->email, "");
  EXPECT_EQ(browser_session({s, auth::AccountSummary{std::nullopt}}, "x")->email, "");

  for (auto bad : {auth::Session{"tok", "cid", 1000, "", "u"}, auth::Session{"", "cid", later, "", "u"}}) {
    auto r = browser_session({bad, auth::AccountSummary{"user@example.org"}}, "apple web redeem");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().key, "error.signin_rejected");
    EXPECT_EQ(r.error().message, "apple web redeem returned an expired session");
  }
}
