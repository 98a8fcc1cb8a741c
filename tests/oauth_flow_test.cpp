// The Google and Apple sign-ins end to end: the desktop's https handler is a fake browser (a
// desktop entry and mimeapps.list in the test's own XDG directories) that records the URL and
// plays the browser against the loopback listener; the fake service checks PKCE and the device
// secret; the record lands in the world's real keyring.
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "registrations.h"
#include "api.h"
#include "auth.h"
#include "build_config.h"
#include "commands.h"
#include "fakes/fake_service.h"
#include "history.h"
#include "i18n.h"
#include "lib.h"
#include "log.h"
#include "oauth.h"
#include "platform/runtime.h"
#include "settings.h"
#include "scoped_env.h"
#include "shell_fixture.h"

using namespace vellamor;
using namespace vellamor::shell;
using namespace std::chrono_literals;
using fakes::FakeService;
using fakes::Reply;
using shelltest::app;
using shelltest::eventually;
using shelltest::mailbox;
using shelltest::Report;
namespace fs = std::filesystem;

namespace {

using test::log_text;

// A file that does not exist yet reads as an empty vector, so tests can poll the browser's records
// before its first launch has written them.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Where the fake browser keeps what it saw.
fs::path browser_dir() { return fs::path(std::getenv("VELLAMOR_WORLD")) / "browser"; }
// The file is read again on every call, so a result is a snapshot. Waits call this inside their
// lambda to see new launches, and a launch adds one line.
std::vector<std::string> opened() { return lines_of(browser_dir() / "opened"); }
std::vector<std::string> pages() { return lines_of(browser_dir() / "pages"); }

// Installs the fake browser as the desktop's handler of https.
void install_fake_browser() {
  // The directory has to exist before the first launch: the plan is read from it and the records
  // are written into it.
  fs::create_directories(browser_dir());
  std::string script = std::string(std::getenv("VELLAMOR_SOURCE_DIR")) + "/tests/fakes/fake_browser.py";
  const char* python = std::getenv("VELLAMOR_PYTHON");
  // The desktop replaces `%u` with the URL to open, so the script gets two arguments: the record
  // directory and that URL.
  test::write_bytes(fs::path(std::getenv("XDG_DATA_HOME")) / "applications" / "vellamor-fake-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" + std::string(python ? python : "python3") +
                 " " + script + " " + browser_dir().string() + " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n");
  // The MimeType line above only makes the entry a candidate for https. This list makes it the
  // default, and the name here must match the entry's file name.
  test::write_bytes(fs::path(std::getenv("XDG_CONFIG_HOME")) / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=vellamor-fake-browser.desktop\n");
}

// What the browser does at its next launch: the GETs it sends to the loopback address.
void plan(const FakeService& fake, std::vector<std::string> requests) {
  // Placeholders such as `{state}` and `{code}` are written out as they stand. Their values do not
  // exist until the flow has built its URL, so the browser's side has to fill them in.
  nlohmann::json p = {{"service", fake.origin()}, {"requests", requests}};
  test::write_bytes(browser_dir() / "plan.json", p.dump());
}

// The query parameters of a URL, in order, percent-decoded.
std::vector<std::pair<std::string, std::string>> query_of(const std::string& url) {
  // A vector of pairs rather than a map, because one test compares the order of the keys.
  std::vector<std::pair<std::string, std::string>> out;
  auto q = url.find('?');
  // A URL without a query gives an empty list, which `param` turns into an empty string.
  if (q == std::string::npos) return out;
  std::stringstream pieces(url.substr(q + 1));
  for (std::string piece; std::getline(pieces, piece, '&');) {
    auto eq = piece.find('=');
    // For a piece without `=`, `eq` is npos and `eq + 1` wraps to 0, so the whole piece becomes
    // both key and value.
    std::string v = piece.substr(eq + 1), d;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // An escape needs two characters after the `%`: `%3A` becomes `:` (hex 3A is 58), while a
      // `%` with fewer than two characters left is copied as it is. A `+` is not turned into a
      // blank.
      if (v[i] == '%' && i + 2 < v.size()) {
        d += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
        // Skips the two digits; the loop's own step then moves past the last of them.
        i += 2;
      } else {
        d += v[i];
      }
    }
    out.emplace_back(piece.substr(0, eq), d);
  }
  return out;
}
// The first match wins. A missing key and an empty value both give "", so a check that a parameter
// is present must look at its content.
std::string param(const std::string& url, const std::string& key) {
  for (auto& [k, v] : query_of(url))
    if (k == key) return v;
  return "";
}

// Returns after the page has reported `loaded`, so that a later `eval` finds the page's `run`
// function. The label is compared as well, because two windows may show the same page.
Window open_page(const std::string& label) {
  auto w = app().build_window({.label = label, .url = page_url("bridge.html"), .title = label,
                               .inner_size = {400, 476}});
  EXPECT_TRUE(w) << (w ? "" : w.error());
  EXPECT_TRUE(mailbox().take([&](const Report& r) { return r.window == label && r.args.value("tag", "") == "loaded"; }));
  return *w;
}

// Runs a command through the page's bridge and waits for the report with the same tag. Use a new
// tag for each call, or an answer to an earlier call could be mistaken for this one. Both strings
// are pasted into JavaScript, so they must not contain quotes.
Report call(Window& w, const std::string& tag, const std::string& name) {
  EXPECT_TRUE(w.eval("run('" + tag + "', '" + name + "', {})"));
  auto r = mailbox().take_tag(tag, 120s);
  EXPECT_TRUE(r) << "no answer to " << name;
  // Without an answer the test is already marked as failed; the empty report lets the caller's
  // checks go on.
  return r ? *r : Report{};
}

// A sign-in run straight from the test thread (with a limit a test can wait out).
commands::Answer google(oauth::SigninTiming timing = {60s}) {
  // Two results are nested here: the outer one says whether the task ran, the inner one is the
  // flow's answer. A failed task becomes an answer starting with `task: `, which tells it apart
  // from the flow's own errors.
  auto r = rt::block_on(oauth::sign_in_with_google(app(), timing));
  if (!r) return fail("task: " + r.error().text);
  return *r;
}
commands::Answer apple(oauth::SigninTiming timing = {60s}) {
  auto r = rt::block_on(oauth::sign_in_with_apple(app(), timing));
  if (!r) return fail("task: " + r.error().text);
  return *r;
}

// The lock is held by a temporary and is released at the end of this statement.
Phase phase() { return session_state(app())->lock()->phase; }

bool port_refused(const std::string& redirect_uri) {
  auto port = std::stoi(redirect_uri.substr(redirect_uri.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // `errno` is read before `close`, which could overwrite it.
  bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

// The account signed in before an attempt that must fail. Its user id has to be the one
// `keep_previous_account` derives the history owner from.
const auth::Session previous{"tok-prev", "c", 4102444800, "prev@example.org", "user-prev"};

// Each test starts with no session, no configuration files, no browser records and an open
// `signin` window, which the flows need as the parent of the browser launch. A test usually writes
// a plan, runs a flow, then compares what the service, the browser, the keyring and the log each
// saw. TearDown adds checks that hold for all tests, whether the sign-in succeeded or not.
class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app outlives a single test, so its session state is set up once and found again by later
    // tests.
    if (!session_state(app())) manage_session(app());
    auth::delete_session();
    std::error_code ec;
    fs::remove_all(*config_dir(), ec);
    fs::remove(browser_dir() / "opened", ec);
    fs::remove(browser_dir() / "pages", ec);
    // With no plan the browser records the URL and sends nothing. The timeout and reopen tests
    // depend on that.
    fs::remove(browser_dir() / "plan.json", ec);
    set_api_base_for_tests(fake.origin());
    // The log keeps growing from test to test; this mark is where the current test's part begins.
    log_start = log_text().size();
    signin = open_page("signin");
  }
  void TearDown() override {
    // Nothing that the service issued or the flows made up reaches the log.
    std::string log = new_log();
    // Collected from three sides: what the client sent, what the service issued, and the `state`
    // values in the opened URLs.
    std::vector<std::string> secrets;
    for (const auto& r : fake.requests()) {
      auto body = r.json();
      for (const char* key : {"code", "code_verifier", "device_secret", "ticket"})
        if (body.is_object() && body.contains(key) && body[key].is_string()) secrets.push_back(body[key]);
      // Drops the seven characters of `Bearer `, so the bare token is searched for and would be
      // found without the prefix too.
      if (auto bearer = r.header("Authorization")) secrets.push_back(bearer->substr(7));
    }
    fake.with_state([&](FakeService::State& s) {
      // Issued tokens count even when no request has carried them, as after a refused session.
      for (const auto& a : s.accounts) secrets.push_back(a.token);
    });
    for (const auto& url : opened()) secrets.push_back(param(url, "state"));
    // An empty string is found in any text, and a very short one could match by chance, so values
    // of up to three characters are left out. A URL without a `state` yields such an empty string.
    for (const auto& s : secrets)
      if (s.size() > 3) {
        EXPECT_EQ(log.find(s), std::string::npos) << "in the log: " << s;
      }
    // However the attempt ended, no URL may stay behind for the reopen command.
    EXPECT_FALSE(oauth::pending_signin_url());
    set_api_base_for_tests("");
    auth::delete_session();
    for (const char* label : {"signin", "caller"})
      if (auto w = app().window(label)) (void)w->close();
    // Closing takes effect later. The next SetUp opens a window with the same label, so both
    // labels must be free first.
    EXPECT_TRUE(eventually([] { return !app().window("signin") && !app().window("caller"); }));
  }
  // `substr` throws when the start lies beyond the end; the clamp gives an empty string if the log
  // is now shorter than the mark.
  std::string new_log() { return log_text().substr(std::min(log_start, log_text().size())); }
  // Writes the session, a history and the digest that ties the history to `user-prev`. All three
  // are needed to notice a failed sign-in that clears or reassigns the history.
  void keep_previous_account() {
    ASSERT_TRUE(auth::save_session(previous));
    test::write_bytes(*config_dir() / "history.json", "[{\"id\":\"x\"}]");
    test::write_bytes(*history_owner_path(), history_owner_digest("user-prev"));
  }
  void expect_previous_account_untouched() {
    // Loads from the keyring rather than from the app's memory, so a lost or overwritten record
    // shows up.
    EXPECT_EQ(auth::load_session(), previous);
    EXPECT_EQ(test::read_bytes(*config_dir() / "history.json"), "[{\"id\":\"x\"}]");
    EXPECT_EQ(test::read_bytes(*history_owner_path()), history_owner_digest("user-prev"));
  }

  // The test library builds a new fixture object for each test, so request lists and overrides do
  // not carry over.
  FakeService fake;
  std::size_t log_start = 0;
  std::optional<Window> signin;
};

}  // namespace

TEST_F(Browser, GoogleSignInFromThePageStoresTheAccountAndClosesTheWindow) {
  // A history with no owner digest beside it; the sign-in is expected to remove it.
  test::write_bytes(*config_dir() / "history.json", "[]");
  // Starts from a failed phase so that the later check for Idle proves the sign-in reset it.
  set_phase(app(), Phase::Failed, "something");
  plan(fake, {"/favicon.ico", "/?state={state}&code={code}&scope=email"});
  // Called from another page, so that its answer survives the sign-in window's closing.
  Window caller = open_page("caller");
  Report r = call(caller, "g1", "sign_in_with_google");
  EXPECT_EQ(r.args.value("ok", false), true) << r.args.dump();
  EXPECT_EQ(r.args["value"], nullptr);

  // The URL: Google's endpoint with the parameters in their order.
  ASSERT_EQ(opened().size(), 1u);
  const std::string url = opened()[0];
  EXPECT_TRUE(url.starts_with(std::string(build::GOOGLE_AUTH_ENDPOINT) + "?client_id=")) << url;
  std::vector<std::string> keys;
  for (auto& [k, v] : query_of(url)) keys.push_back(k);
  // Comparing whole vectors fixes the order and also fails on an extra or repeated parameter.
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope", "state",
                                            "code_challenge", "code_challenge_method", "prompt"}));
  EXPECT_EQ(param(url, "client_id"), build::GOOGLE_DESKTOP_CLIENT_ID);
  // Checked on the raw URL because `param` decodes its result: this pins blanks as `%20`.
  EXPECT_NE(url.find("&scope=openid%20email%20profile&"), std::string::npos);
  EXPECT_TRUE(std::regex_match(param(url, "redirect_uri"), std::regex("http://127\\.0\\.0\\.1:[0-9]+")));
  // A 32-byte SHA-256 digest in base64url without padding has 43 characters: 256 bits at 6 bits
  // each is 42.7, rounded up.
  EXPECT_TRUE(std::regex_match(param(url, "code_challenge"), std::regex("[A-Za-z0-9_-]{43}")));
  // 64 hex digits are 32 bytes.
  EXPECT_TRUE(std::regex_match(param(url, "state"), std::regex("[0-9a-f]{64}")));

  // The exchange carried the device's client id and the same redirect address; the fake checked
  // the verifier against the challenge.
  auto exchanges = fake.requests_to("/api/v1/auth/google/desktop/exchange");
  ASSERT_EQ(exchanges.size(), 1u);
  auto body = exchanges[0].json();
  EXPECT_EQ(body["client_id"], load_client_id().value());
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["redirect_uri"], param(url, "redirect_uri"));
  EXPECT_EQ(body["code"], "4/g-code-1");
  EXPECT_TRUE(std::regex_match(body["code_verifier"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  // No account is signed in yet, so the exchange must go out without a token.
  EXPECT_FALSE(exchanges[0].header("Authorization"));

  // The account's address is the user's, not the one inside the session.
  auto stored = auth::current_session();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->session_token, "tok-1");
  EXPECT_EQ(stored->email, "browser@example.org");
  EXPECT_EQ(stored->user_id, "user-42");
  EXPECT_TRUE(eventually([] { return !app().window("signin").has_value(); }));
  EXPECT_EQ(phase(), Phase::Idle);
  EXPECT_FALSE(fs::exists(*config_dir() / "history.json"));
  // This request is sent on its own after the sign-in, so the test waits for it; its token shows
  // that the new session is in use.
  ASSERT_TRUE(fake.wait_for_requests("/api/v1/user/stats", 1, 30s));
  EXPECT_EQ(fake.requests_to("/api/v1/user/stats")[0].header("Authorization"), "Bearer tok-1");

  // The favicon got the failure page, the redirect the hand-off page, in the page locale.
  ASSERT_TRUE(eventually([] { return pages().size() == 2; }));
  // Pages are recorded in the order of the planned requests: the favicon first, then the redirect.
  auto seen = pages();
  EXPECT_NE(seen[0].find(lookup_string(ui_locale(), "signin.browser_failed")), std::string::npos) << seen[0];
  EXPECT_NE(seen[1].find(lookup_string(ui_locale(), "signin.browser_handoff")), std::string::npos) << seen[1];
  EXPECT_TRUE(port_refused(param(url, "redirect_uri")));
}

TEST_F(Browser, AppleSignInRedeemsTheTicketWithTheSameDeviceSecret) {
  // For Apple the ticket alone marks the answer; the extra `state` and `code` must not disturb it.
  plan(fake, {"/?ticket={ticket}&state=anything&code=ignored"});
  auto answer = apple();
  ASSERT_TRUE(answer) << answer.error();

  auto starts = fake.requests_to("/api/v1/auth/apple/web/start");
  auto redeems = fake.requests_to("/api/v1/auth/apple/web/redeem");
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(redeems.size(), 1u);
  auto start = starts[0].json(), redeem = redeems[0].json();
  const std::string secret = start["device_secret"];
  // 128 hex digits are 64 bytes.
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{128}")));
  EXPECT_EQ(redeem["device_secret"], secret);
  EXPECT_EQ(redeem["ticket"], "apple-ticket-1");
  EXPECT_EQ(start["client_id"], load_client_id().value());
  EXPECT_EQ(start["platform"], "linux");
  ASSERT_EQ(opened().size(), 1u);
  EXPECT_EQ(start["return_target"], param(opened()[0], "return_target"));
  EXPECT_TRUE(std::regex_match(start["return_target"].get<std::string>(), std::regex("http://127\\.0\\.0\\.1:[0-9]+")));
  EXPECT_EQ(auth::current_session()->email, "browser@example.org");
  EXPECT_EQ(phase(), Phase::Idle);

  // A second attempt has a secret of its own (and a user without an e-mail stores none).
  auth::delete_session();
  fake.with_state([](FakeService::State& s) {
    s.user_override = nlohmann::json{{"name", "x"}};
    s.next_token = "tok-2";
  });
  // The first sign-in closed its window, and the next launch needs one as its parent.
  signin = open_page("signin");
  plan(fake, {"/?ticket={ticket}"});
  ASSERT_TRUE(apple());
  // The list is cumulative, so the second attempt is at index 1.
  starts = fake.requests_to("/api/v1/auth/apple/web/start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[1].json()["device_secret"], secret);
  EXPECT_EQ(auth::current_session()->session_token, "tok-2");
  EXPECT_EQ(auth::current_session()->email, "");
}

TEST_F(Browser, RedirectsThatEndTheSignInBeforeTheService) {
  struct Case {
    // Chooses the flow, and with it the URL parameter that holds the loopback address:
    // `redirect_uri` for Google, `return_target` for Apple.
    bool google;
    std::string request;
    const char* key;
  };
  // The same word can mean different things: `access_denied` is a cancellation for Google but a
  // rejection for Apple, whose own word is `user_cancelled_authorize`. An error outweighs a `code`
  // sent with it, and Apple's error counts even without a ticket.
  const Case cases[] = {
      {true, "/?state={state}&error=access_denied", "error.signin_cancelled"},
      {true, "/?state={state}&code=c&error=x", "error.signin_rejected"},
      {true, "/?state={state}&error=server_error", "error.signin_rejected"},
      {false, "/?ticket={ticket}&error=user_cancelled_authorize", "error.signin_cancelled"},
      {false, "/?ticket={ticket}&error=access_denied", "error.signin_rejected"},
      {false, "/?error=server_error", "error.signin_rejected"},
  };
  for (const auto& c : cases) {
    plan(fake, {c.request});
    // Records pile up over the cases, so the count is taken before the flow runs and one more page
    // is expected after it.
    const std::size_t answered = pages().size();
    auto r = c.google ? google() : apple();
    ASSERT_FALSE(r) << c.request;
    // The answer carries the translated text, while the log line checked next carries the
    // untranslated key.
    EXPECT_EQ(r.error(), t(c.key)) << c.request;
    EXPECT_NE(new_log().find(std::string(c.google ? "google" : "apple") + " sign-in failed: " + c.key), std::string::npos)
        << c.request;
    // The browser writes down the page after the flow has answered it.
    ASSERT_TRUE(eventually([&] { return pages().size() == answered + 1; }));
    EXPECT_NE(pages().back().find(lookup_string(ui_locale(), "signin.browser_failed")), std::string::npos);
    EXPECT_TRUE(port_refused(param(opened().back(), c.google ? "redirect_uri" : "return_target")));
    // A failed attempt leaves the window open, so the next case can reuse it.
    EXPECT_TRUE(app().window("signin").has_value());
  }
  EXPECT_TRUE(fake.requests_to("/api/v1/auth/google/desktop/exchange").empty());
  EXPECT_TRUE(fake.requests_to("/api/v1/auth/apple/web/redeem").empty());
  EXPECT_FALSE(auth::load_session());
}

TEST_F(Browser, RequestsThatAreNotTheAnswerAreRefusedAndTheWaitGoesOn) {
  // Another tab, a stale page or any local program may reach the listener first: each is told
  // that the sign-in did not complete, and the attempt waits on for the browser's real redirect.
  struct Case {
    bool google;
    std::vector<std::string> strangers;
    std::string answer;
  };
  // Each stranger lacks something the answer needs: the right `state`, a `code` or `error` beside
  // it, the root path or, for Apple, the ticket. One has a valid `code` with a foreign `state`,
  // another has everything right except the path.
  const Case cases[] = {
      {true,
       {"/", "/?state=not-ours&error=access_denied", "/?state=not-ours&code={code}", "/?state={state}",
        "/elsewhere?state={state}&code={code}", "/favicon.ico"},
       "/?state={state}&code={code}"},
      {false, {"/", "/?state=anything", "/elsewhere?ticket={ticket}"}, "/?ticket={ticket}"},
  };
  for (const auto& c : cases) {
    // Removes the session of the case before, which would otherwise satisfy the check at the end
    // of this one.
    auth::delete_session();
    if (!app().window("signin")) signin = open_page("signin");
    std::vector<std::string> requests = c.strangers;
    requests.push_back(c.answer);
    plan(fake, requests);
    const std::size_t answered = pages().size();
    auto r = c.google ? google() : apple();
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(eventually([&] { return pages().size() == answered + requests.size(); }));
    auto seen = pages();
    // `answered` shifts the index past earlier cases. The first case leaves 6 + 1 = 7 pages, so in
    // the second the strangers are at 7 to 9 and the answer at 10.
    for (std::size_t i = 0; i < c.strangers.size(); ++i)
      EXPECT_NE(seen[answered + i].find(lookup_string(ui_locale(), "signin.browser_failed")), std::string::npos)
          << seen[answered + i];
    EXPECT_NE(seen.back().find(lookup_string(ui_locale(), "signin.browser_handoff")), std::string::npos)
        << seen.back();
    EXPECT_TRUE(auth::current_session());
  }
  // One exchange in total shows that the strangers carrying a usable `code` did not start one.
  EXPECT_EQ(fake.requests_to("/api/v1/auth/google/desktop/exchange").size(), 1u);
  EXPECT_EQ(fake.requests_to("/api/v1/auth/apple/web/redeem").size(), 1u);
}

TEST_F(Browser, ServiceRefusalsAreLoggedWithTheirMessage) {
  // A start refused by the service never opens the browser.
  fake.next("/api/v1/auth/apple/web/start", Reply::error(3050001, "busy right now", 503));
  auto r = apple();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), t("error.retry_later"));
  // The service's own message goes to the log; the user gets the general text for the error.
  EXPECT_NE(new_log().find("apple sign-in failed: busy right now"), std::string::npos);
  EXPECT_TRUE(opened().empty());

  // An exchange the service refuses (here a code granted for another challenge).
  fake.with_state([](FakeService::State& s) { s.google_grants.push_back({"4/forged", "AAAA", "", false}); });
  // The code arrives as `4%2Fforged` but the grant is stored as `4/forged`. The refusal names the
  // challenge, so the flow must have decoded the code for the service to find the grant.
  plan(fake, {"/?state={state}&code=4%2Fforged"});
  r = google();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), t("error.fix_request"));
  EXPECT_NE(new_log().find("google sign-in failed: code verifier does not match the challenge"), std::string::npos);
  EXPECT_FALSE(auth::load_session());
}

TEST_F(Browser, ExpiredOrEmptySessionsAreRefusedAndNothingChanges) {
  struct Case {
    bool google;
    nlohmann::json session;
    const char* logged;
  };
  // Each flow meets two bad sessions: a real token whose expiry is long past, and an empty token
  // with an expiry far ahead. Both are refused with the same log line.
  const Case cases[] = {
      {true, {{"session_token", "t-old"}, {"client_id", "c"}, {"expires_at", 1000}, {"user_id", "u9"}},
       "google sign-in failed: google desktop exchange returned an expired session"},
      {true, {{"session_token", ""}, {"client_id", "c"}, {"expires_at", 4102444800}, {"user_id", "u9"}},
       "google sign-in failed: google desktop exchange returned an expired session"},
      {false, {{"session_token", "t-old"}, {"client_id", "c"}, {"expires_at", 1000}, {"user_id", "u9"}},
       "apple sign-in failed: apple web redeem returned an expired session"},
      {false, {{"session_token", ""}, {"client_id", "c"}, {"expires_at", 4102444800}, {"user_id", "u9"}},
       "apple sign-in failed: apple web redeem returned an expired session"},
  };
  for (const auto& c : cases) {
    // Written again for each case, so a case does not depend on what the one before left behind.
    keep_previous_account();
    fake.with_state([&](FakeService::State& s) { s.session_override = c.session; });
    plan(fake, {c.google ? "/?state={state}&code={code}" : "/?ticket={ticket}"});
    auto r = c.google ? google() : apple();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), t("error.signin_rejected"));
    EXPECT_NE(new_log().find(c.logged), std::string::npos) << c.logged;
    expect_previous_account_untouched();
    EXPECT_TRUE(app().window("signin").has_value());
    EXPECT_TRUE(port_refused(param(opened().back(), c.google ? "redirect_uri" : "return_target")));
  }
}

TEST_F(Browser, OnlyHttpsAuthorizationUrlsAreOpened) {
  keep_previous_account();
  // The last URL has the right scheme but no host, so checking the scheme alone would not be
  // enough.
  for (const char* url : {"http://appleid.example/auth?ticket={ticket}", "file:///etc/passwd?{ticket}",
                          "vellamor-evil://run?ticket={ticket}", "https:///no-host?ticket={ticket}"}) {
    fake.with_state([&](FakeService::State& s) { s.apple_authorization_url = url; });
    auto r = apple();
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), t("error.signin_rejected"));
    EXPECT_NE(new_log().find("apple sign-in failed: apple web start returned a non-https authorization URL"),
              std::string::npos);
    EXPECT_EQ(new_log().find(std::string(url).substr(0, 12)), std::string::npos) << "the URL was logged";
  }
  EXPECT_TRUE(opened().empty());
  EXPECT_TRUE(fake.requests_to("/api/v1/auth/apple/web/redeem").empty());
  expect_previous_account_untouched();
}

TEST_F(Browser, ReopenShowsTheSameUrlOnlyWhileASignInWaits) {
  Window caller = open_page("caller");
  Report before = call(caller, "r1", "reopen_signin_browser");
  // With no sign-in waiting there is no URL to show, and the command reports this as a timeout.
  EXPECT_EQ(before.args["error"], t("error.signin_timeout"));
  EXPECT_NE(new_log().find("sign-in reopen failed: error.signin_timeout"), std::string::npos);

  // The browser only records this time; the test answers the listener itself.
  auto flow = rt::spawn(oauth::sign_in_with_google(app(), {120s}));
  ASSERT_TRUE(eventually([] { return opened().size() == 1; }, 60s));
  // The flow runs as a task of its own, so the test thread is free to send this command while the
  // flow waits.
  Report during = call(caller, "r2", "reopen_signin_browser");
  EXPECT_EQ(during.args.value("ok", false), true) << during.args.dump();
  ASSERT_TRUE(eventually([] { return opened().size() == 2; }, 60s));
  EXPECT_EQ(opened()[1], opened()[0]);

  const std::string url = opened()[0];
  // Written only now: a plan present earlier would have let the first launch answer and end the
  // wait before the reopen was tried.
  nlohmann::json p = {{"service", fake.origin()}, {"requests", {"/?state={state}&error=access_denied"}}};
  test::write_bytes(browser_dir() / "plan.json", p.dump());
  // Starts the browser script by hand with the recorded URL. The single quotes keep the shell from
  // acting on the `&` between the parameters.
  std::string cmd = std::string(std::getenv("VELLAMOR_PYTHON")) + " " + std::getenv("VELLAMOR_SOURCE_DIR") +
                    "/tests/fakes/fake_browser.py " + browser_dir().string() + " '" + url + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto r = flow.wait();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), t("error.signin_cancelled"));

  Report after = call(caller, "r3", "reopen_signin_browser");
  EXPECT_EQ(after.args["error"], t("error.signin_timeout"));
  EXPECT_EQ(opened().size(), 3u);  // the test's own replay, and no launch after the end
}

TEST_F(Browser, TheWaitEndsAtTheLimit) {
  // The browser only records: no redirect ever comes.
  auto r = google({1500ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), t("error.signin_timeout"));
  EXPECT_NE(new_log().find("google sign-in failed: error.signin_timeout"), std::string::npos);
  // The browser was launched, not waited for: a loaded machine may start it after the limit.
  ASSERT_TRUE(eventually([] { return opened().size() == 1u; }, 60s));
  // Running out of time must close the listener too, just as an answer does.
  EXPECT_TRUE(port_refused(param(opened()[0], "redirect_uri")));
}

int main(int argc, char** argv) {
  // Registered before the app runs, so that its first lookup of an https handler finds the fake
  // browser and not one installed on the machine.
  install_fake_browser();
  install_commands();
  return shelltest::run_tests(argc, argv, {.on_command = commands::dispatch_command});
}
