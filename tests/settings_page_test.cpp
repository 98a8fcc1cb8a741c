// The settings page as the user meets it: the program's own page served on the page scheme into
// a real WebKitGTK window (built by open_settings_window), talking through the bridge to the real
// dispatcher. The texts, settings and languages come from the program's own commands; the
// account, history, talk-key and system commands answer from a script here. Every page carries a
// probe that reports security-policy violations and script errors; none may occur.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "commands.h"
#include "hotkey_route.h"
#include "i18n.h"
#include "languages.h"
#include "platform/runtime.h"
#include "registrations.h"
#include "settings.h"
#include "settings_window.h"
#include "ui_commands.h"
#include "page_fixture.h"
#include "windows.h"
#include "xwin.h"

// Drives the settings page in a live window and checks it from two sides: the command calls it
// makes, kept in one shared script of answers, and its DOM, read back as a JSON snapshot. A case
// sets answers, opens the page, acts through injected statements or key presses, then polls until
// the snapshot fits. Answers have to be set before the action that makes the page ask for them.
// The scripted commands are registered in main before the tests run, and a case that replaces a
// further command registers them afresh when done. The fixture resets script and locale before a
// case and closes the page after it.
const vellamor::shell::PageSet& vellamor_pages();

using namespace vellamor;
using namespace std::chrono_literals;
using namespace shelltest;

namespace {

// ---- commands with scripted answers

// Each scripted command has a standing answer, set by the case; a held command waits until it
// is released (a command still running). Every call is recorded.
struct Script {
  // Guards the three containers below. Cases change them while command coroutines read answers and
  // add calls, so whoever reaches them through script() has to take this lock first.
  std::mutex m;
  // One answer per command name, reused for repeated calls until it is replaced. A name without an
  // entry makes the command fail, which differs from an entry holding null: that is a success with
  // nothing to return.
  std::map<std::string, commands::Answer> answers;
  // Checked before the answer is looked up, so an answer set while the command is held is the one
  // it gives on release.
  std::set<std::string> held;
  // In order of arrival. A call is entered before the hold is checked, so a held command already
  // counts; cases use this to know that the page is waiting.
  std::vector<std::pair<std::string, json::Sorted>> calls;
};
// A function-local static, so all helpers share one instance, built on first use. The reference
// comes back unlocked: locking is up to the caller.
Script& script() {
  static Script s;
  return s;
}

// Replaces the standing answer. A call that has not read its answer yet, held ones included, gets
// the new one, so change an answer only after an earlier call has taken its own.
void answer(const std::string& name, commands::Answer a) {
  std::lock_guard g(script().m);
  script().answers.insert_or_assign(name, std::move(a));
}
// Releasing wakes nobody: the waiting coroutine polls, so its answer leaves up to about 20 ms
// later. Set the answer first and release second, or the command may return the old one.
void hold(const std::string& name, bool on) {
  std::lock_guard g(script().m);
  if (on)
    script().held.insert(name);
  else
    script().held.erase(name);
}

// Copies the matching arguments under the lock, so the result stays valid while the page makes
// further calls. at(0) on an empty result throws, which is why cases wait for the call, or for its
// effect in the page, before they index.
std::vector<json::Sorted> calls_of(const std::string& name) {
  std::lock_guard g(script().m);
  std::vector<json::Sorted> out;
  for (auto& [n, args] : script().calls)
    if (n == name) out.push_back(args);
  return out;
}
// Counts since default_answers last cleared the record, so each case starts from zero.
std::size_t count_of(const std::string& name) { return calls_of(name).size(); }

// Names not listed here keep what install_commands registered, such as ui_bundle and
// save_settings. A name added here also needs an answer in default_answers or in the case;
// preview_promotion and send_diagnostic_report have no default and fail until a case sets one.
const char* const kScripted[] = {"account_email", "auth_status", "quota", "get_history", "copy_history_item",
                                 "delete_history_item", "clear_history", "show_signin", "sign_out", "hotkey_status",
                                 "set_hotkey", "configure_hotkey", "open_keyboard_help", "autostart_state",
                                 "set_autostart", "export_diagnostics", "open_language_picker", "preview_promotion",
                                 "redeem_promotion", "send_diagnostic_report"};

// Records the call, then looks every 20 ms whether the command is still held, and returns the
// standing answer once it is not. The parameters are taken by value because the coroutine lives on
// past the call that started it; references could dangle after the first suspension.
asio::awaitable<commands::Answer> scripted(std::string name, json::Sorted args) {
  {
    // The inner block drops the lock before the coroutine can suspend. A mutex kept across
    // co_await would block the cases and might be unlocked on another thread than the one that
    // locked it.
    std::lock_guard g(script().m);
    script().calls.emplace_back(name, std::move(args));
  }
  // A case that fails before it releases a command must not leave this coroutine waiting for good;
  // after a minute it ends with a failure naming the command.
  auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    {
      // Hold and answer are read under one lock. A case that sets an answer and then releases can
      // therefore rely on the new answer being seen together with the release.
      std::lock_guard g(script().m);
      if (!script().held.contains(name)) {
        // Looked up again on each pass and not remembered from the start, so the answer is the one
        // standing at release, not the one standing when the call came in.
        auto it = script().answers.find(name);
        if (it == script().answers.end()) co_return commands::Answer(fail("no scripted answer for " + name));
        co_return it->second;
      }
    }
    // Gives the thread back between looks. By now the lock is released, so hold and answer can get
    // in.
    co_await rt::sleep(20ms);
  }
  co_return commands::Answer(fail("held too long: " + name));
}

// The shape of a hotkey_status answer. The defaults describe a route that works: no detail text,
// no command to show in the banner, and no keyboard help row.
json::Ordered hotkey_answer(const std::string& route, const std::string& display, const std::string& detail = "",
                            const std::string& command = "", bool keyboard_help = false) {
  return json::Ordered{{"route", route},       {"display", display}, {"detail", detail},
                       {"command", command},   {"keyboard_help", keyboard_help}};
}

// The dates are JSON values rather than strings so that the default nullptr becomes JSON null,
// meaning no date. The last three fields are fixed, as the cases here check nothing that depends
// on them.
json::Ordered quota_answer(long remaining, long total, bool unlimited = false, json::Ordered restore = nullptr,
                           long bonus = 0, json::Ordered expiry = nullptr) {
  return json::Ordered{{"credits_remaining", remaining},
                       {"credits_unlimited", unlimited},
                       {"credits_total", total},
                       {"credits_restore_at", restore},
                       {"bonus_credits_remaining", bonus},
                       {"bonus_credits_next_expiry", expiry},
                       {"max_input_seconds", 120},
                       {"upload_audio_format", "opus"},
                       {"upload_streaming", false}};
}

// Resets answers, holds and recorded calls in one locked step. The entries are written straight
// into the map because answer() takes the same mutex, which is not recursive: calling it from here
// would lock it twice on one thread.
void default_answers() {
  std::lock_guard g(script().m);
  auto& a = script().answers;
  a.clear();
  script().held.clear();
  script().calls.clear();
  a.insert_or_assign("account_email", json::Ordered("me@example.org"));
  a.insert_or_assign("auth_status", json::Ordered(true));
  // The boot case relies on these numbers: 7 left of 10 shows as "7", "/ 10" and a bar of 70%.
  a.insert_or_assign("quota", quota_answer(7, 10));
  a.insert_or_assign("get_history", json::Ordered::array());
  a.insert_or_assign("hotkey_status", hotkey_answer("native", "Ctrl+Alt+Space"));
  a.insert_or_assign("autostart_state", json::Ordered(true));
  a.insert_or_assign("set_autostart", json::Ordered(true));
  a.insert_or_assign("export_diagnostics", json::Ordered("/home/user/.config/Vellamor/diagnostics.json"));
  // Commands that succeed without a value. They still need an entry, since a missing one would
  // turn the click into a failure text on the page.
  for (const char* name : {"copy_history_item", "delete_history_item", "clear_history", "show_signin", "sign_out",
                           "set_hotkey", "configure_hotkey", "open_keyboard_help", "open_language_picker",
                           "redeem_promotion"})
    a.insert_or_assign(name, json::Ordered(nullptr));
}

// The order matters: install_commands registers the program's commands, and the loop then puts the
// scripted ones in place of some of them. Calling it again undoes a replacement made by a case,
// which is how ui_bundle and save_settings come back.
void use_scripted_commands() {
  install_commands();
  for (const char* name : kScripted)
    commands::register_async(name, [name = std::string(name)](shell::App, json::Sorted args) {
      // The name is copied into the coroutine's own parameter, so a pending call does not depend
      // on this lambda still being registered.
      return scripted(name, std::move(args));
    });
}

// ---- the page

// Reports what the page must never do, from the start of every document, and the end of boot.
const std::string kProbe = page_probe(
    "  window.addEventListener('settings-booted', () => report('booted', { hash: location.hash }));");

// Looked up on each use and not kept, because cases close the window and open it again, which
// would leave a stored handle pointing at the old one.
std::optional<shell::Window> page_window() { return app().window(kSettingsLabel); }

// Waits until the window is really gone. With one still open, the next open_settings_window would
// only move the existing page, so no new document would start and neither the init scripts nor a
// "booted" report would come.
void close_page() {
  // The result of close is dropped on purpose; the wait below is the check, and it also passes at
  // once when there was no window.
  if (auto w = page_window()) (void)w->close();
  ASSERT_TRUE(eventually([] { return !page_window(); }));
}

struct Open {
  // The program's enum, which can be named plainly here because the fixture of the same name is
  // declared further down. When empty, the program is asked for no particular section.
  std::optional<SettingsPage> page;
  // Pasted unchanged behind "window.SETTINGS_TIMING = ", so "{ captureMs: 60000 }" has to be a
  // complete script value. Empty leaves the variable unset.
  std::string timing;    // a replacement of the page's timers, as a script literal
  // Written without the leading '#', which open_page adds. It lands inside a single-quoted script
  // string, so it must hold no quote or backslash.
  std::string fragment;  // a fragment put in place before the page runs
  // Set to false when the boot is held up or made to fail, because the wait in open_page would
  // then run into its limit.
  bool booted = true;    // wait for the end of boot
};

// Opens the settings window as the program does and waits for the end of its boot.
void open_page(const Open& o = {}) {
  // The probe comes first so that its listeners are in place before another script of this list
  // runs.
  std::vector<shell::InitScript> scripts{{kProbe, true}};
  if (!o.timing.empty()) scripts.push_back({"window.SETTINGS_TIMING = " + o.timing + ";", true});
  if (!o.fragment.empty()) scripts.push_back({"history.replaceState(null, '', '#" + o.fragment + "');", true});
  // Has to come before open_settings_window: the scripts must be known when the document starts,
  // since the page reads its timings and fragment during start-up.
  set_window_init_scripts_for_tests(kSettingsLabel, std::move(scripts));
  // Throws away "booted" reports left by earlier pages, so the wait below can only be met by the
  // page about to open.
  take_all("booted");
  open_settings_window(app(), o.page);
  if (o.booted) {
    // An ASSERT in a helper leaves only the helper. The calling case goes on, so its own checks
    // must cope with a page that did not finish.
    ASSERT_TRUE(mailbox().take_tag("booted", 60s)) << "the page never finished its boot";
  }
}

// Runs a statement in the page; `$` reaches its elements by id.
void act(const std::string& statement) { act_in(kSettingsLabel, statement); }

// The value of an expression evaluated in the page (its own functions are reachable).
json::Sorted value_of(const std::string& expression) {
  // Gives each evaluation a tag of its own. If "value1" times out and its report arrives late, the
  // next call waits for "value2" and cannot mistake the old report for its answer.
  static int n = 0;
  std::string tag = "value" + std::to_string(++n);
  // Without a window the result is null. An expression that throws comes back as an object with a
  // "thrown" field, and undefined is sent as null because JSON has no undefined, so there is a
  // report to wait for in these cases too.
  auto w = page_window();
  if (!w) return nullptr;
  (void)w->eval("(async () => { let value; try { value = await (" + expression +
                "); } catch (e) { value = { thrown: String(e) }; }"
                " window.__VELLAMOR__.invoke('report', { tag: '" + tag + "', value: value === undefined ? null : value }); })()");
  auto r = mailbox().take_tag(tag, 10s);
  // A page that stays silent gives a plain string, so a comparison prints "no answer" instead of
  // crashing, and dom() can tell it from a snapshot because it is not an object.
  return r ? r->args["value"] : json::Sorted("no answer");
}

// The page's state, read from its DOM.
json::Sorted dom() {
  // The expression runs without awaiting anything, so all fields show the page at one moment.
  // Texts are keyed by translation key: if two elements share a key, the later one in the document
  // wins. A hidden toast reads as null, and a history row without a ".said" child, such as the
  // placeholder for an empty list, reports its whole text as "said".
  auto d = value_of(R"JS((() => {
    const $ = (id) => document.getElementById(id);
    const texts = {}; for (const el of document.querySelectorAll('[data-i18n]')) texts[el.dataset.i18n] = el.textContent;
    const htmls = {}; for (const el of document.querySelectorAll('[data-i18n-html]')) htmls[el.dataset.i18nHtml] = el.innerHTML;
    const attrs = {}; for (const el of document.querySelectorAll('[data-i18n-attr]')) {
      const [name, key] = el.dataset.i18nAttr.split(':'); attrs[key] = el.getAttribute(name); }
    const shown = ['account', 'dictation', 'history', 'hotkey', 'general'].filter((p) => !$('page-' + p).hidden);
    const selected = Array.from(document.querySelectorAll('[data-page][aria-selected="true"]')).map((e) => e.dataset.page);
    const line = (id) => ({ text: $(id).textContent, warn: $(id).classList.contains('warn') });
    const dialog = (name, input) => ({ open: $(name + '-dialog').open, input: $(input).value,
      inputDisabled: $(input).disabled, submit: $(name + '-submit').textContent,
      submitDisabled: $(name + '-submit').disabled, closeDisabled: $(name + '-close').disabled,
      status: line(name + '-status') });
    return {
      lang: document.documentElement.lang, title: document.title, hash: location.hash, texts, htmls, attrs,
      shown, selected, focused: document.activeElement ? document.activeElement.id : '',
      email: $('email').textContent, signin: !$('signin-row').hidden, signout: !$('signout-row').hidden,
      quotaN: $('quota-n').textContent, quotaTotal: $('quota-total').textContent, bar: $('quota-bar').style.width,
      quotaNote: $('quota-note').textContent,
      language: $('language').textContent, languageDisabled: $('language').disabled,
      commitIme: $('commit-ime').getAttribute('aria-checked'), retention: $('retention').value,
      records: Array.from($('records').children).map((r) => ({ cls: r.className,
        said: r.querySelector('.said') ? r.querySelector('.said').textContent : r.textContent,
        saidChildren: r.querySelector('.said') ? r.querySelector('.said').childElementCount : 0,
        meta: r.querySelector('.meta') ? r.querySelector('.meta').textContent : '',
        mark: !!r.querySelector('.meta .not-written'),
        buttons: Array.from(r.querySelectorAll('button')).map((b) => b.textContent) })),
      clear: $('clear-history').textContent,
      hotkey: $('hotkey').textContent, hotkeyDisabled: $('hotkey').disabled, hotkeySub: line('hotkey-sub'),
      lede: $('hotkey-lede').textContent, banner: !$('manual-banner').hidden, manualBody: $('manual-body').innerHTML,
      codes: Array.from($('manual-body').querySelectorAll('code')).map((c) => c.textContent),
      access: !$('keyboard-access-row').hidden,
      autostart: $('autostart').getAttribute('aria-checked'), autostartSub: line('autostart-sub'),
      autoUpdate: $('auto-update').getAttribute('aria-checked'), autoUpdateDisabled: $('auto-update').disabled,
      updateSub: $('update-sub').textContent,
      uiLocale: $('ui-locale').value, uiOptions: Array.from($('ui-locale').options).map((o) => [o.value, o.text]),
      version: $('version').textContent, toast: $('toast').hidden ? null : $('toast').textContent,
      reportLast: $('report-last').textContent,
      promotion: dialog('promotion', 'promotion-code'), report: dialog('report', 'report-note'),
      stored: (() => { try { return localStorage.length + sessionStorage.length; } catch (e) { return 0; } })(),
    };
  })())JS");
  // Null and "no answer" both become an empty object, so callers have one test, empty(), for a
  // page that could not be read.
  return d.is_object() ? d : json::Sorted::object();
}

// Returns the last snapshot whether or not the condition was met. After a timeout the caller's own
// checks then fail against what the page really showed, which says more than a bare timeout.
json::Sorted dom_until(const std::function<bool(const json::Sorted&)>& ok, std::chrono::milliseconds limit = 30s) {
  json::Sorted last;
  // Empty snapshots are skipped before the condition sees them. That lets conditions index fields
  // and call get<bool>() directly; on a missing field of a const JSON object that would not be
  // valid.
  eventually([&] { return !(last = dom()).empty() && ok(last); }, limit);
  return last;
}

// Plays the program's notice to the page, or with "focus" the user's return to the window. The
// page reacts by asking its commands again, so the new answer has to be in place before this call.
void dispatch(const std::string& event) {
  eval_in_settings_window(app(), "window.dispatchEvent(new Event('" + event + "'))");
}

// Finds the window by its translated title, so the interface locale must still be the one the page
// was opened in.
std::string window_id() { return xwin::id_of(t("window.settings")); }

// Real key presses to the focused settings window.
void keys(const std::string& xdotool_args) {
  // Asked for on each use, because a window opened again has a new id.
  std::string id = window_id();
  ASSERT_FALSE(id.empty());
  // With --sync xdotool waits until the window is active and focused; without it the first keys
  // could go to whatever had the focus before.
  sh("xdotool windowactivate --sync " + id + " 2>/dev/null; xdotool windowfocus --sync " + id);
  // The arguments pass through a shell, so text with spaces needs its own quotes, as in "type
  // --delay 30 ' it froze '".
  sh("xdotool " + xdotool_args);
}

// Falls back to the working directory, so a run without the variable has to start in the source
// tree for the resource file to be found.
std::string source_dir() { return std::getenv("VELLAMOR_SOURCE_DIR") ? std::getenv("VELLAMOR_SOURCE_DIR") : "."; }

// From here on the plain name SettingsPage means this fixture, not the program's enum, which is
// why the cases write vellamor::SettingsPage::History in full.
class SettingsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    default_answers();
    // The expectations call t(), which follows the interface locale, so page and expectations must
    // start from the same language. A case that changes it before opening is undone here for the
    // next one.
    set_ui_locale("en");
  }
  void TearDown() override {
    // Closed before the reports are collected, so that a document still running cannot add one
    // after the collection and have it counted against the next case.
    close_page();
    // ADD_FAILURE does not stop, so the whole list is printed. take_all also picks up reports from
    // pages this case closed earlier, and taking them keeps them out of later cases.
    for (const auto& r : take_all("violation")) ADD_FAILURE() << "policy violation: " << r.args.dump();
    for (const auto& r : take_all("script-error")) ADD_FAILURE() << "script error: " << r.args.dump();
    // Drops the timings and the fragment of this case, which would otherwise be given to the next
    // settings window.
    set_window_init_scripts_for_tests(kSettingsLabel, {});
  }
};

// ---- boot and translation

TEST_F(SettingsPage, BootsInTheUsersLanguage) {
  // The markup itself is in Simplified Chinese, so that locale alone could pass without any
  // translating; the other two show that the table is applied.
  for (const char* locale : {"zh-CN", "en", "de"}) {
    SCOPED_TRACE(locale);
    set_ui_locale(locale);
    open_page();
    auto d = dom();
    // Stops here if the page could not be read, since indexing the fields of an empty snapshot
    // would bury the cause under many failures.
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d["lang"], locale);
    EXPECT_EQ(d["title"], lookup_string(locale, "window.settings"));
    // Keeps the loop below honest: with no translated elements found it would run zero times and
    // pass.
    EXPECT_GE(d["texts"].size(), 60u);
    for (auto& [key, text] : d["texts"].items()) {
      // The two lines that start-up rewrites show their own texts.
      if (key == "account.signed_out" || key == "general.auto_update_sub") continue;
      EXPECT_EQ(text, lookup_string(locale, key)) << key;
    }
    for (auto& [key, text] : d["attrs"].items()) EXPECT_EQ(text, lookup_string(locale, key)) << key;
    // Start-up's own texts, in the same language.
    EXPECT_EQ(d["version"], "Vellamor · linux" + lookup_string(locale, "general.hotkey_channel") + " " +
                                std::string(route_name(current_hotkey_route())));
    EXPECT_EQ(d["updateSub"], lookup_string(locale, "general.update_unavailable"));
    EXPECT_TRUE(d["autoUpdateDisabled"].get<bool>());
    EXPECT_EQ(d["autoUpdate"], "false");
    EXPECT_FALSE(d["languageDisabled"].get<bool>());
    EXPECT_EQ(d["language"], lookup_string(locale, "dictation.source"));
    EXPECT_EQ(d["email"], "me@example.org");
    EXPECT_EQ(d["quotaN"], "7");
    EXPECT_EQ(d["quotaTotal"], "/ 10" + lookup_string(locale, "account.times"));
    // 7 of 10 credits from the default answer, so 70%.
    EXPECT_EQ(d["bar"], "70%");
    EXPECT_EQ(d["hotkey"], "Ctrl+Alt+Space");
    EXPECT_EQ(d["autostart"], "true");
    EXPECT_EQ(d["commitIme"], "true");
    // Retention and the commit-IME switch come from the program's stored settings, not from the
    // script. They match only while the store holds its defaults, so cases that save settings
    // write the defaults back at the end.
    EXPECT_EQ(d["retention"], "days7");
    // The interface languages, each named in itself, after the system's own choice.
    ASSERT_EQ(d["uiOptions"].size(), UI_LANGUAGES.size() + 1);
    EXPECT_EQ(d["uiOptions"][0], (json::Sorted{"system", lookup_string(locale, "general.follow_system")}));
    // Entry 0 is the system choice, so language i sits at option i + 1. The size was asserted just
    // above, which keeps the index in range.
    for (std::size_t i = 0; i < UI_LANGUAGES.size(); ++i)
      EXPECT_EQ(d["uiOptions"][i + 1], (json::Sorted{UI_LANGUAGES[i].tag, UI_LANGUAGES[i].name}));
    EXPECT_EQ(d["uiLocale"], load_settings().ui_locale);
    EXPECT_EQ(d["shown"], (json::Sorted{"account"}));
    EXPECT_EQ(d["hash"], "#account");
    // Counts entries in local and session storage together: the page keeps nothing in the browser.
    EXPECT_EQ(d["stored"], 0);
    // Closed within the loop because the next round needs a new document to boot in the next
    // locale.
    close_page();
  }
}

// Without a table the markup's own texts stay, and they are the Simplified Chinese table; the
// page still answers. A failed start-up step leaves the later steps undone and the rest usable.
TEST_F(SettingsPage, MarkupIsTheSimplifiedChineseTableAndBadAnswersLeaveThePageUsable) {
  // The first round fails the bundle command itself; the second lets it succeed with an array
  // where the table of strings belongs, so start-up goes on without texts.
  for (bool failed : {true, false}) {
    SCOPED_TRACE(failed ? "failed bundle" : "bundle without strings");
    commands::register_inline("ui_bundle", [failed](shell::App&, const json::Sorted&) -> commands::Answer {
      if (failed) return fail("no bundle");
      // The answer names "en" on purpose: the checks below still want "zh-CN", so a locale without
      // a usable table must not be taken over.
      return json::Ordered{{"locale", "en"}, {"strings", json::Ordered::array({"nav.account"})}};
    });
    // A failed start-up reports no end of boot, so that round must not wait for it and polls for a
    // readable page instead.
    open_page({.booted = !failed});
    if (failed) {
      // Start-up stopped at its first step: the output-language button stays disabled.
      ASSERT_TRUE(eventually([] { return !dom().empty(); }));
    }
    auto d = dom();
    EXPECT_EQ(d["lang"], "zh-CN");
    // Without a table, the lines that later steps write show their keys; the rest keeps the markup.
    const std::set<std::string> rewritten = {"account.quota_shared", "account.signed_out", "general.auto_update_sub",
                                             "hotkey.key_sub", "hotkey.lede_hold", "promotion.preview", "report.send"};
    for (auto& [key, text] : d["texts"].items()) {
      // Rewritten lines are skipped only when start-up went on. After the failed bundle the later
      // steps did not run, so there even these lines must still hold the markup's text.
      if (!failed && rewritten.contains(key)) continue;
      EXPECT_EQ(text, lookup_string("zh-CN", key)) << key;
    }
    for (auto& [key, html] : d["htmls"].items()) EXPECT_EQ(html, lookup_string("zh-CN", key)) << key;
    for (auto& [key, text] : d["attrs"].items()) EXPECT_EQ(text, lookup_string("zh-CN", key)) << key;
    EXPECT_EQ(d["title"], lookup_string("zh-CN", "window.settings"));
    // The button is enabled by a later step of start-up, so it is disabled in exactly the round
    // that stopped early.
    EXPECT_EQ(d["languageDisabled"].get<bool>(), failed);
    // The body is hidden while the texts are awaited; a failed bundle must lift that too, or the
    // window would stay blank.
    EXPECT_EQ(value_of("getComputedStyle(document.body).display"), "flex");
    // Navigation works whatever start-up reached.
    act("document.querySelector('[data-page=\"general\"]').click()");
    d = dom_until([](const json::Sorted& d) { return d["shown"] == json::Sorted{"general"}; });
    EXPECT_EQ(d["hash"], "#general");
    close_page();
  }
  use_scripted_commands();  // the real ui_bundle again

  // Malformed answers of the scripted commands: the page shows what it can and goes on.
  answer("hotkey_status", json::Ordered("native"));
  // The wrong JSON types continue here: an array where quota is an object, an object where the
  // history is a list, and a number where the e-mail is a string.
  answer("quota", json::Ordered(json::Ordered::array()));
  answer("get_history", json::Ordered{{"id", "x"}});
  answer("account_email", json::Ordered(5));
  open_page();
  auto d = dom();
  EXPECT_EQ(d["hotkey"], t("hotkey.not_bound"));
  EXPECT_EQ(d["quotaN"], "—");
  // auth_status still says signed in, so an unusable e-mail reads as "signed in without one" and
  // not as signed out.
  EXPECT_EQ(d["email"], t("account.signed_in_no_email"));
  act("document.querySelector('[data-page=\"history\"]').click()");
  d = dom_until([](const json::Sorted& d) { return d["shown"] == json::Sorted{"history"}; });
  // Not even the "empty" row is there. A malformed answer is not drawn as an empty history, which
  // would tell the user that nothing is stored.
  EXPECT_TRUE(d["records"].empty());
}

// The first frame is in the user's language: nothing is drawn while the texts are on their way.
TEST_F(SettingsPage, DrawsNothingUntilTranslated) {
  // Held before the window opens, so that the page's first request is already caught.
  hold("ui_bundle", true);
  // The program's own bundle, built now while the locale is "en", so that after the release the
  // page boots with proper texts.
  answer("ui_bundle", ui_bundle());
  commands::register_async("ui_bundle", [](shell::App, json::Sorted args) { return scripted("ui_bundle", std::move(args)); });
  open_page({.booted = false});
  // The recorded call shows that the page has run far enough to ask and is now waiting; checking
  // the display earlier could look at a document that has not started.
  ASSERT_TRUE(eventually([] { return count_of("ui_bundle") == 1; }, 60s));
  EXPECT_EQ(value_of("getComputedStyle(document.body).display"), "none");
  hold("ui_bundle", false);
  ASSERT_TRUE(mailbox().take_tag("booted", 60s));
  EXPECT_EQ(value_of("getComputedStyle(document.body).display"), "flex");
  EXPECT_EQ(value_of("document.documentElement.lang"), "en");
  close_page();
  use_scripted_commands();  // the real ui_bundle again
}

// ---- navigation

TEST_F(SettingsPage, FragmentsAndTheProgramsJumpMoveThePage) {
  // Opened at the history section: shown, and its list loaded.
  answer("get_history", json::Ordered::array({{{"id", "a"}, {"at", 1700000000}, {"text", "hello"}, {"written", true}}}));
  open_page({.page = vellamor::SettingsPage::History});
  auto d = dom();
  EXPECT_EQ(d["shown"], (json::Sorted{"history"}));
  EXPECT_EQ(d["selected"], (json::Sorted{"history"}));
  EXPECT_EQ(d["hash"], "#history");
  ASSERT_EQ(d["records"].size(), 1u);
  EXPECT_EQ(d["records"][0]["said"], "hello");
  EXPECT_GE(count_of("get_history"), 1u);

  // The program's jump to the talk key while the window is open.
  open_settings_window(app(), vellamor::SettingsPage::Hotkey);
  d = dom_until([](const json::Sorted& d) { return d["shown"] == json::Sorted{"hotkey"}; });
  EXPECT_EQ(d["selected"], (json::Sorted{"hotkey"}));
  EXPECT_EQ(d["hash"], "#hotkey");
  // The user moves on; the same jump again still moves the page.
  act("document.querySelector('[data-page=\"dictation\"]').click()");
  d = dom_until([](const json::Sorted& d) { return d["shown"] == json::Sorted{"dictation"}; });
  EXPECT_EQ(d["hash"], "#dictation");
  // Choosing a section also moves the keyboard focus into it, here to the output-language button.
  EXPECT_EQ(d["focused"], "language");
  open_settings_window(app(), vellamor::SettingsPage::Hotkey);
  dom_until([](const json::Sorted& d) { return d["shown"] == json::Sorted{"hotkey"}; });
  close_page();

  // A fragment that names no section: the account section, and the fragment says so.
  for (const char* fragment : {"nowhere", "page-history", "constructor"}) {
    SCOPED_TRACE(fragment);
    // The later names are traps for a careless lookup: "page-history" is the id of an existing
    // element, and "constructor" is a property that ordinary script objects inherit. Neither is
    // the name of a section.
    open_page({.fragment = fragment});
    d = dom();
    EXPECT_EQ(d["shown"], (json::Sorted{"account"}));
    EXPECT_EQ(d["hash"], "#account");
    close_page();
  }
}

// ---- the talk key

TEST_F(SettingsPage, CaptureTakesRealKeyPresses) {
  // The capture waits long enough for keys sent on a loaded machine; only the case of a press that
  // never arrives shortens it.
  open_page({.page = vellamor::SettingsPage::Hotkey, .timing = "{ captureMs: 60000 }"});
  // Ctrl, then Shift, then D: one combination, in the fixed order.
  act("$('hotkey').click()");
  // Keys sent before the page is capturing would be lost, so each capture below first waits for
  // this label.
  auto d = dom_until([](const json::Sorted& d) { return d["hotkey"] == t("hotkey.capturing"); });
  EXPECT_EQ(d["hotkeySub"]["text"], t("hotkey.esc_cancels"));
  // Changed before the keys are sent, because the page reads the status again once the combination
  // is accepted and takes its label from there.
  answer("hotkey_status", hotkey_answer("native", "Ctrl+Shift+D"));
  keys("keydown ctrl keydown shift key d keyup shift keyup ctrl");
  ASSERT_TRUE(eventually([] { return count_of("set_hotkey") == 1; }));
  // The page sends the key's code and not its letter, "KeyD" for D, and the two modifiers pressed
  // first did not produce calls of their own.
  EXPECT_EQ(calls_of("set_hotkey").at(0), (json::Sorted{{"raw", "Ctrl+Shift+KeyD"}}));
  d = dom_until([](const json::Sorted& d) { return d["hotkeySub"]["text"] == t("hotkey.applied"); });
  EXPECT_FALSE(d["hotkeySub"]["warn"].get<bool>());
  EXPECT_EQ(d["hotkey"], "Ctrl+Shift+D");
  EXPECT_FALSE(d["hotkeyDisabled"].get<bool>());

  // Ctrl alone: nothing until the (shortened) timeout says nothing arrived.
  act("TIMING.captureMs = 1500");
  act("$('hotkey').click()");
  dom_until([](const json::Sorted& d) { return d["hotkey"] == t("hotkey.capturing"); });
  keys("keydown ctrl");
  d = dom_until([](const json::Sorted& d) { return d["hotkeySub"]["text"] == t("hotkey.nothing_arrived"); });
  // Released before the checks that follow, so that Ctrl is not still down when the next keys are
  // sent.
  keys("keyup ctrl");
  act("TIMING.captureMs = 60000");
  EXPECT_TRUE(d["hotkeySub"]["warn"].get<bool>());
  EXPECT_EQ(d["hotkey"], "Ctrl+Shift+D");

  // Escape: the label comes back and nothing is sent.
  act("$('hotkey').click()");
  dom_until([](const json::Sorted& d) { return d["hotkey"] == t("hotkey.capturing"); });
  keys("key Escape");
  d = dom_until([](const json::Sorted& d) { return d["hotkey"] == "Ctrl+Shift+D"; });
  // The earlier warning is gone too: cancelling puts back the normal sub-line as well as the
  // label.
  EXPECT_EQ(d["hotkeySub"]["text"], t("hotkey.key_sub"));
  EXPECT_FALSE(d["hotkeySub"]["warn"].get<bool>());

  // A key without a code: not recognised, nothing sent.
  act("$('hotkey').click()");
  dom_until([](const json::Sorted& d) { return d["hotkey"] == t("hotkey.capturing"); });
  // Dispatched by script because the case needs an event whose code is empty.
  act("window.dispatchEvent(new KeyboardEvent('keydown', { code: '', key: 'Unidentified', cancelable: true }))");
  d = dom_until([](const json::Sorted& d) { return d["hotkeySub"]["text"] == t("hotkey.unrecognised"); });
  EXPECT_TRUE(d["hotkeySub"]["warn"].get<bool>());
  EXPECT_EQ(d["hotkey"], "Ctrl+Shift+D");
  // Still the one call from the first capture: timeout, Escape and the unknown key sent nothing.
  EXPECT_EQ(count_of("set_hotkey"), 1u);

  // A refused combination: the failure text, as a warning; the button answers again.
  answer("set_hotkey", fail("<b>taken</b> $&"));
  act("$('hotkey').click()");
  dom_until([](const json::Sorted& d) { return d["hotkey"] == t("hotkey.capturing"); });
  keys("key super+F9");
  // The text holds tags and "$&" and must come out unchanged. Inserted as markup the tags would
  // vanish, and used as a replacement string "$&" would turn into the matched text.
  d = dom_until([](const json::Sorted& d) { return d["hotkeySub"]["text"] == "<b>taken</b> $&"; });
  EXPECT_TRUE(d["hotkeySub"]["warn"].get<bool>());
  EXPECT_FALSE(d["hotkeyDisabled"].get<bool>());
  EXPECT_EQ(calls_of("set_hotkey").back(), (json::Sorted{{"raw", "Super+F9"}}));
  // The accepted combination and the refused one.
  EXPECT_EQ(count_of("set_hotkey"), 2u);
}

// Walks one open window through the routes by changing the hotkey_status answer and sending
// hotkey-changed. Since the page is not reopened, each step also shows that the button state,
// banner, help row and sub-line of the previous route are taken back.
TEST_F(SettingsPage, EachRouteGetsItsButtonBannerAndHelpRow) {
  // The portal route: the button asks the desktop to show its own settings.
  answer("hotkey_status", hotkey_answer("portal", "Ctrl+Alt+Space"));
  open_page({.page = vellamor::SettingsPage::Hotkey});
  auto d = dom();
  EXPECT_EQ(d["hotkeySub"]["text"], t("hotkey.system_hint"));
  EXPECT_FALSE(d["banner"].get<bool>());
  EXPECT_FALSE(d["access"].get<bool>());
  act("$('hotkey').click()");
  ASSERT_TRUE(eventually([] { return count_of("configure_hotkey") == 1; }));
  // On this route the desktop owns the key, so a click must not begin a capture or set anything.
  EXPECT_EQ(count_of("set_hotkey"), 0u);
  // The button stays disabled until the page has the first answer: a click before that is lost,
  // and an answer changed before the first call took its own would answer that one instead.
  d = dom_until([](const json::Sorted& d) { return !d["hotkeyDisabled"].get<bool>(); });
  EXPECT_EQ(d["hotkeySub"]["text"], t("hotkey.system_hint"));
  EXPECT_FALSE(d["hotkeySub"]["warn"].get<bool>());
  answer("configure_hotkey", fail(t("hotkey.cancelled")));
  act("$('hotkey').click()");
  d = dom_until([](const json::Sorted& d) { return d["hotkeySub"]["text"] == t("hotkey.cancelled"); });
  EXPECT_EQ(d["hotkeySub"]["text"], t("hotkey.cancelled"));
  EXPECT_EQ(count_of("configure_hotkey"), 2u);
  EXPECT_TRUE(d["hotkeySub"]["warn"].get<bool>());
  EXPECT_FALSE(d["hotkeyDisabled"].get<bool>());
  EXPECT_NE(d["hotkey"], t("hotkey.capturing"));

  // The manual route, told by the program: the button disabled, the command escaped in a code span.
  const std::string command = "'/opt/<b>Vell</b> & \"amor\"'\\''s' toggle";
  answer("hotkey_status", hotkey_answer("manual", t("hotkey.system_managed"), t("hotkey.manual_banner"), command));
  dispatch("hotkey-changed");
  d = dom_until([](const json::Sorted& d) { return d["banner"].get<bool>(); });
  EXPECT_TRUE(d["hotkeyDisabled"].get<bool>());
  EXPECT_EQ(d["hotkey"], t("hotkey.system_managed"));
  // Read as text content, the command is back in its original form, which is what the user will
  // copy.
  EXPECT_EQ(d["codes"], (json::Sorted{command}));
  EXPECT_EQ(d["lede"], t("hotkey.lede_toggle"));
  EXPECT_EQ(d["hotkeySub"]["text"], t("hotkey.manual_banner"));
  EXPECT_TRUE(d["hotkeySub"]["warn"].get<bool>());
  // The same command as markup. Quotes appear plain even if the page escaped them, because
  // innerHTML writes a text node with only &, < and > (and no-break spaces) as entities.
  EXPECT_NE(d["manualBody"].get<std::string>().find("&lt;b&gt;Vell&lt;/b&gt; &amp; \"amor\""), std::string::npos)
      << d["manualBody"];

  // The device route without keyboard access: the help row, whose button asks for the help.
  answer("hotkey_status", hotkey_answer("device", "Ctrl+Alt+Space", t("hotkey.device_no_access"), "", true));
  dispatch("hotkey-changed");
  d = dom_until([](const json::Sorted& d) { return d["access"].get<bool>(); });
  EXPECT_FALSE(d["banner"].get<bool>());
  EXPECT_FALSE(d["hotkeyDisabled"].get<bool>());
  EXPECT_EQ(d["lede"], t("hotkey.lede_hold"));
  act("$('keyboard-help').click()");
  EXPECT_TRUE(eventually([] { return count_of("open_keyboard_help") == 1; }));
  answer("hotkey_status", hotkey_answer("device", "Ctrl+Alt+Space"));
  dispatch("hotkey-changed");
  d = dom_until([](const json::Sorted& d) { return !d["access"].get<bool>(); });
  // The normal sub-line without a warning: the "no access" text must not outlive the answer that
  // brought it.
  EXPECT_EQ(d["hotkeySub"]["text"], t("hotkey.key_sub"));
  EXPECT_FALSE(d["hotkeySub"]["warn"].get<bool>());
  // A failing status on a notification: a toast.
  answer("hotkey_status", fail("status failed"));
  dispatch("hotkey-changed");
  dom_until([](const json::Sorted& d) { return d["toast"] == "status failed"; });
}

// ---- the account

TEST_F(SettingsPage, QuotaBoxShowsEachKindOfAnswer) {
  open_page();
  struct Case {
    const char* name;
    json::Ordered quota;
    std::string n, total, bar;
    // A predicate and not a text, because the page writes dates in its own locale and time zone.
    // An empty function means the note is not checked.
    std::function<bool(const std::string&)> note;
  };
  // Returns a test for a beginning. The prefix is captured by value, so the returned function does
  // not refer to a string that is gone.
  auto starts = [](std::string prefix) {
    return [prefix](const std::string& s) { return s.rfind(prefix, 0) == 0; };
  };
  // The text up to the date, with {n} still in it. The date's form is up to the page, so only the
  // part before it can be compared exactly.
  const std::string bonus_prefix = t("account.bonus_expiring").substr(0, t("account.bonus_expiring").find("{date}"));
  // The bar is remaining / total, kept within 0 to 100%: 3 of 10 gives 30%, 12 of 10 would be 120%
  // and stays at 100%, and a total of 0 gives 0% instead of a division by zero. Unlimited ignores
  // both numbers, shows a full bar and leaves the total empty.
  const Case cases[] = {
      {"a total of 0", quota_answer(5, 0), "5", "/ 0" + t("account.times"), "0%",
       [](const std::string& s) { return s == t("account.quota_shared"); }},
      {"more than the total", quota_answer(12, 10), "12", "/ 10" + t("account.times"), "100%", nullptr},
      {"unlimited", quota_answer(5, 10, true, "2031-05-04T03:02:01Z", 3, "2031-06-01T00:00:00Z"), t("account.unlimited"),
       "", "100%",
       [](const std::string& s) { return s.rfind(t("account.free_credits"), 0) == 0 && s.find("2031") != std::string::npos; }},
      {"bonus and restore", quota_answer(3, 10, false, "2031-05-04T03:02:01Z", 3, "2031-06-01T12:00:00Z"), "3",
       "/ 10" + t("account.times"), "30%",
       [&](const std::string& s) {
         // Filling n with 3 completes the prefix, and the separator shows that the restore date
         // follows as a second part.
         return s.rfind(fill_placeholder(bonus_prefix, "n", "3"), 0) == 0 && s.find(" · ") != std::string::npos;
       }},
      {"bonus without a valid expiry", quota_answer(3, 10, false, nullptr, 3, "not a date"), "3",
       "/ 10" + t("account.times"), "30%", [](const std::string& s) { return s == t("account.quota_shared"); }},
      {"restore only", quota_answer(0, 10, false, "2031-05-04T03:02:01Z"), "0", "/ 10" + t("account.times"), "0%",
       [&](const std::string& s) {
         return starts(t("account.free_credits"))(s) && s.size() > t("account.free_credits").size() + 4 &&
                s.ends_with(t("account.resets_at"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer("quota", c.quota);
    dispatch("quota-changed");
    // The note belongs in the condition. "bonus and restore" and "bonus without a valid expiry"
    // have the same number, total and bar, so without it the wait could end on the previous case's
    // display.
    auto d = dom_until([&](const json::Sorted& d) {
      return d["quotaN"] == c.n && d["bar"] == c.bar && (!c.note || c.note(d["quotaNote"]));
    });
    EXPECT_EQ(d["quotaN"], c.n);
    EXPECT_EQ(d["quotaTotal"], c.total);
    EXPECT_EQ(d["bar"], c.bar);
    if (c.note) {
      EXPECT_TRUE(c.note(d["quotaNote"])) << d["quotaNote"];
    }
  }
  // A failure after a success: nothing stale stays.
  answer("quota", fail(t("error.network")));
  dispatch("quota-changed");
  auto d = dom_until([](const json::Sorted& d) { return d["quotaN"] == "—"; });
  EXPECT_EQ(d["quotaTotal"], "");
  EXPECT_EQ(d["bar"], "0%");
  EXPECT_EQ(d["quotaNote"], t("account.quota_unreadable") + t("error.network"));

  // The note in the page itself: bonus with both dates, each date as the page's locale writes it.
  auto note = value_of(
      "(() => { const r = new Date('2031-05-04T03:02:01Z'), e = new Date('2031-06-01T12:00:00Z');"
      "  return { note: quotaNote({ credits_unlimited: false, bonus_credits_remaining: 2,"
      "    bonus_credits_next_expiry: e.toISOString(), credits_restore_at: r.toISOString() }),"
      "    expiry: e.toLocaleDateString('en'), restore: r.toLocaleString('en') }; })()");
  // The expected dates were formatted by the page's own engine in the same evaluation, so the
  // comparison holds in whatever time zone the test runs.
  EXPECT_EQ(note["note"], fill_placeholder(fill_placeholder(t("account.bonus_expiring"), "n", "2"), "date",
                                           note["expiry"].get<std::string>()) +
                              " · " + fill_placeholder(t("account.daily_restores"), "date", note["restore"].get<std::string>()));

  // Signed in without an e-mail, then signed out.
  answer("account_email", json::Ordered(""));
  // The page reads the account again when its window gets the focus, so no reopening is needed.
  dispatch("focus");
  d = dom_until([](const json::Sorted& d) { return d["email"] == t("account.signed_in_no_email"); });
  EXPECT_TRUE(d["signout"].get<bool>());
  EXPECT_FALSE(d["signin"].get<bool>());
  answer("account_email", json::Ordered(nullptr));
  // Set together with the null e-mail before the click: sign_out itself changes nothing in the
  // script, and the page learns of the new state by asking again.
  answer("auth_status", json::Ordered(false));
  act("$('signout').click()");
  d = dom_until([](const json::Sorted& d) { return d["email"] == t("account.signed_out"); });
  EXPECT_TRUE(d["signin"].get<bool>());
  EXPECT_FALSE(d["signout"].get<bool>());
  EXPECT_EQ(count_of("sign_out"), 1u);
  act("$('signin').click()");
  EXPECT_TRUE(eventually([] { return count_of("show_signin") == 1; }));
  act("$('upgrade').click()");
  dom_until([](const json::Sorted& d) { return d["toast"] == t("account.upgrade_mobile_only"); });
}

// ---- history

TEST_F(SettingsPage, HistoryRowsShowTextAsTextAndTheirButtonsWork) {
  // Holds what could go wrong on the way to the screen: an image with an error handler, tags, an
  // ampersand, the replacement patterns $& and $', and a placeholder.
  const std::string markup = "<img src=x onerror=alert(1)><b>bold</b> & $& $' {n}";
  answer("get_history", json::Ordered::array({{{"id", "one"}, {"at", 1700000000}, {"text", markup}, {"written", false}},
                                              {{"id", "two"}, {"at", 1600000000}, {"text", "plain"}, {"written", true}}}));
  // armMs is short so that the arming lapses within the case, toastMs long so that a toast is
  // still there when the snapshot is taken.
  open_page({.page = vellamor::SettingsPage::History, .timing = "{ armMs: 1200, toastMs: 60000 }"});
  auto d = dom();
  ASSERT_EQ(d["records"].size(), 2u);
  EXPECT_EQ(d["records"][0]["said"], markup);
  // No child elements means the text went in as text; as markup it would have made an img and a b.
  EXPECT_EQ(d["records"][0]["saidChildren"], 0);
  EXPECT_TRUE(d["records"][0]["mark"].get<bool>());
  EXPECT_FALSE(d["records"][1]["mark"].get<bool>());
  EXPECT_EQ(d["records"][1]["said"], "plain");
  EXPECT_EQ(d["records"][0]["buttons"], (json::Sorted{t("history.copy"), t("history.delete")}));
  // The time first, then the mark's text.
  std::string mark = std::regex_replace(t("history.not_written"), std::regex("<[^>]*>"), "");
  std::string meta = d["records"][0]["meta"];
  EXPECT_TRUE(meta.ends_with(mark)) << meta;
  // 1700000000 seconds is 14 November 2023. Read as milliseconds it would fall in January 1970, so
  // the year also checks the unit.
  EXPECT_NE(meta.find("2023"), std::string::npos) << meta;
  EXPECT_FALSE(d["records"][1]["meta"].get<std::string>().ends_with(mark));

  act("$('records').children[1].querySelectorAll('button')[0].click()");
  ASSERT_TRUE(eventually([] { return count_of("copy_history_item") == 1; }));
  EXPECT_EQ(calls_of("copy_history_item").at(0), (json::Sorted{{"id", "two"}}));
  dom_until([](const json::Sorted& d) { return d["toast"] == t("history.copied"); });

  // Taken before the click, so that a higher count afterwards proves the list was read again.
  std::size_t loads = count_of("get_history");
  // The scripted delete removes nothing, so the list the page will see afterwards is prepared
  // here, before the click.
  answer("get_history", json::Ordered::array({{{"id", "two"}, {"at", 1600000000}, {"text", "plain"}, {"written", true}}}));
  act("$('records').children[0].querySelectorAll('button')[1].click()");
  d = dom_until([](const json::Sorted& d) { return d["records"].size() == 1; });
  EXPECT_EQ(calls_of("delete_history_item").at(0), (json::Sorted{{"id", "one"}}));
  EXPECT_EQ(d["toast"], t("history.deleted"));
  EXPECT_GT(count_of("get_history"), loads);

  // A failed delete: its text, and the list read again all the same.
  answer("delete_history_item", fail(t("history.failed")));
  loads = count_of("get_history");
  act("$('records').children[0].querySelectorAll('button')[1].click()");
  dom_until([](const json::Sorted& d) { return d["toast"] == t("history.failed"); });
  EXPECT_TRUE(eventually([&] { return count_of("get_history") > loads; }));

  // Clear: the first press only arms, and the arming lapses.
  act("$('clear-history').click()");
  d = dom_until([](const json::Sorted& d) { return d["clear"] == t("history.clear_confirm"); });
  // The second wait sees the label come back by itself after the 1200 ms, without another press.
  d = dom_until([](const json::Sorted& d) { return d["clear"] == t("history.clear_btn"); });
  EXPECT_EQ(count_of("clear_history"), 0u);
  // Pressed again after the lapse: armed again; then the second press clears.
  answer("get_history", json::Ordered::array());
  act("$('clear-history').click()");
  dom_until([](const json::Sorted& d) { return d["clear"] == t("history.clear_confirm"); });
  EXPECT_EQ(count_of("clear_history"), 0u);
  // Has to land within the 1200 ms of the press above, or it would arm again instead of clearing.
  act("$('clear-history').click()");
  // An empty list is drawn as one row of class "empty" that holds the explaining text, so the size
  // is 1 and not 0.
  d = dom_until([](const json::Sorted& d) { return d["records"].size() == 1 && d["records"][0]["cls"] == "empty"; });
  EXPECT_EQ(count_of("clear_history"), 1u);
  EXPECT_EQ(d["records"][0]["said"], t("history.empty"));
  EXPECT_EQ(d["clear"], t("history.clear_btn"));
  EXPECT_EQ(d["toast"], t("history.cleared"));

  // history-changed reloads the list; a failing read leaves it as it was.
  answer("get_history", fail("unreadable"));
  loads = count_of("get_history");
  dispatch("history-changed");
  ASSERT_TRUE(eventually([&] { return count_of("get_history") > loads; }));
  d = dom();
  ASSERT_EQ(d["records"].size(), 1u);
  EXPECT_EQ(d["records"][0]["cls"], "empty");
}

// ---- settings, autostart, languages

TEST_F(SettingsPage, SwitchesAndSelectsSaveThroughTheProgram) {
  // The checks below read the stored settings, so they need a known start; what an earlier case
  // saved would still be there.
  ASSERT_TRUE(write_settings(default_settings()));
  open_page({.page = vellamor::SettingsPage::General, .timing = "{ toastMs: 1500 }"});
  // Autostart shows the state in effect, not the state asked for.
  auto d = dom();
  EXPECT_EQ(d["autostart"], "true");
  // The program answers "on" although the click asks for off, so a switch that simply followed the
  // click would be caught.
  answer("set_autostart", json::Ordered(true));
  act("$('autostart').click()");
  ASSERT_TRUE(eventually([] { return count_of("set_autostart") == 1; }));
  EXPECT_EQ(calls_of("set_autostart").at(0), (json::Sorted{{"on", false}}));
  d = dom();
  EXPECT_EQ(d["autostart"], "true");
  // A failure: the switch re-read, the failure text as a warning.
  answer("set_autostart", fail(t("general.system_refused")));
  answer("autostart_state", json::Ordered(false));
  // Counted before the click, because a failed change must cause exactly one further read of the
  // state.
  std::size_t reads = count_of("autostart_state");
  act("$('autostart').click()");
  d = dom_until([](const json::Sorted& d) { return d["autostart"] == "false"; });
  EXPECT_EQ(d["autostartSub"]["text"], t("general.system_refused"));
  EXPECT_TRUE(d["autostartSub"]["warn"].get<bool>());
  // Only the failure reads the state again; after a success the page uses the answer of
  // set_autostart itself.
  EXPECT_EQ(count_of("autostart_state"), reads + 1);
  // The next success resets the sub-line.
  answer("set_autostart", json::Ordered(true));
  act("$('autostart').click()");
  d = dom_until([](const json::Sorted& d) { return d["autostart"] == "true"; });
  EXPECT_EQ(d["autostartSub"]["text"], t("general.autostart_sub"));
  EXPECT_FALSE(d["autostartSub"]["warn"].get<bool>());
  EXPECT_EQ(calls_of("set_autostart").back(), (json::Sorted{{"on", true}}));

  // Export: the path after its lead-in, in a toast that goes by itself.
  act("$('export').click()");
  dom_until([](const json::Sorted& d) {
    return d["toast"] == t("general.exported_to") + "/home/user/.config/Vellamor/diagnostics.json";
  });
  // Goes away after the toastMs of 1500 given above; the wait allows far more for a slow machine.
  EXPECT_TRUE(eventually([] { return dom()["toast"].is_null(); }, 30s));

  // A save that fails: its text in a toast.
  commands::register_inline("save_settings", [](shell::App&, const json::Sorted&) -> commands::Answer {
    // Tags in the failure text, to see that the toast shows them as text.
    return fail("<b>disk</b> full");
  });
  act("document.querySelector('[data-page=\"dictation\"]').click()");
  act("$('commit-ime').click()");
  dom_until([](const json::Sorted& d) { return d["toast"] == "<b>disk</b> full"; });
  // The switch has moved on the page but the stored value has not, which is why another click is
  // needed below to bring the two together.
  EXPECT_TRUE(load_settings().commit_ime);
  use_scripted_commands();  // the real save_settings again
  act("$('commit-ime').click()");  // back on, as stored

  // Commit-IME and retention are saved whole through the real commands.
  act("document.querySelector('[data-page=\"dictation\"]').click()");
  act("$('commit-ime').click()");
  EXPECT_TRUE(eventually([] { return !load_settings().commit_ime; }));
  // Setting value by script fires no event, so the change that a user's choice would cause is
  // dispatched by hand. The language selector below needs the same.
  act("const r = $('retention'); r.value = 'days30'; r.dispatchEvent(new Event('change'))");
  EXPECT_TRUE(eventually([] { return load_settings().history_retention == HistoryRetention::Days30; }));
  // The settings are saved as a whole, so a field the page does not touch here must come through
  // unchanged.
  EXPECT_EQ(load_settings().hotkey, default_settings().hotkey);

  // A new interface language: saved, and the page comes back in it.
  act("const s = $('ui-locale'); s.value = 'de'; s.dispatchEvent(new Event('change'))");
  // Changing the language reloads the document. The init scripts run again with it, so the probe
  // reports a second end of boot; the first report was already taken by open_page.
  ASSERT_TRUE(mailbox().take_tag("booted", 60s)) << "no reload";
  d = dom();
  EXPECT_EQ(load_settings().ui_locale, "de");
  EXPECT_EQ(d["lang"], "de");
  EXPECT_EQ(d["uiLocale"], "de");
  EXPECT_EQ(d["texts"]["nav.general"], lookup_string("de", "nav.general"));
  close_page();
  // The store outlives the window, and SetUp resets only the locale in use, so the defaults are
  // written back for later cases.
  ASSERT_TRUE(write_settings(default_settings()));
  set_ui_locale("en");
}

// The scripted picker only records that it was asked for, so the case makes the choice itself
// through set_output_language and checks that the open page picks up the new name.
TEST_F(SettingsPage, OutputLanguageComesBackFromThePicker) {
  ASSERT_TRUE(write_settings(default_settings()));
  // Simplified Chinese because the expected name is taken from the name_zh field of the resource
  // file.
  set_ui_locale("zh-CN");
  open_page({.page = vellamor::SettingsPage::Dictation});
  auto d = dom();
  EXPECT_EQ(d["language"], lookup_string("zh-CN", "dictation.source"));
  act("$('language').click()");
  ASSERT_TRUE(eventually([] { return count_of("open_language_picker") == 1; }));
  // The choice arrives as the program stores it.
  ASSERT_TRUE(set_output_language(app(), "ja-JP"));
  std::ifstream in(source_dir() + "/resources/languages/presentation.json");
  auto doc = json::Sorted::parse(in);
  std::string name;
  for (auto& e : doc["entries"])
    if (e["tag"] == "ja-JP") name = e["name_zh"];
  // Without this a missing entry would leave the name empty and the wait below would look for an
  // empty label.
  ASSERT_FALSE(name.empty());
  d = dom_until([&](const json::Sorted& d) { return d["language"] == name; });
  EXPECT_EQ(d["language"], name);
  // A picker that fails: a toast.
  answer("open_language_picker", fail("no menu"));
  act("$('language').click()");
  dom_until([](const json::Sorted& d) { return d["toast"] == "no menu"; });
  close_page();
  ASSERT_TRUE(write_settings(default_settings()));
}

// ---- the dialogs

TEST_F(SettingsPage, PromotionDialogPreviewsConfirmsAndReloadsTheAccount) {
  // Two effects in one answer, so that the page's joining of several lines is checked as well.
  answer("preview_promotion", json::Ordered{{"ticket", "T-1"},
                                            {"effects", json::Ordered::array({{{"credits", 50}, {"expires_after_days", 30}},
                                                                              {{"credits", 5}, {"expires_after_days", 7}}})}});
  open_page();
  act("$('promotion-open').click()");
  auto d = dom_until([](const json::Sorted& d) { return d["promotion"]["open"].get<bool>(); });
  EXPECT_TRUE(d["promotion"]["submitDisabled"].get<bool>());  // nothing typed yet
  EXPECT_EQ(d["focused"], "promotion-code");
  // The blanks at both ends are deliberate: the field keeps them as typed, while the code sent
  // below has to be "SPRING-24".
  keys("type --delay 30 ' SPRING-24 '");
  // The whole text first: the preview disables the field, and a key the page has not taken yet
  // when the button is clicked would be lost on a busy machine.
  d = dom_until([](const json::Sorted& d) { return d["promotion"]["input"] == " SPRING-24 "; });
  EXPECT_FALSE(d["promotion"]["submitDisabled"].get<bool>());
  EXPECT_EQ(d["promotion"]["submit"], t("promotion.preview"));
  act("$('promotion-submit').click()");
  auto fill2 = [](const char* key, const char* name, const char* value) {
    return fill_placeholder(t(key), name, value);
  };
  // Credits and days of one effect are joined by " · ", the effects by a line break: 50 credits
  // with 30 days, then 5 credits with 7 days.
  const std::string two = fill2("promotion.credits", "credits", "50") + " · " + fill2("promotion.expiry", "days", "30") +
                          "\n" + fill2("promotion.credits", "credits", "5") + " · " + fill2("promotion.expiry", "days", "7");
  d = dom_until([&](const json::Sorted& d) { return d["promotion"]["status"]["text"] == two; });
  EXPECT_EQ(calls_of("preview_promotion").at(0), (json::Sorted{{"code", "SPRING-24"}}));
  EXPECT_EQ(d["promotion"]["submit"], t("promotion.confirm"));

  // One character more: the preview is offered again, the old ticket dropped.
  keys("type X");
  d = dom_until([](const json::Sorted& d) {
    return d["promotion"]["submit"] == t("promotion.preview") && d["promotion"]["input"] == " SPRING-24 X";
  });
  EXPECT_EQ(d["promotion"]["status"]["text"], "");
  // A different ticket from the first, so that the redeem calls below show which preview they came
  // from.
  answer("preview_promotion", json::Ordered{{"ticket", "T-2"},
                                            {"effects", json::Ordered::array({{{"credits", 50}, {"expires_after_days", 30}}})}});
  act("$('promotion-submit').click()");
  dom_until([](const json::Sorted& d) { return d["promotion"]["submit"] == t("promotion.confirm"); });
  // Only the ends are trimmed: " SPRING-24 X" keeps its inner blank.
  EXPECT_EQ(calls_of("preview_promotion").at(1), (json::Sorted{{"code", "SPRING-24 X"}}));

  // A failed redemption keeps the ticket: confirm again.
  answer("redeem_promotion", fail("<i>refused</i>"));
  act("$('promotion-submit').click()");
  d = dom_until([](const json::Sorted& d) { return d["promotion"]["status"]["text"] == "<i>refused</i>"; });
  EXPECT_TRUE(d["promotion"]["status"]["warn"].get<bool>());
  EXPECT_EQ(d["promotion"]["submit"], t("promotion.confirm"));
  answer("redeem_promotion", json::Ordered(nullptr));
  // In place before the confirming click, because the page reads the quota again after a success.
  answer("quota", quota_answer(57, 60));
  act("$('promotion-submit').click()");
  d = dom_until([](const json::Sorted& d) { return d["promotion"]["status"]["text"] == t("promotion.success"); });
  // Covers the failed and the successful attempt: both carried the ticket of the latest preview,
  // none the dropped T-1.
  for (const auto& call : calls_of("redeem_promotion")) EXPECT_EQ(call, (json::Sorted{{"ticket", "T-2"}}));
  EXPECT_TRUE(d["promotion"]["inputDisabled"].get<bool>());
  // With field and button both disabled, a spent ticket cannot be sent a second time from this
  // dialog.
  EXPECT_TRUE(d["promotion"]["submitDisabled"].get<bool>());
  d = dom_until([](const json::Sorted& d) { return d["quotaN"] == "57"; });
  EXPECT_EQ(d["stored"], 0);

  // Reopened: empty again.
  act("$('promotion-close').click()");
  dom_until([](const json::Sorted& d) { return !d["promotion"]["open"].get<bool>(); });
  act("$('promotion-open').click()");
  d = dom_until([](const json::Sorted& d) { return d["promotion"]["open"].get<bool>(); });
  EXPECT_EQ(d["promotion"]["input"], "");
  EXPECT_FALSE(d["promotion"]["inputDisabled"].get<bool>());
  EXPECT_EQ(d["promotion"]["status"]["text"], "");
  EXPECT_EQ(d["promotion"]["submit"], t("promotion.preview"));

  // Escape is refused while a preview runs, and closes the dialog once it is over.
  hold("preview_promotion", true);
  // A value set by script fires no input event, and the submit button is enabled by that event, so
  // it is dispatched before the click.
  act("$('promotion-code').value = 'X'; $('promotion-code').dispatchEvent(new Event('input')); $('promotion-submit').click()");
  d = dom_until([](const json::Sorted& d) { return d["promotion"]["submit"] == t("promotion.working"); });
  EXPECT_TRUE(d["promotion"]["closeDisabled"].get<bool>());
  EXPECT_TRUE(d["promotion"]["inputDisabled"].get<bool>());
  keys("key Escape");
  // A fixed pause, as there is nothing to poll for: the dialog is expected to stay as it is, and
  // Escape needs time to arrive before that means anything.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(dom()["promotion"]["open"].get<bool>());
  // Replaced while the command is still held, so the waiting preview receives this failure.
  answer("preview_promotion", fail("unknown code"));
  hold("preview_promotion", false);
  d = dom_until([](const json::Sorted& d) { return d["promotion"]["status"]["text"] == "unknown code"; });
  EXPECT_EQ(d["promotion"]["submit"], t("promotion.preview"));  // a failed preview leaves nothing to confirm
  keys("key Escape");
  dom_until([](const json::Sorted& d) { return !d["promotion"]["open"].get<bool>(); });
}

// Unlike the promotion code, the note may be empty, so sending is offered as soon as the dialog
// opens. The case follows the report code from the dialog into the page's own row, where it must
// survive a reopened dialog and a later failure.
TEST_F(SettingsPage, ReportDialogSendsAnEmptyNoteAndKeepsTheCode) {
  answer("send_diagnostic_report", json::Ordered("R-7F3K"));
  open_page({.page = vellamor::SettingsPage::General});
  act("$('report-open').click()");
  auto d = dom_until([](const json::Sorted& d) { return d["report"]["open"].get<bool>(); });
  EXPECT_EQ(d["focused"], "report-note");
  EXPECT_FALSE(d["report"]["submitDisabled"].get<bool>());
  // Keeps the report under way long enough to look at the sending state and to try Escape.
  hold("send_diagnostic_report", true);
  act("$('report-submit').click()");
  d = dom_until([](const json::Sorted& d) { return d["report"]["submit"] == t("report.sending"); });
  EXPECT_TRUE(d["report"]["closeDisabled"].get<bool>());
  EXPECT_TRUE(d["report"]["inputDisabled"].get<bool>());
  keys("key Escape");
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(dom()["report"]["open"].get<bool>());
  hold("send_diagnostic_report", false);
  const std::string message = fill_placeholder(t("report.sent"), "code", "R-7F3K");
  d = dom_until([&](const json::Sorted& d) { return d["report"]["status"]["text"] == message; });
  EXPECT_EQ(calls_of("send_diagnostic_report").at(0), (json::Sorted{{"note", ""}}));
  // The row takes just the first line of the message, while the dialog shows the whole of it.
  EXPECT_EQ(d["reportLast"], message.substr(0, message.find('\n')));
  EXPECT_NE(d["reportLast"].get<std::string>().find("R-7F3K"), std::string::npos);
  EXPECT_TRUE(d["report"]["submitDisabled"].get<bool>());
  EXPECT_TRUE(d["report"]["inputDisabled"].get<bool>());
  // The label is back to "send" although the button stays disabled. The look case below uses this
  // pair to recognise a finished report.
  EXPECT_EQ(d["report"]["submit"], t("report.send"));

  // Reopened: a note as typed, untrimmed; a failure in the status; the row keeps the code.
  act("$('report-close').click()");
  act("$('report-open').click()");
  // The empty status is part of the condition: an open dialog alone would also fit the earlier one
  // with its success text.
  d = dom_until([](const json::Sorted& d) { return d["report"]["open"].get<bool>() && d["report"]["status"]["text"] == ""; });
  EXPECT_FALSE(d["report"]["submitDisabled"].get<bool>());
  keys("type --delay 30 ' it froze '");
  dom_until([](const json::Sorted& d) { return d["report"]["input"] == " it froze "; });
  answer("send_diagnostic_report", fail(t("error.network")));
  act("$('report-submit').click()");
  d = dom_until([](const json::Sorted& d) { return d["report"]["status"]["text"] == t("error.network"); });
  EXPECT_TRUE(d["report"]["status"]["warn"].get<bool>());
  EXPECT_FALSE(d["report"]["submitDisabled"].get<bool>());
  EXPECT_EQ(calls_of("send_diagnostic_report").at(1), (json::Sorted{{"note", " it froze "}}));
  // The second attempt failed, so the code of the first stays as the last report.
  EXPECT_EQ(d["reportLast"], message.substr(0, message.find('\n')));
}

// ---- the page's own functions

TEST_F(SettingsPage, EscapingAndPlaceholdersInThePage) {
  open_page();
  // Covers the five characters that matter in markup and attribute values: <, >, ", & and '.
  EXPECT_EQ(value_of("escapeHtml(`<a href=\"x\">Tom & Jerry's</a>`)"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  EXPECT_EQ(value_of("escapeHtml('plain')"), "plain");
  struct Case {
    const char* text;
    const char* value;
    const char* want;
  };
  // Only the first placeholder is filled, and the value goes in literally. In a script replacement
  // "$&" stands for the match, so treated as a pattern the first row would give "a {n} b {n}"
  // instead of "a $& b {n}".
  const Case cases[] = {
      {"a {n} b {n}", "$&", "a $& b {n}"},
      {"a {n} b", "$'", "a $' b"},
      {"{n}", "$`$1$$", "$`$1$$"},
      {"none", "x", "none"},
  };
  // dump() turns the text into a quoted and escaped JSON string, which is also a valid script
  // literal, so quotes or backslashes in a row cannot break the expression.
  for (const auto& c : cases)
    EXPECT_EQ(value_of(std::string("fill(") + json::Sorted(c.text).dump() + ", 'n', " + json::Sorted(c.value).dump() + ")"),
              c.want)
        << c.text << " / " << c.value;
  // T: a key without a text shows as the key.
  EXPECT_EQ(value_of("T('no.such.key')"), "no.such.key");
}

// ---- the look: ctest runs this suite on a light and on a dark desktop

void screenshot(const std::string& png) { settled_screenshot(kSettingsLabel, window_id(), png); }

// Adds nothing to the fixture but a suite name of its own, by which the case can be picked out and
// run on different desktops.
class SettingsLook : public SettingsPage {};

TEST_F(SettingsLook, EverySectionAndBothDialogs) {
  // The variable counts as set whatever its value, even when empty.
  const bool dark = std::getenv("SETTINGS_EXPECT_DARK") != nullptr;
  const std::string scheme = dark ? "dark" : "light";
  answer("get_history", json::Ordered::array({{{"id", "a"}, {"at", 1700000000}, {"text", "Meet at <b>noon</b> by the river & bring the maps."}, {"written", false}},
                                              {{"id", "b"}, {"at", 1699990000}, {"text", "Second line of dictated text."}, {"written", true}}}));
  answer("quota", quota_answer(7, 10, false, "2031-05-04T03:02:01Z", 3, "2031-06-01T12:00:00Z"));
  answer("hotkey_status", hotkey_answer("manual", t("hotkey.system_managed"), t("hotkey.manual_banner"),
                                        "'/opt/Vellamor/vellamor' toggle"));
  for (const char* locale : {"en", "zh-CN"}) {
    SCOPED_TRACE(locale);
    set_ui_locale(locale);
    open_page();
    auto colours = value_of("({ dark: matchMedia('(prefers-color-scheme: dark)').matches,"
                            " ground: getComputedStyle(document.body).backgroundColor,"
                            " nav: getComputedStyle(document.querySelector('.nav')).backgroundColor,"
                            " selected: getComputedStyle(document.querySelector('[aria-selected=\"true\"]')).backgroundColor })");
    // An ASSERT, because with the wrong scheme the colour checks below would fail as well and hide
    // the cause.
    ASSERT_EQ(colours["dark"].get<bool>(), dark) << "the desktop's colour scheme did not reach the page";
    EXPECT_EQ(colours["ground"], dark ? "rgb(22, 32, 31)" : "rgb(255, 255, 255)");
    EXPECT_EQ(colours["nav"], dark ? "rgb(18, 26, 26)" : "rgb(250, 251, 252)");
    EXPECT_EQ(colours["selected"], dark ? "rgb(91, 147, 240)" : "rgb(27, 99, 216)");
    EXPECT_EQ(value_of("document.querySelector('.nav').getBoundingClientRect().width"), 172);
    for (const char* page : {"account", "dictation", "history", "hotkey", "general"}) {
      act(std::string("document.querySelector('[data-page=\"") + page + "\"]').click()");
      dom_until([&](const json::Sorted& d) { return d["shown"] == json::Sorted{page}; });
      // The section is shown before its list has been loaded, so without this wait the picture
      // could miss the rows.
      if (std::string(page) == "history") dom_until([](const json::Sorted& d) { return d["records"].size() == 2; });
      // Scheme, locale and section go into the name, as in settings_dark_zh-CN_history.png, so the
      // runs on the two desktops do not overwrite each other's pictures.
      screenshot(build_dir() + "/settings_" + scheme + "_" + locale + "_" + page + ".png");
    }
    auto sw = value_of("(() => { const r = document.getElementById('autostart').getBoundingClientRect(); return [r.width, r.height]; })()");
    EXPECT_EQ(sw, (json::Sorted{38, 22}));
    act("$('promotion-open').click()");
    act("$('promotion-code').value = 'SPRING-24'; $('promotion-code').dispatchEvent(new Event('input'))");
    // Set before the submit click below, since preview_promotion has no default answer.
    answer("preview_promotion", json::Ordered{{"ticket", "T"}, {"effects", json::Ordered::array({{{"credits", 50}, {"expires_after_days", 30}}, {{"credits", 5}, {"expires_after_days", 7}}})}});
    act("$('promotion-submit').click()");
    dom_until([](const json::Sorted& d) { return d["promotion"]["submit"] == t("promotion.confirm"); });
    screenshot(build_dir() + "/settings_" + scheme + "_" + locale + "_promotion.png");
    act("$('promotion-close').click()");
    answer("send_diagnostic_report", json::Ordered("R-7F3K"));
    act("$('report-open').click()");
    act("$('report-submit').click()");
    // Both conditions are needed: before sending, the label is "send" but the button is enabled,
    // and while sending, the label differs. Together they occur once the report has gone out.
    dom_until([](const json::Sorted& d) { return d["report"]["submitDisabled"].get<bool>() && d["report"]["submit"] == t("report.send"); });
    screenshot(build_dir() + "/settings_" + scheme + "_" + locale + "_report.png");
    act("$('report-close').click()");
    close_page();
  }
}

}  // namespace

// The commands are registered before the tests run, and dispatch_command is what links the page's
// bridge calls to those registrations; the page set supplies the documents that the windows load.
int main(int argc, char** argv) {
  use_scripted_commands();
  return shelltest::run_tests(argc, argv, {.pages = &vellamor_pages(), .on_command = commands::dispatch_command});
}
