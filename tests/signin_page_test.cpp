// The sign-in page as the user meets it: the program's own page served on the page scheme into a
// real WebKitGTK window (built by open_signin_window), talking through the bridge to the real
// dispatcher. The page's commands answer from a script here, except in the one e-mail sign-in
// that runs against the fake service and the world's keyring. Every page carries a probe that
// reports security-policy violations and script errors; none may occur.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "auth.h"
#include "commands.h"
#include "fakes/fake_service.h"
#include "i18n.h"
#include "lib.h"
#include "platform/runtime.h"
#include "registrations.h"
#include "page_fixture.h"
#include "windows.h"
#include "xwin.h"

const vellamor::shell::PageSet& vellamor_pages();

using namespace vellamor;
using namespace std::chrono_literals;
using namespace shelltest;

namespace {

// ---- commands with scripted answers

// What the page's commands answer, set by each case. A command whose answer is not set yet
// waits for it (a browser sign-in under way); every call is recorded.
struct Script {
  std::mutex m;
  std::map<std::string, std::deque<commands::Answer>> answers;
  std::vector<std::pair<std::string, json::Sorted>> calls;
  std::vector<double> fits;  // heights asked of fit_signin_window
};
Script& script() {
  static Script s;
  return s;
}

void answer_next(const std::string& name, commands::Answer a) {
  std::lock_guard g(script().m);
  script().answers[name].push_back(std::move(a));
}

std::vector<json::Sorted> calls_of(const std::string& name) {
  std::lock_guard g(script().m);
  std::vector<json::Sorted> out;
  for (auto& [n, args] : script().calls)
    if (n == name) out.push_back(args);
  return out;
}

std::size_t fit_count() {
  std::lock_guard g(script().m);
  return script().fits.size();
}

const char* const kPageCommands[] = {"send_code", "sign_in", "sign_in_with_google", "sign_in_with_apple",
                                     "reopen_signin_browser"};

asio::awaitable<commands::Answer> scripted(std::string name, json::Sorted args) {
  {
    std::lock_guard g(script().m);
    script().calls.emplace_back(name, std::move(args));
  }
  auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard g(script().m);
      auto& q = script().answers[name];
      if (!q.empty()) {
        auto a = std::move(q.front());
        q.pop_front();
        co_return a;
      }
    }
    co_await rt::sleep(20ms);
  }
  co_return commands::Answer(fail("no scripted answer for " + name));
}

// fit_signin_window records the height; the tray and commands part owns the real body.
void record_fits() {
  commands::register_inline("fit_signin_window", [](shell::App&, const json::Sorted& args) -> commands::Answer {
    auto height = commands::arg_number(args, "fit_signin_window", "height");
    if (!height) return fail(height.error());
    std::lock_guard g(script().m);
    script().fits.push_back(*height);
    return json::Ordered(nullptr);
  });
}

void use_real_commands() {
  install_commands();
  record_fits();
}

void use_scripted_commands() {
  use_real_commands();
  for (const char* name : kPageCommands)
    commands::register_async(name, [name = std::string(name)](shell::App, json::Sorted args) {
      return scripted(name, std::move(args));
    });
}

// ---- the page

// Reports what the page must never do, from the start of every document.
const std::string kProbe = page_probe(R"JS(  // Every text the send button shows, in order.
  document.addEventListener('DOMContentLoaded', () => {
    const send = document.getElementById('send');
    new MutationObserver(() => report('send-text', { text: send.textContent, disabled: send.disabled }))
      .observe(send, { childList: true, characterData: true, subtree: true });
  });)JS");

// Opens the sign-in window as the program does and waits until the page has asked for its fit,
// its last step at load. `timing`: a replacement of the page's timers, as a script literal.
void open_page(const std::string& timing = "") {
  std::vector<shell::InitScript> scripts{{kProbe, true}};
  if (!timing.empty()) scripts.push_back({"window.SIGNIN_TIMING = " + timing + ";", true});
  set_window_init_scripts_for_tests(kSigninLabel, std::move(scripts));
  std::size_t before = fit_count();
  open_signin_window(app());
  ASSERT_TRUE(eventually([&] { return fit_count() > before; }, 60s)) << "the page never asked for its fit";
  // The translation's own change of the send button is no step of a countdown. (The page's calls
  // arrive in order: its report came before the fit.)
  take_all("send-text");
}

std::optional<shell::Window> page_window() { return app().window(kSigninLabel); }

// Runs a statement in the page (its elements are reached by id).
void act(const std::string& statement) { act_in(kSigninLabel, statement); }

// The page's state, read from its DOM.
json::Sorted dom() {
  static int n = 0;
  std::string tag = "dom" + std::to_string(++n);
  auto w = page_window();
  if (!w) return json::Sorted::object();
  (void)w->eval(
      "(() => { const $ = (id) => document.getElementById(id);"
      "const rect = (el) => { const r = el.getBoundingClientRect();"
      "  return { left: r.left, top: r.top, width: r.width, height: r.height }; };"
      "const texts = {}; for (const el of document.querySelectorAll('[data-i18n]')) texts[el.dataset.i18n] = el.textContent;"
      "const disabled = {}; for (const id of ['google', 'apple', 'email', 'code', 'send', 'go']) disabled[id] = $(id).disabled;"
      "const rects = {}; for (const id of ['google', 'apple', 'email', 'code', 'send', 'go', 'msg', 'reopen']) rects[id] = rect($(id));"
      "const titles = Array.from(document.querySelectorAll('.provider .title')).map(rect);"
      "const logos = Array.from(document.querySelectorAll('.provider .logo')).map(rect);"
      "const colour = (id, p) => getComputedStyle($(id))[p];"
      "window.__VELLAMOR__.invoke('report', { tag: '" + tag + "', lang: document.documentElement.lang, title: document.title,"
      "texts, disabled, rects, titles, logos, placeholder: $('code').placeholder,"
      "msg: $('msg').textContent, bad: $('msg').classList.contains('bad'), msgChildren: $('msg').childElementCount,"
      "reopen: getComputedStyle($('reopen')).visibility, send: $('send').textContent,"
      "bodyHeight: document.body.scrollHeight, dark: matchMedia('(prefers-color-scheme: dark)').matches,"
      "ground: getComputedStyle(document.body).backgroundColor,"
      "googleGround: colour('google', 'backgroundColor'), googleInk: colour('google', 'color'),"
      "appleGround: colour('apple', 'backgroundColor'), appleInk: colour('apple', 'color'),"
      "msgColour: colour('msg', 'color'),"
      "stored: (() => { try { return localStorage.length + sessionStorage.length; } catch (e) { return 0; } })() }); })()");
  auto r = mailbox().take_tag(tag, 10s);
  return r ? r->args : json::Sorted::object();
}

json::Sorted dom_until(const std::function<bool(const json::Sorted&)>& ok) {
  json::Sorted last;
  eventually([&] { return !(last = dom()).empty() && ok(last); }, 30s);
  return last;
}

const char* const kControls[] = {"google", "apple", "email", "code", "send", "go"};

bool all_disabled(const json::Sorted& d, bool want) {
  for (const char* id : kControls)
    if (d["disabled"].value(id, !want) != want) return false;
  return true;
}

std::string resend_in(int seconds) { return fill_placeholder(t("signin.resend_in"), "seconds", std::to_string(seconds)); }

class SigninPage : public ::testing::Test {
 protected:
  void SetUp() override {
    use_scripted_commands();
    set_ui_locale("en");
  }
  void TearDown() override {
    if (auto w = page_window()) (void)w->close();
    EXPECT_TRUE(eventually([] { return !page_window(); }));
    for (const auto& r : take_all("violation")) ADD_FAILURE() << "policy violation: " << r.args.dump();
    for (const auto& r : take_all("script-error")) ADD_FAILURE() << "script error: " << r.args.dump();
    take_all("send-text");
    std::lock_guard g(script().m);
    script().answers.clear();
    script().calls.clear();
  }
};

// ---- load

TEST_F(SigninPage, BootsInTheUsersLanguageAndAsksOnceForItsFit) {
  for (const char* locale : {"zh-CN", "en", "de", "ja", "th", "ru"}) {
    SCOPED_TRACE(locale);
    set_ui_locale(locale);
    std::size_t before = fit_count();
    open_page();
    auto d = dom();
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d["lang"], locale);
    for (auto& [key, text] : d["texts"].items()) EXPECT_EQ(text, lookup_string(locale, key)) << key;
    EXPECT_EQ(d["texts"].size(), 10u);
    EXPECT_EQ(d["title"], lookup_string(locale, "window.signin"));
    EXPECT_EQ(d["placeholder"], lookup_string(locale, "signin.code_placeholder"));
    // Fitted once, to the translated content, within what the command accepts.
    std::lock_guard g(script().m);
    ASSERT_EQ(script().fits.size(), before + 1);
    double height = script().fits.back();
    EXPECT_EQ(height, std::ceil(d["bodyHeight"].get<double>()));
    EXPECT_GE(height, 200);
    EXPECT_LE(height, 900);
    std::printf("[ %s ] fit height %.0f\n", locale, height);
    // Nothing on the page took the message line's room or showed the reopen link.
    EXPECT_EQ(d["rects"]["msg"]["height"], 34);
    EXPECT_EQ(d["reopen"], "hidden");
    EXPECT_TRUE(all_disabled(d, false));
    (void)page_window()->close();
    ASSERT_TRUE(eventually([] { return !page_window(); }));
  }
}

// A failed or malformed ui_bundle leaves the markup as it stands, which is the zh-CN table, and
// the page works on: the window is fitted and the buttons answer.
TEST_F(SigninPage, MarkupIsTheSimplifiedChineseTableAndABadBundleLeavesThePageUsable) {
  struct Case {
    const char* name;
    std::optional<json::Ordered> answer;  // nothing: the command fails
  };
  const Case cases[] = {
      {"failed", std::nullopt},
      {"null", json::Ordered(nullptr)},
      {"a text", json::Ordered("strings")},
      {"no strings", json::Ordered{{"locale", "en"}}},
      {"strings a number", json::Ordered{{"locale", "en"}, {"strings", 5}}},
      {"strings a list", json::Ordered{{"locale", "en"}, {"strings", json::Ordered::array({"signin.google"})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    commands::register_inline("ui_bundle", [&c](shell::App&, const json::Sorted&) -> commands::Answer {
      if (!c.answer) return fail("no bundle");
      return *c.answer;
    });
    open_page();
    auto d = dom();
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d["lang"], "zh-CN");
    for (auto& [key, text] : d["texts"].items()) EXPECT_EQ(text, lookup_string("zh-CN", key)) << key;
    EXPECT_EQ(d["placeholder"], lookup_string("zh-CN", "signin.code_placeholder"));
    // The page answers: a send without an address says so (the key itself, with no table).
    act("$('send').click()");
    d = dom_until([](const json::Sorted& d) { return d["msg"] != ""; });
    EXPECT_EQ(d["msg"], "signin.need_email");
    EXPECT_TRUE(d["bad"].get<bool>());
    (void)page_window()->close();
    ASSERT_TRUE(eventually([] { return !page_window(); }));
  }

  // Entries that are not texts show as their keys; texts with markup show as text.
  commands::register_inline("ui_bundle", [](shell::App&, const json::Sorted&) -> commands::Answer {
    return json::Ordered{{"locale", 7}, {"strings", {{"signin.google", 7}, {"signin.apple", "<b>Apple</b> $&"}}}};
  });
  open_page();
  auto d = dom();
  EXPECT_EQ(d["texts"]["signin.google"], "signin.google");
  EXPECT_EQ(d["texts"]["signin.apple"], "<b>Apple</b> $&");
  EXPECT_EQ(d["texts"]["signin.or"], "signin.or");
  EXPECT_EQ(d["lang"], "zh-CN");
}

// ---- the e-mail code

TEST_F(SigninPage, SendingNeedsAnAddressAndCallsWithItTrimmed) {
  open_page();
  for (const char* address : {"", "   "}) {
    act("$('msg').textContent = ''; $('email').value = '" + std::string(address) + "'; $('send').click()");
    auto d = dom_until([](const json::Sorted& d) { return d["msg"] != ""; });
    EXPECT_EQ(d["msg"], t("signin.need_email")) << "'" << address << "'";
    EXPECT_TRUE(d["bad"].get<bool>());
    EXPECT_FALSE(d["disabled"]["send"].get<bool>());
  }
  EXPECT_TRUE(calls_of("send_code").empty());

  // A sent code: the message, the button held, and one second later the countdown's first step.
  act("$('email').value = '  me@example.org '; $('send').click()");
  ASSERT_TRUE(eventually([] { return calls_of("send_code").size() == 1; }));
  EXPECT_TRUE(dom()["disabled"]["send"].get<bool>());  // while the answer is awaited
  answer_next("send_code", json::Ordered(nullptr));
  auto d = dom_until([](const json::Sorted& d) { return d["msg"] == t("signin.code_sent"); });
  EXPECT_FALSE(d["bad"].get<bool>());
  EXPECT_EQ(calls_of("send_code").at(0), (json::Sorted{{"email", "me@example.org"}}));
  auto first = mailbox().take_tag("send-text", 10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->args["text"], resend_in(59));
  EXPECT_TRUE(first->args["disabled"].get<bool>());
}

TEST_F(SigninPage, CountdownGivesTheButtonBackAtItsEnd) {
  open_page("{ countdownSeconds: 3, stepMs: 150 }");
  answer_next("send_code", json::Ordered(nullptr));
  act("$('email').value = 'me@example.org'; $('send').click()");
  std::vector<std::string> texts;
  while (auto r = mailbox().take_tag("send-text", 10s)) {
    texts.push_back(r->args["text"]);
    if (!r->args["disabled"].get<bool>()) break;
  }
  EXPECT_EQ(texts, (std::vector<std::string>{resend_in(2), resend_in(1), t("signin.send_code")}));
  auto d = dom();
  EXPECT_FALSE(d["disabled"]["send"].get<bool>());
  EXPECT_EQ(d["send"], t("signin.send_code"));
  // And it counts again after another send.
  answer_next("send_code", json::Ordered(nullptr));
  act("$('send').click()");
  auto again = mailbox().take_tag("send-text", 10s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->args["text"], resend_in(2));
}

// Failure texts come from the program and the service: they are shown as text, as they stand.
TEST_F(SigninPage, FailureTextsAreShownAsTextAndGiveTheButtonBack) {
  const std::string hostile = "<img src=x><b>bold</b> $& $' $` $1 $$ {seconds}";
  open_page();
  struct Case {
    const char* command;
    const char* fill;  // the fields, then the click
    const char* button;
  };
  for (const auto& c : {Case{"send_code", "$('email').value = 'me@example.org'; $('send').click()", "send"},
                        Case{"sign_in", "$('code').value = '123456'; $('go').click()", "go"}}) {
    SCOPED_TRACE(c.command);
    answer_next(c.command, fail(hostile));
    act(c.fill);
    auto d = dom_until([&](const json::Sorted& d) { return d["msg"] == hostile; });
    EXPECT_EQ(d["msg"], hostile);
    EXPECT_EQ(d["msgChildren"], 0);
    EXPECT_TRUE(d["bad"].get<bool>());
    EXPECT_FALSE(d["disabled"][c.button].get<bool>());
  }
}

TEST_F(SigninPage, SigningInNeedsBothFieldsAndKeepsTheButtonHeldOnSuccess) {
  open_page();
  struct Case {
    const char* email;
    const char* code;
  };
  for (const auto& c : {Case{"", "123456"}, Case{"me@example.org", ""}, Case{"  ", " \t "}}) {
    act(std::string("$('msg').textContent = ''; $('email').value = '") + c.email + "'; $('code').value = '" + c.code +
        "'; $('go').click()");
    auto d = dom_until([](const json::Sorted& d) { return d["msg"] != ""; });
    EXPECT_EQ(d["msg"], t("signin.need_both")) << c.email << "/" << c.code;
    EXPECT_TRUE(d["bad"].get<bool>());
  }
  EXPECT_TRUE(calls_of("sign_in").empty());

  act("$('email').value = ' me@example.org'; $('code').value = '123456 '; $('go').click()");
  auto d = dom_until([](const json::Sorted& d) { return d["msg"] == t("signin.signing_in"); });
  EXPECT_FALSE(d["bad"].get<bool>());
  EXPECT_TRUE(d["disabled"]["go"].get<bool>());
  ASSERT_TRUE(eventually([] { return calls_of("sign_in").size() == 1; }));
  EXPECT_EQ(calls_of("sign_in").at(0), (json::Sorted{{"code", "123456"}, {"email", "me@example.org"}}));
  answer_next("sign_in", json::Ordered(nullptr));
  ASSERT_TRUE(eventually([] {
    std::lock_guard g(script().m);
    return script().answers["sign_in"].empty();
  }));
  // Answered: the page leaves the rest to the program (which closes the window). The address and
  // the code went to the program only.
  d = dom();
  EXPECT_TRUE(d["disabled"]["go"].get<bool>());
  EXPECT_EQ(d["msg"], t("signin.signing_in"));
  EXPECT_EQ(d["stored"], 0);
}

// ---- the browser

TEST_F(SigninPage, BrowserSignInHoldsEveryControlAndShowsTheReopenLink) {
  for (const auto& [button, command] : {std::pair{"google", "sign_in_with_google"}, std::pair{"apple", "sign_in_with_apple"}}) {
    SCOPED_TRACE(command);
    open_page();
    act(std::string("$('") + button + "').click()");
    ASSERT_TRUE(eventually([&] { return calls_of(command).size() == 1; }));
    auto d = dom_until([](const json::Sorted& d) { return d["reopen"] == "visible"; });
    EXPECT_TRUE(all_disabled(d, true));
    EXPECT_EQ(d["msg"], t("signin.opening_browser"));
    EXPECT_FALSE(d["bad"].get<bool>());
    EXPECT_EQ(calls_of(command).at(0), json::Sorted::object());

    // The reopen link asks the program; its failure is said while the sign-in goes on.
    answer_next("reopen_signin_browser", fail(t("error.signin_timeout")));
    act("$('reopen').click()");
    d = dom_until([](const json::Sorted& d) { return d["msg"] == t("error.signin_timeout"); });
    EXPECT_TRUE(d["bad"].get<bool>());
    EXPECT_TRUE(all_disabled(d, true));
    EXPECT_EQ(d["reopen"], "visible");

    // The attempt fails: everything comes back, the link goes.
    answer_next(command, fail("<i>cancelled</i> $&"));
    d = dom_until([](const json::Sorted& d) { return d["reopen"] == "hidden"; });
    EXPECT_TRUE(all_disabled(d, false));
    EXPECT_EQ(d["msg"], "<i>cancelled</i> $&");
    EXPECT_TRUE(d["bad"].get<bool>());

    // A second attempt that succeeds: the link goes, the page changes nothing more.
    act(std::string("$('") + button + "').click()");
    ASSERT_TRUE(eventually([&] { return calls_of(command).size() == 2; }));
    answer_next(command, json::Ordered(nullptr));
    d = dom_until([](const json::Sorted& d) { return d["reopen"] == "hidden"; });
    EXPECT_TRUE(all_disabled(d, true));
    EXPECT_EQ(d["msg"], t("signin.opening_browser"));
    (void)page_window()->close();
    ASSERT_TRUE(eventually([] { return !page_window(); }));
  }
  EXPECT_EQ(calls_of("reopen_signin_browser").size(), 2u);
}

// A browser attempt that fails during the resend countdown gives back what it took, and no more:
// the send button stays held until the minute is over.
TEST_F(SigninPage, FailedBrowserAttemptLeavesTheCountdownRunning) {
  open_page();
  answer_next("send_code", json::Ordered(nullptr));
  act("$('email').value = 'me@example.org'; $('send').click()");
  dom_until([](const json::Sorted& d) { return d["msg"] == t("signin.code_sent"); });
  answer_next("sign_in_with_google", fail("refused"));
  act("$('google').click()");
  auto d = dom_until([](const json::Sorted& d) { return d["msg"] == "refused"; });
  EXPECT_TRUE(d["disabled"]["send"].get<bool>());
  for (const char* id : {"google", "apple", "email", "code", "go"}) EXPECT_FALSE(d["disabled"][id].get<bool>()) << id;
}

TEST_F(SigninPage, ProbeSeesWhatThePolicyRefuses) {
  // The check that the cases above rely on: an inline script the page did not ship is refused,
  // and the probe reports it.
  open_page();
  act("const s = document.createElement('script'); s.textContent = 'window.injected = 1'; document.body.appendChild(s)");
  auto r = mailbox().take_tag("violation", 20s);
  ASSERT_TRUE(r);
  EXPECT_NE(r->args.value("directive", "").find("script-src"), std::string::npos) << r->args.dump();
}

// ---- the look: ctest runs this suite on a light and on a dark desktop


// The X window of the sign-in window, found by its title.
std::string window_id() { return xwin::id_of(t("window.signin")); }

// A picture of the screen once the page has drawn its present state.
void screenshot(const std::string& png) { settled_screenshot(kSigninLabel, "root", png); }

class SigninLook : public SigninPage {};

TEST_F(SigninLook, ProviderButtonsLineUpAndMessagesMoveNothing) {
  const bool dark = std::getenv("SIGNIN_EXPECT_DARK") != nullptr;
  for (const char* locale : {"en", "zh-CN"}) {
    SCOPED_TRACE(locale);
    set_ui_locale(locale);
    open_page();
    auto d = dom();
    ASSERT_FALSE(d.empty());
    ASSERT_EQ(d["dark"].get<bool>(), dark) << "the desktop's colour scheme did not reach the page";
    auto& r = d["rects"];
    EXPECT_EQ(r["google"]["left"], r["apple"]["left"]);
    EXPECT_EQ(r["google"]["width"], r["apple"]["width"]);
    EXPECT_EQ(r["google"]["height"], 40);
    EXPECT_EQ(r["apple"]["height"], 40);
    EXPECT_EQ(r["email"]["height"], 36);
    EXPECT_EQ(r["code"]["height"], 36);
    EXPECT_EQ(r["go"]["height"], 38);
    // The two titles share their centre line, and each logo stands as far from its title.
    auto centre = [](const json::Sorted& b) { return b["left"].get<double>() + b["width"].get<double>() / 2; };
    ASSERT_EQ(d["titles"].size(), 2u);
    ASSERT_EQ(d["logos"].size(), 2u);
    EXPECT_NEAR(centre(d["titles"][0]), centre(d["titles"][1]), 0.5);
    for (int i : {0, 1}) EXPECT_GT(d["titles"][i]["left"].get<double>(), d["logos"][i]["left"].get<double>() + 15);
    EXPECT_EQ(d["ground"], dark ? "rgb(22, 32, 31)" : "rgb(255, 255, 255)");
    EXPECT_EQ(d["googleGround"], dark ? "rgb(19, 19, 20)" : "rgb(255, 255, 255)");
    EXPECT_EQ(d["googleInk"], dark ? "rgb(227, 227, 227)" : "rgb(31, 31, 31)");
    EXPECT_EQ(d["appleGround"], dark ? "rgb(255, 255, 255)" : "rgb(0, 0, 0)");
    EXPECT_EQ(d["appleInk"], dark ? "rgb(0, 0, 0)" : "rgb(255, 255, 255)");

    // What the screen shows: the window's ground and the Apple button, left of its logo.
    std::string id = window_id();
    ASSERT_FALSE(id.empty());
    auto [x, y, w, h] = xwin::geometry(id);
    std::string png = build_dir() + "/signin_" + (dark ? "dark_" : "light_") + locale + ".png";
    screenshot(png);
    EXPECT_EQ(xwin::pixel(png, x + 4, y + 4), dark ? "22,32,31" : "255,255,255");
    EXPECT_EQ(xwin::pixel(png, x + r["apple"]["left"].get<int>() + 24, y + r["apple"]["top"].get<int>() + 20),
              dark ? "255,255,255" : "0,0,0");

    // A message takes the line kept for it: nothing below moves.
    double reopen_top = r["reopen"]["top"].get<double>();
    act("$('send').click()");
    auto said = dom_until([](const json::Sorted& d) { return d["msg"] != ""; });
    EXPECT_EQ(said["rects"]["msg"]["height"], 34);
    EXPECT_EQ(said["rects"]["reopen"]["top"], reopen_top);
    EXPECT_EQ(said["msgColour"], dark ? "rgb(229, 137, 107)" : "rgb(176, 67, 43)");
    screenshot(build_dir() + "/signin_" + (dark ? "dark_" : "light_") + locale + "_message.png");

    // Busy with a browser sign-in: the reopen link shows in the room it always had.
    act("$('google').click()");
    auto busy = dom_until([](const json::Sorted& d) { return d["reopen"] == "visible"; });
    EXPECT_EQ(busy["rects"]["reopen"]["top"], reopen_top);
    screenshot(build_dir() + "/signin_" + (dark ? "dark_" : "light_") + locale + "_busy.png");
    answer_next("sign_in_with_google", fail("closed"));
    (void)page_window()->close();
    ASSERT_TRUE(eventually([] { return !page_window(); }));
  }
}

// ---- one real e-mail sign-in: the fake service sends the code, xdotool types it

void click(const std::string& id, const json::Sorted& rect) {
  auto [x, y, w, h] = xwin::geometry(id);
  int cx = x + int(rect["left"].get<double>() + rect["width"].get<double>() / 2);
  int cy = y + int(rect["top"].get<double>() + rect["height"].get<double>() / 2);
  sh("xdotool mousemove --sync " + std::to_string(cx) + " " + std::to_string(cy) + " click 1");
}

void type(const std::string& text) { sh("xdotool type --delay 40 -- '" + text + "'"); }

TEST(SigninEmail, SignsInWithTheCodeTheServiceSent) {
  use_real_commands();
  if (!session_state(app())) manage_session(app());
  auth::delete_session();
  fakes::FakeService fake;
  set_api_base_for_tests(fake.origin());
  std::string code = std::to_string(std::random_device{}() % 900000 + 100000);
  fake.with_state([&](fakes::FakeService::State& s) {
    s.verification_code = code;
    s.quota = {{"credits_remaining", 7}, {"credits_total", 10}};
  });
  set_ui_locale("en");
  open_page();
  std::string id = window_id();
  ASSERT_FALSE(id.empty());
  auto d = dom();

  click(id, d["rects"]["email"]);
  type("reader@example.org");
  click(id, d["rects"]["send"]);
  ASSERT_TRUE(fake.wait_for_requests("/api/v1/auth/email/send-code", 1, 60s));
  EXPECT_EQ(fake.requests_to("/api/v1/auth/email/send-code").at(0).json()["email"], "reader@example.org");
  d = dom_until([](const json::Sorted& d) { return d["msg"] == t("signin.code_sent"); });
  EXPECT_TRUE(d["disabled"]["send"].get<bool>());

  click(id, d["rects"]["code"]);
  type(code);
  click(id, d["rects"]["go"]);
  EXPECT_TRUE(eventually([] { return !page_window(); }, 60s)) << dom().dump();
  auto stored = auth::current_session();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->email, "reader@example.org");
  auto login = fake.requests_to("/api/v1/auth/email/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].json()["verification_code"], code);

  set_api_base_for_tests("");
  auth::delete_session();
  for (const auto& r : take_all("violation")) ADD_FAILURE() << "policy violation: " << r.args.dump();
  for (const auto& r : take_all("script-error")) ADD_FAILURE() << "script error: " << r.args.dump();
}

// ---- the keyboard: Enter in a field presses that field's button, as in any sign-in form

// Presses Enter in the focused field and waits until the page has handled it: a listener on the
// document hears a key only after the field's own.
void press_enter() {
  sh("xdotool key Return");
  ASSERT_TRUE(mailbox().take_tag("enter", 20s)) << "the page never saw the key";
}

TEST_F(SigninPage, EnterInAFieldPressesItsButtonUnlessThatIsHeld) {
  open_page();
  std::string id = window_id();
  ASSERT_FALSE(id.empty());
  act("document.addEventListener('keydown', (e) => { if (e.key === 'Enter')"
      " window.__VELLAMOR__.invoke('report', { tag: 'enter', field: e.target.id }); })");
  auto d = dom();

  // The address field: its Enter is the send button's press, checks included.
  click(id, d["rects"]["email"]);
  press_enter();
  d = dom_until([](const json::Sorted& d) { return d["msg"] != ""; });
  EXPECT_EQ(d["msg"], t("signin.need_email"));
  type(" me@example.org");
  press_enter();
  ASSERT_TRUE(eventually([] { return calls_of("send_code").size() == 1; }));
  EXPECT_EQ(calls_of("send_code").at(0), (json::Sorted{{"email", "me@example.org"}}));
  // Held while the code is asked for, and during the countdown after: Enter sends nothing.
  press_enter();
  answer_next("send_code", json::Ordered(nullptr));
  d = dom_until([](const json::Sorted& d) { return d["msg"] == t("signin.code_sent"); });
  EXPECT_TRUE(d["disabled"]["send"].get<bool>());
  press_enter();

  // The code field: its Enter signs in with both fields.
  click(id, d["rects"]["code"]);
  type("123456");
  press_enter();
  ASSERT_TRUE(eventually([] { return calls_of("sign_in").size() == 1; }));
  EXPECT_EQ(calls_of("sign_in").at(0), (json::Sorted{{"code", "123456"}, {"email", "me@example.org"}}));
  // Held while signing in: nothing; given back by a failure: Enter signs in again.
  press_enter();
  answer_next("sign_in", fail("wrong code"));
  dom_until([](const json::Sorted& d) { return d["msg"] == "wrong code" && !d["disabled"]["go"].get<bool>(); });
  press_enter();
  ASSERT_TRUE(eventually([] { return calls_of("sign_in").size() == 2; }));
  EXPECT_EQ(calls_of("send_code").size(), 1u);
  answer_next("sign_in", fail("wrong code"));
  ASSERT_TRUE(eventually([] {
    std::lock_guard g(script().m);
    return script().answers["sign_in"].empty();
  }));
  EXPECT_EQ(calls_of("sign_in").size(), 2u);
}

// An Enter that confirms an input method's composition belongs to the method (it ends the word being
// composed): it presses no button. First for real, with GTK's own input method (Ctrl+Shift+U and a
// code point's hex digits, which Enter confirms). Then the keydowns other methods and engines give the
// page, with the key Enter marked composing or with the key code 229 of a key the method took (either
// mark alone is enough), sent by the page's own script as a method's would reach the field; each
// case reads the button right after its key, as a press holds its button within the key's handling.
TEST_F(SigninPage, EnterThatConfirmsACompositionPressesNoButtonWhileAPlainEnterDoes) {
  open_page();
  std::string id = window_id();
  ASSERT_FALSE(id.empty());
  act("document.addEventListener('keyup', (e) => { if (e.key === 'Enter')"
      " window.__VELLAMOR__.invoke('report', { tag: 'enter-up', held: $('send').disabled, msg: $('msg').textContent,"
      " value: $('email').value }); })");
  click(id, dom()["rects"]["email"]);
  sh("xdotool key ctrl+shift+u");
  type("41");
  sh("xdotool key Return");
  auto up = mailbox().take_tag("enter-up", 20s);
  ASSERT_TRUE(up) << "the page never saw the key";
  EXPECT_EQ(up->args["value"], "A") << "the composition did not end in the field";
  EXPECT_FALSE(up->args["held"].get<bool>());
  EXPECT_EQ(up->args["msg"], "");

  act("$('email').value = 'me@example.org'; $('code').value = '123456'");
  struct Key {
    const char* what;
    const char* init;  // the KeyboardEvent's initialisation, as a script literal
    bool composing;    // the marks the keydown must carry, to be sure each case is the one it names
    int key_code;
  };
  const Key keys[] = {
      {"composing", "{ key: 'Enter', code: 'Enter', keyCode: 13, isComposing: true }", true, 13},
      {"key code 229", "{ key: 'Enter', code: 'Enter', keyCode: 229 }", false, 229},
      {"key code 229, composing", "{ key: 'Enter', code: 'Enter', keyCode: 229, isComposing: true }", true, 229},
      {"plain", "{ key: 'Enter', code: 'Enter', keyCode: 13 }", false, 13},
  };
  // Each field's Enter and the button it presses.
  const std::pair<const char*, const char*> fields[] = {{"email", "send"}, {"code", "go"}};
  for (const auto& [field, button] : fields)
    for (const Key& key : keys) {
      SCOPED_TRACE(std::string(field) + ", " + key.what);
      act(std::string("const e = new KeyboardEvent('keydown', Object.assign({ bubbles: true, cancelable: true }, ") +
          key.init + ")); $('" + field + "').focus(); $('" + field +
          "').dispatchEvent(e); window.__VELLAMOR__.invoke('report', { tag: 'keyed', composing: e.isComposing,"
          " keyCode: e.keyCode, held: $('" + button + "').disabled })");
      auto r = mailbox().take_tag("keyed", 20s);
      ASSERT_TRUE(r) << "the page never reported the key";
      ASSERT_EQ(r->args["composing"].get<bool>(), key.composing);
      ASSERT_EQ(r->args["keyCode"].get<int>(), key.key_code);
      const bool plain = !key.composing && key.key_code != 229;
      EXPECT_EQ(r->args["held"].get<bool>(), plain) << "pressed: " << button;
    }
  // Only the plain Enters called: once each, with the fields as they are.
  ASSERT_TRUE(eventually([] { return calls_of("send_code").size() == 1 && calls_of("sign_in").size() == 1; }));
  EXPECT_EQ(calls_of("send_code").at(0), (json::Sorted{{"email", "me@example.org"}}));
  EXPECT_EQ(calls_of("sign_in").at(0), (json::Sorted{{"code", "123456"}, {"email", "me@example.org"}}));
  answer_next("send_code", json::Ordered(nullptr));
  dom_until([](const json::Sorted& d) { return d["msg"] == t("signin.code_sent"); });
  answer_next("sign_in", fail("wrong code"));
  dom_until([](const json::Sorted& d) { return d["msg"] == "wrong code"; });
  EXPECT_EQ(calls_of("send_code").size(), 1u);
  EXPECT_EQ(calls_of("sign_in").size(), 1u);
}

}  // namespace

int main(int argc, char** argv) {
  install_commands();
  return shelltest::run_tests(argc, argv, {.pages = &vellamor_pages(), .on_command = commands::dispatch_command});
}
