// The page scheme, the bridge, scripts and events, over real WebKit windows on Xvfb.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "commands.h"
#include "i18n.h"
#include "platform/runtime.h"
#include "shell_fixture.h"

using namespace vellamor;
using namespace vellamor::shell;
using shelltest::app;
using shelltest::mailbox;
using shelltest::Report;

namespace {

// Opens windows on the running shell, evaluates scripts in their pages and checks what comes back
// as reports in the shared mailbox. A page's call first meets the fixture's "report" branch, then
// test_commands, and what neither takes goes on to the command table that main fills before the
// shell starts. The cases run on a second thread, so titles, addresses and status codes are read
// through run_on_main_and_wait. The counters are atomic because handlers and detached threads
// raise them while the cases read them. Cases also share the set of open windows, so a case closes
// what it opened before the next one starts.
std::atomic<int> foreign_calls{0};
// Raised when the script smuggled into a frame or a new window gets through to the handler; the
// case that plants it expects zero.
std::atomic<int> sneak_calls{0};
std::atomic<int> late_calls{0};
std::atomic<int> late_answers{0};

// Returning true means the call is taken, even if the answer comes later from another thread or
// not at all. Names without a branch here fall through to the command table, whose verdict is
// passed on.
bool test_commands(App&, const Call& call) {
  // Counted before the name is looked at, so a call by any name from a window labelled "foreign"
  // shows up. Two cases use that label and both expect zero.
  if (call.window() == "foreign") ++foreign_calls;
  if (call.name() == "echo") {
    call.resolve(json::Ordered(call.args()));
    return true;
  }
  if (call.name() == "nothing") {
    call.resolve_null();
    return true;
  }
  if (call.name() == "fail") {
    call.reject("Could not save.");
    return true;
  }
  if (call.name() == "slow") {
    // Answered from another thread, after the dispatcher has long returned.
    std::thread([call] {
      // The thread holds its own copy of the call, because the handler's reference ends when the
      // handler returns. The pause makes sure the answer comes well after that.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // With the argument lost, the answer would be -1, which neither expected value matches.
      call.resolve(json::Ordered{{"v", call.args().value("v", -1)}});
    }).detach();
    return true;
  }
  if (call.name() == "sneak") {
    ++sneak_calls;
    call.resolve_null();
    return true;
  }
  if (call.name() == "late") {
    // Raised before the thread starts, so a case that sees 1 still has most of the 800 ms to close
    // the window ahead of the answer.
    ++late_calls;
    // Answered after the test has closed the calling window.
    std::thread([call] {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      call.resolve(json::Ordered("too late"));
      // Raised after resolve has returned, so seeing 1 means the answer into the closed window was
      // really attempted and came back.
      ++late_answers;
    }).detach();
    return true;
  }
  if (call.name() == "dropped") {
    return true;  // taken and never answered: the shell's safety net answers
  }
  // Thrown on the dispatcher's own stack, before any answer; the page expects "command
  // handler_throws failed: handler broke".
  if (call.name() == "handler_throws") throw std::runtime_error("handler broke");
  // The first answer settles the call: the page expects "first" as a success, and neither the
  // second value nor the rejection may replace it.
  if (call.name() == "twice") {
    call.resolve(json::Ordered("first"));
    call.resolve(json::Ordered("second"));
    call.reject("third");
    return true;
  }
  return commands::dispatch_command(app(), call);
}

// Commands in the dispatcher's table with the argument kinds of the real ones.
void register_test_commands() {
  commands::register_inline("fit_signin_window", [](App&, const json::Sorted& args) -> commands::Answer {
    // A wrong type ends the body here with the argument's error: {height: '600'} is answered with
    // "expected a number, found string", while 612.5 is echoed back.
    double h = TRY(commands::arg_number(args, "fit_signin_window", "height"));
    return json::Ordered(h);
  });
  commands::register_inline("set_autostart", [](App&, const json::Sorted& args) -> commands::Answer {
    return json::Ordered(TRY(commands::arg_bool(args, "set_autostart", "on")));
  });
  commands::register_inline("delete_history_item", [](App&, const json::Sorted& args) -> commands::Answer {
    std::string id = TRY(commands::arg_string(args, "delete_history_item", "id"));
    // The page is expected to see just the translated text for the key; the detail "no such entry"
    // is not part of the answer compared.
    if (id == "bad") return fail(commands::report_command_error("history.delete_failed", "no such entry"));
    return json::Ordered(nullptr);
  });
  // Reads its argument with the JSON library's own checked getter, which throws on a mistyped value.
  commands::register_inline("read_count", [](App&, const json::Sorted& args) -> commands::Answer {
    // {n: 2} gives 3. A text value makes get throw, and an absent key makes at throw; both must
    // come back as a rejection of this one call.
    return json::Ordered(args.at("n").get<int>() + 1);
  });
  commands::register_inline("on_main", [](App& a, const json::Sorted&) -> commands::Answer {
    return json::Ordered(a.on_main_thread());
  });
  // Async bodies that end by an exception: a failure of their own, and a cancellation at their
  // await point as the runtime delivers it.
  commands::register_async("async_throws", [](App, json::Sorted) -> asio::awaitable<commands::Answer> {
    // Suspending first makes the exception leave a resumed coroutine, not the call that started
    // it, so the starter's own stack cannot catch it.
    co_await rt::sleep(std::chrono::milliseconds(50));
    throw std::runtime_error("boom");
  });
  commands::register_async("async_cancelled", [](App, json::Sorted) -> asio::awaitable<commands::Answer> {
    co_await rt::sleep(std::chrono::milliseconds(50));
    throw asio::system_error(asio::error::operation_aborted);
  });
  // Async: answered from a runtime thread, after a pause, with the argument it was given.
  commands::register_async("quota", [](App a, json::Sorted args) -> asio::awaitable<commands::Answer> {
    // The App and the arguments are parameters by value, so they live in the coroutine's frame and
    // outlast this pause. References to the caller's objects could dangle once the coroutine
    // resumes.
    co_await rt::sleep(std::chrono::milliseconds(300));
    auto n = commands::arg_number(args, "quota", "n");
    // A coroutine cannot use a plain return, so the argument error is handed on with co_return. It
    // is checked after the pause, so even a call without n is answered late.
    if (!n) co_return fail(n.error());
    co_return json::Ordered{{"main", a.on_main_thread()}, {"n", *n}};
  });
}

// Returns once the page itself has reported "loaded", so a script evaluated next finds the bridge
// and the page's helpers in place. The page must therefore send that report, or the wait runs into
// the mailbox's 30-second limit.
Window open(const std::string& label, const std::string& page) {
  auto w = app().build_window({.label = label, .url = page_url(page), .title = label, .inner_size = {320, 240}});
  EXPECT_TRUE(w) << (w ? "" : w.error());
  // Matched by label as well as tag, since "loaded" is sent by more than one window and another's
  // report must stay in the box.
  auto loaded = mailbox().take([&](const Report& r) { return r.window == label && r.args.value("tag", "") == "loaded"; });
  EXPECT_TRUE(loaded) << label << " did not load";
  return *w;
}

// The script has to make the page report under the same tag. Tags should not repeat within the
// program: the mailbox outlives the cases, and a leftover report with that tag would be taken for
// the new one. The window is not matched, so callers that care check r.window.
Report run(Window& w, const std::string& tag, const std::string& script) {
  EXPECT_TRUE(w.eval(script));
  auto r = mailbox().take_tag(tag);
  EXPECT_TRUE(r) << "no report " << tag;
  return r ? *r : Report{};
}

std::string title_of(Window& w) {
  // The explicit std::string return type copies the title while still on the main thread. WebKit
  // owns the text behind the pointer and may replace it as soon as the loop runs on.
  auto r = app().run_on_main_and_wait([&]() -> std::string {
    auto gw = w.gtk_window();
    if (!gw) return "";
    auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(*gw)));
    const char* t = webkit_web_view_get_title(view);
    // WebKit gives null for a page that has no title yet; callers that poll see an empty string
    // and try again.
    return t ? t : "";
  });
  return r ? *r : "";
}

}  // namespace

TEST(ShellBridge, CallsAreAnsweredWithJsonOrTheCommandsText) {
  Window w = open("calls", "bridge.html");
  struct Case {
    std::string script;
    bool ok;
    json::Sorted expect;
  };
  // Holds what could break a script's text on the way: double quotes, a script terminator and the
  // line separator U+2028, beside a boolean, a null and a fraction. The dumped JSON is pasted into
  // the script as a literal and must come back equal.
  const json::Sorted echoed = {{"a", 1}, {"s", "x \"y\" </script> \u2028"}, {"list", {true, nullptr, 2.5}}};
  std::vector<Case> cases = {
      {"run('t0', 'echo', " + json::dump(echoed) + ")", true, echoed},
      {"run('t1', 'echo')", true, json::Sorted::object()},  // absent arguments arrive as {}
      {"run('t2', 'nothing', {})", true, nullptr},
      {"run('t3', 'fail', {})", false, "Could not save."},
      {"run('t4', 'no_such_command', {})", false, "Command no_such_command not found"},
      {"run('t5', 'Echo', {})", false, "Command Echo not found"},
      {"run('t6', 'echo ', {})", false, "Command echo  not found"},
      {"run('t7', 'dropped', {})", false, "command dropped ended without an answer"},
      {"run('t8', 'twice', {})", true, "first"},
      // A handler that throws answers its call, and the program goes on serving the next one.
      {"run('t9', 'handler_throws', {})", false, "command handler_throws failed: handler broke"},
      {"run('t10', 'echo', {after: 'throw'})", true, json::Sorted{{"after", "throw"}}},
  };
  // The tag is built from the index while the scripts spell it out, so entry 7 must say 't7'. A
  // case inserted in the middle means renumbering those after it, or run waits for a tag that is
  // not sent.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].script);
    Report r = run(w, "t" + std::to_string(i), cases[i].script);
    // The default is the opposite of what is expected, so a report without "ok" fails instead of
    // passing by accident.
    EXPECT_EQ(r.args.value("ok", !cases[i].ok), cases[i].ok);
    if (cases[i].ok) {
      EXPECT_EQ(r.args["value"], cases[i].expect);
    } else {
      EXPECT_EQ(r.args["error"], cases[i].expect);
      EXPECT_EQ(r.args["type"], "string");  // the promise rejects with the text itself
    }
  }
  EXPECT_TRUE(w.close());
}

TEST(ShellBridge, AsyncAnswersFromOtherThreadsReachTheirOwnCalls) {
  Window w = open("async", "bridge.html");
  Report r = run(w, "both", "runBoth('both', 'slow', {v: 1}, {v: 2})");
  // Both calls sleep equally long on separate threads, so their answers may arrive in either
  // order; the values must still stand in the order of the calls.
  EXPECT_EQ(r.args["values"], (json::Sorted{{{"v", 1}}, {{"v", 2}}}));
  EXPECT_TRUE(w.close());
}

TEST(ShellBridge, ScriptsAndEventsReachOnlyTheNamedWindow) {
  Window a = open("wa", "bridge.html");
  Window b = open("wb", "bridge.html");

  // Evaluation in b runs in b only.
  Report r = run(b, "in-b", "run('in-b', 'echo', {w: 'b'})");
  EXPECT_EQ(r.window, "wb");
  // run has already taken b's report out of the box, so one still there would mean the script ran
  // a second time or in another window.
  EXPECT_EQ(mailbox().count([](const Report& x) { return x.args.value("tag", "") == "in-b"; }), 0u);

  // An event to a reaches a only; its payload arrives as the same JSON, quotes and script
  // terminators included.
  json::Ordered payload = {{"phase", "failed"}, {"detail", "it's \"bad\" </script><b>x</b>\n\u2028"}};
  ASSERT_TRUE(app().emit_to("wa", "ping", payload));
  auto got = mailbox().take_tag("ping");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->window, "wa");
  EXPECT_EQ(got->args["payload"], json::Sorted(payload));
  // The first report was taken above, so one arriving now would come from wb, or from a second
  // delivery to wa.
  EXPECT_FALSE(mailbox().take_tag("ping", std::chrono::milliseconds(1500)));

  // No window with that label: an error, and nobody hears it.
  EXPECT_FALSE(app().emit_to("nobody", "ping", payload));
  EXPECT_FALSE(mailbox().take_tag("ping", std::chrono::milliseconds(500)));
  EXPECT_TRUE(a.close());
  EXPECT_TRUE(b.close());
  // The handle outlives its window: using it after close gives an error that names the label.
  EXPECT_FALSE(a.eval("1"));
  EXPECT_EQ(a.eval("1").error(), "window wa not found");
}

TEST(ShellBridge, InitializationScriptsRunInTheWindowsPage) {
  auto w = app().build_window({.label = "init",
                               .url = page_url("bridge.html"),
                               .title = "init",
                               .init_scripts = {{"window.initRan = location.pathname;", true}}});
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(mailbox().take([](const Report& r) { return r.window == "init" && r.args.value("tag", "") == "loaded"; }));
  // The page's own script reads the variable here, which shows that the initialization script
  // shared its global scope and already had the page's location.
  Report r = run(*w, "init", "run('init', 'echo', {v: window.initRan})");
  EXPECT_EQ(r.args["value"]["v"], "/bridge.html");
  EXPECT_TRUE(w->close());
}

// Needs VELLAMOR_WORLD, XDG_DATA_HOME and XDG_CONFIG_HOME in the environment, as their values go
// straight into strings. The handler is a shell script that appends its first argument to a file,
// and the case reads that file back.
TEST(ShellApp, UrlOpenerHandsTheUrlToTheDesktopsHandler) {
  // A handler for the scheme vtest, registered the way desktops register them.
  std::string world = std::getenv("VELLAMOR_WORLD");
  std::string opened = world + "/opened";
  std::string script = world + "/opener.sh";
  {
    // The inner block closes the stream, so the script is completely written before its mode
    // changes and before anything tries to execute it.
    std::ofstream s(script);
    s << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened << "'\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::string apps = std::string(std::getenv("XDG_DATA_HOME")) + "/applications";
  std::filesystem::create_directories(apps);
  {
    std::ofstream d(apps + "/vellamor-opener-test.desktop");
    d << "[Desktop Entry]\nType=Application\nName=Opener test\nExec=" << script
      << " %u\nMimeType=x-scheme-handler/vtest;\nNoDisplay=true\n";
  }
  {
    std::filesystem::create_directories(std::getenv("XDG_CONFIG_HOME"));
    std::ofstream m(std::string(std::getenv("XDG_CONFIG_HOME")) + "/mimeapps.list");
    m << "[Default Applications]\nx-scheme-handler/vtest=vellamor-opener-test.desktop\n";
  }
  // The query holds a percent escape, a question mark and an ampersand; the comparison below fails
  // if a step on the way decodes, splits or cuts it.
  auto r = app().open_url("vtest://sign-in?state=a%20b&x=1");
  ASSERT_TRUE(r) << r.error();
  std::string got;
  // The handler is a separate process, so its file may not exist yet when open_url returns; each
  // poll opens it afresh.
  EXPECT_TRUE(shelltest::eventually([&] {
    std::ifstream in(opened);
    std::getline(in, got);
    return !got.empty();
  }));
  EXPECT_EQ(got, "vtest://sign-in?state=a%20b&x=1");
  EXPECT_FALSE(app().open_url("vnohandler://x"));
}

TEST(ShellBridge, PagesOutsideTheEmbeddedSetCannotCallTheProgram) {
  std::string page =
      "data:text/html,<title>start</title><script>"
      "window.__VELLAMOR__.invoke('echo', {}).then(() => document.title = 'answered', "
      "(e) => document.title = 'refused: ' + e);</script>";
  // The title is this page's only way to tell the result, since a report would itself be a call.
  // It starts as "start", and the invoke must exist and reject for it to become "refused: ...".
  auto w = app().build_window({.label = "foreign", .url = page, .title = "foreign", .inner_size = {200, 100}});
  ASSERT_TRUE(w) << w.error();
  EXPECT_TRUE(shelltest::eventually([&] { return title_of(*w).starts_with("refused"); })) << title_of(*w);
  EXPECT_EQ(title_of(*w), "refused: this page may not call the program");
  EXPECT_EQ(foreign_calls.load(), 0);
  EXPECT_TRUE(w->close());
}

TEST(ShellPages, UnknownAddressGetsOurNotFoundPageWhichCannotCallTheProgram) {
  // The markup in the query would run a script if the not-found page echoed the address unescaped.
  const std::string address = page_url("nope.html") + "?<img src=x onerror=alert(1)>";
  auto w = app().build_window({.label = "foreign", .url = address, .title = "missing", .inner_size = {200, 100}});
  ASSERT_TRUE(w) << w.error();
  EXPECT_TRUE(shelltest::eventually([&] { return title_of(*w) == "Not found"; })) << title_of(*w);
  auto status = app().run_on_main_and_wait([&]() -> int {
    auto gw = w->gtk_window();
    if (!gw) return 0;
    auto* main = webkit_web_view_get_main_resource(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(*gw))));
    auto* response = main ? webkit_web_resource_get_response(main) : nullptr;
    // Zero stands for a window or response that is not there, and cannot be mistaken for the
    // expected 404.
    return response ? static_cast<int>(webkit_uri_response_get_status_code(response)) : 0;
  });
  EXPECT_EQ(status.value_or(0), 404);
  // The pages' policy is in force: no string is run as code.
  ASSERT_TRUE(w->eval("try { eval('1'); document.title = 'eval ran'; } catch (e) { document.title = 'eval refused'; }"));
  // Waits for either outcome, as both titles begin with "eval"; the exact comparison then tells
  // them apart without waiting out the limit on a wrong one.
  EXPECT_TRUE(shelltest::eventually([&] { return title_of(*w).starts_with("eval"); })) << title_of(*w);
  EXPECT_EQ(title_of(*w), "eval refused");
  ASSERT_TRUE(w->eval("window.__VELLAMOR__.invoke('echo', {}).then(() => document.title = 'answered', "
                      "(e) => document.title = 'refused: ' + e);"));
  // The title left by the step before is "eval refused", which does not start with "refused", so
  // this wait cannot end on the old text.
  EXPECT_TRUE(shelltest::eventually([&] { return title_of(*w).starts_with("refused"); })) << title_of(*w);
  EXPECT_EQ(title_of(*w), "refused: this page may not call the program");
  EXPECT_EQ(foreign_calls.load(), 0);
  EXPECT_TRUE(w->close());
}

TEST(ShellPages, PolicyAdmitsWhatThePagesUseAndNothingElse) {
  Window w = open("csp", "bridge.html");  // any window; the csp page reports on load
  auto c = app().build_window({.label = "cspw", .url = page_url("csp.html"), .title = "csp", .inner_size = {300, 200}});
  ASSERT_TRUE(c) << c.error();
  auto r = mailbox().take_tag("csp");
  ASSERT_TRUE(r);
  const auto& a = r->args;
  EXPECT_EQ(a["origin"], "vellamor://app");
  EXPECT_EQ(a["inline"], true);      // inline script admitted by its build-time hash
  EXPECT_EQ(a["external"], true);    // script from the page set ('self')
  EXPECT_EQ(a["eval"], false);       // the policy is in force
  EXPECT_EQ(a["injected"], false);   // an inline script without a hash
  EXPECT_EQ(a["handler"], false);    // inline event handler attributes
  // The colours differ from check to check, so a value shows which styling route took effect and
  // not merely that one did.
  EXPECT_EQ(a["styled"], "rgb(1, 2, 3)");   // the style element with its nonce
  EXPECT_EQ(a["attr"], "rgb(4, 5, 6)");     // style attributes: 'unsafe-inline' kept in force
  EXPECT_EQ(a["cssom"], "rgb(10, 11, 12)");
  EXPECT_EQ(a["rect"], "rgb(7, 8, 9)");
  EXPECT_EQ(a["remote"], "refused");
  std::string nonce = a.value("nonce", "");
  // The placeholder belongs to the packed page; seeing it here would mean the page was served
  // without a nonce of its own.
  EXPECT_NE(nonce, std::string(kNoncePlaceholder));
  EXPECT_GE(nonce.size(), 20u);
  EXPECT_TRUE(c->close());
  EXPECT_TRUE(w.close());
}

TEST(ShellPages, PolicyHeaderAddsHashesAndNonceOnlyWhereTheyChangeNothingElse) {
  // With no script-src present, one is added that repeats the sources of default-src: a script-src
  // replaces that fallback, so hashes alone would shut out the page set's own scripts. The nonce
  // N1 is left out, because browsers ignore 'unsafe-inline' in a directive that also has a nonce.
  EXPECT_EQ(page_policy(kPagePolicy, "'sha256-AAA' 'sha256-BBB'", "N1"),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-AAA' 'sha256-BBB'");
  EXPECT_EQ(page_policy(kPagePolicy, "", "N1"), "default-src 'self'; style-src 'self' 'unsafe-inline'");
  // Here style-src has no 'unsafe-inline' to lose, so the nonce is added.
  EXPECT_EQ(page_policy("default-src 'self'; style-src 'self'", "'sha256-A'", "N1"),
            "default-src 'self'; style-src 'self' 'nonce-N1'; script-src 'self' 'sha256-A'");
  // A hash would switch off 'unsafe-inline' just as a nonce does, so this directive comes back
  // unchanged.
  EXPECT_EQ(page_policy("script-src 'self' 'unsafe-inline'", "'sha256-A'", ""), "script-src 'self' 'unsafe-inline'");
  EXPECT_NE(new_nonce(), new_nonce());
}

TEST(ShellPages, EveryPackedPageDecompressesToItsSize) {
  const PageSet& pages = test_pages();
  ASSERT_GE(pages.count, 4u);
  for (std::size_t i = 0; i < pages.count; ++i) {
    auto bytes = page_bytes(pages.entries[i]);
    ASSERT_TRUE(bytes) << pages.entries[i].path;
    EXPECT_EQ(bytes->size(), pages.entries[i].raw_size);
  }
  ASSERT_NE(find_page(pages, "/csp.html"), nullptr);
  EXPECT_NE(std::string(find_page(pages, "/csp.html")->script_hashes), "");
  // Wrapping one side in std::string makes the comparison one of text, not of pointers.
  EXPECT_EQ(std::string(find_page(pages, "/page.js")->mime), "text/javascript; charset=utf-8");
  EXPECT_EQ(find_page(pages, "/nope.html"), nullptr);
}

TEST(ShellMain, RunOnMainAndWaitRunsInlineOnTheMainThreadAndReturnsValues) {
  auto r = app().run_on_main_and_wait([] {
    // Already on the main thread: a nested wait runs at once instead of deadlocking.
    auto inner = app().run_on_main_and_wait([] { return app().on_main_thread(); });
    return inner && *inner;
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  // The cases run on the fixture's second thread, so the same question asked here has the other
  // answer.
  EXPECT_FALSE(app().on_main_thread());
  struct Value {
    int n;
  };
  // State is looked up by type. Value is local to this case, so it cannot collide with state
  // managed elsewhere, while a type nobody has managed gives null.
  app().manage(std::make_shared<Value>(Value{7}));
  ASSERT_TRUE(app().state<Value>());
  EXPECT_EQ(app().state<Value>()->n, 7);
  EXPECT_EQ(app().state<std::string>(), nullptr);
}

TEST(Dispatcher, ArgumentsAreTakenBeforeTheBodyWithExactErrors) {
  Window w = open("dispatch", "bridge.html");
  struct Case {
    std::string call;
    bool ok;
    json::Sorted expect;
  };
  std::vector<Case> cases = {
      {"'fit_signin_window', {height: 600}", true, 600.0},
      {"'fit_signin_window', {height: 612.5, extra: 'ignored'}", true, 612.5},
      {"'fit_signin_window', {height: '600'}", false,
       "invalid args `height` for command `fit_signin_window`: expected a number, found string"},
      {"'set_autostart'", false,
       "invalid args `on` for command `set_autostart`: command set_autostart missing required key on"},
      {"'set_autostart', {on: 1}", false, "invalid args `on` for command `set_autostart`: expected a boolean, found number"},
      {"'set_autostart', {on: false}", true, false},
      {"'delete_history_item', {id: null}", false,
       "invalid args `id` for command `delete_history_item`: expected a string, found null"},
      {"'delete_history_item', {id: 'x'}", true, nullptr},
      {"'delete_history_item', {id: 'bad'}", false, t("history.delete_failed")},
      {"'on_main'", true, true},  // inline bodies run on the main thread
      {"'read_count', {n: 2}", true, 3},
      // A body that throws answers with its failure; the next call is served as usual.
      {"'read_count', {n: 'two'}", false,
       "command read_count failed: [json.exception.type_error.302] type must be number, but is string"},
      {"'read_count', {}", false,
       "command read_count failed: [json.exception.out_of_range.403] key 'n' not found"},
      {"'read_count', {n: 4}", true, 5},
      {"'quota', {n: 3}", true, json::Sorted{{"main", false}, {"n", 3.0}}},
      {"'quota'", false, "invalid args `n` for command `quota`: command quota missing required key n"},
      {"'async_throws'", false, "command async_throws failed: boom"},
      {"'async_cancelled'", false, "command async_cancelled failed: " + std::string(asio::system_error(asio::error::operation_aborted).what())},
      {"'Quota', {}", false, "Command Quota not found"},
      {"'quota ', {}", false, "Command quota  not found"},
      {"' quota', {}", false, "Command  quota not found"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].call);
    // The tag comes from the index and is put into the script here, so cases can be added or moved
    // freely, unlike in the bridge's table.
    std::string tag = "d" + std::to_string(i);
    Report r = run(w, tag, "run('" + tag + "', " + cases[i].call + ")");
    EXPECT_EQ(r.args.value("ok", !cases[i].ok), cases[i].ok);
    // The last cases differ from a known name by a capital or a blank; the error must repeat the
    // name exactly as sent, so names are neither trimmed nor folded.
    EXPECT_EQ(r.args[cases[i].ok ? "value" : "error"], cases[i].expect);
  }
  // Two async calls in quick succession: each gets its own answer.
  Report both = run(w, "two", "runBoth('two', 'quota', {n: 1}, {n: 2})");
  // "main" is false because the body resumes on a runtime thread; the two n values show that
  // arguments and answers were not swapped.
  EXPECT_EQ(both.args["values"], (json::Sorted{{{"main", false}, {"n", 1.0}}, {{"main", false}, {"n", 2.0}}}));
  EXPECT_TRUE(w.close());
}

TEST(ShellBridge, CallsWhoseWindowClosedAreAnsweredIntoNothing) {
  Window w = open("closing", "bridge.html");
  // One call answered from a plain thread, one by an async command on the runtime; the window
  // goes away while both are in flight.
  ASSERT_TRUE(w.eval("run('late', 'late', {}); run('q', 'quota', {n: 1});"));
  // Closing sooner could destroy the page before its call was posted. The poll runs every 50 ms,
  // so the close comes well inside the 800 ms pause.
  ASSERT_TRUE(shelltest::eventually([] { return late_calls.load() == 1; }));
  ASSERT_TRUE(w.close());
  EXPECT_TRUE(shelltest::eventually([] { return late_answers.load() == 1; }));
  // The answers went nowhere, and the program serves the next window as before.
  Window next = open("after-close", "bridge.html");
  Report r = run(next, "served", "run('served', 'quota', {n: 2})");
  EXPECT_EQ(r.args["value"], (json::Sorted{{"main", false}, {"n", 2.0}}));
  // A report under this tag could come only from the closed page's script, so none may turn up
  // even now that its call has been answered.
  EXPECT_FALSE(mailbox().take_tag("late", std::chrono::milliseconds(200)));
  EXPECT_TRUE(next.close());
}

// A page on loopback, served to whoever asks until the process ends; answers its port.
int serve_foreign_page() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still zero, which lets the system choose a free one; a failure of any of
  // the three steps is answered with -1.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) return -1;
  socklen_t len = sizeof addr;
  // Reads back the port the system chose, in network byte order, hence the ntohs on return.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread([fd] {
    // The title is "escaped", so a navigation that gets here would also show in the window's
    // title.
    const std::string page =
        "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n<title>escaped</title>elsewhere";
    for (;;) {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)!read(c, buf, sizeof buf);
      (void)!write(c, page.data(), page.size());
      close(c);
    }
  }).detach();
  return ntohs(addr.sin_port);
}

TEST(ShellBridge, EmbeddedPagesNeitherLeaveNorFrameOtherContent) {
  int port = serve_foreign_page();
  ASSERT_GT(port, 0);
  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(port) + "/";
  Window w = open("stay", "bridge.html");
  // The doubled backslash leaves \x22 in the script, which JavaScript turns into a double quote
  // inside its single-quoted string. The markup thus gets its quotes without ending a string on
  // either level.
  const std::string sneak = "<script>window.webkit.messageHandlers.vellamor.postMessage([\\x22sneak\\x22, \\x22{}\\x22]);"
                            "document.title = \\x22escaped\\x22;</script>";
  // A script navigation to another page, a link, a frame and a new window: none of them lands.
  ASSERT_TRUE(w.eval("window.marker = 'kept';"
                     "const f = document.createElement('iframe'); f.src = 'data:text/html," + sneak + "';"
                     "document.body.appendChild(f);"
                     "window.opened = window.open('data:text/html," + sneak + "');"
                     "location.href = '" + elsewhere + "';"
                     // later, by the page's own timer: no user gesture any more
                     "setTimeout(() => { location.href = '" + elsewhere + "'; }, 1500);"));
  auto uri = [&] {
    auto r = app().run_on_main_and_wait([&]() -> std::string {
      auto gw = w.gtk_window();
      if (!gw) return "";
      const char* u = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(*gw))));
      return u ? u : "";
    });
    return r ? *r : "";
  };
  // Nothing to wait for when nothing happens: give a navigation ample time to show.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    // Checked on each round, so a navigation that lands and is then undone can be seen too. The
    // five seconds reach well past the page's 1.5-second timer.
    EXPECT_EQ(uri(), page_url("bridge.html"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The marker lives in the page's global scope and would be gone after a reload, even one to the
  // same address. A refused window.open returns null.
  Report r = run(w, "stayed", "run('stayed', 'echo', {m: window.marker, opened: window.opened === null})");
  EXPECT_EQ(r.window, "stay");
  EXPECT_EQ(r.args["value"], (json::Sorted{{"m", "kept"}, {"opened", true}}));
  EXPECT_EQ(title_of(w), "bridge");
  EXPECT_EQ(sneak_calls.load(), 0);
  // Also requires that the cases before this one closed their windows, since the list covers the
  // whole program.
  EXPECT_EQ(app().window_labels(), std::vector<std::string>{"stay"});
  EXPECT_TRUE(w.close());
}

int main(int argc, char** argv) {
  // The table is filled before the shell exists, so the commands are in place before the first
  // page can call them.
  register_test_commands();
  return shelltest::run_tests(argc, argv, {.on_command = test_commands});
}
