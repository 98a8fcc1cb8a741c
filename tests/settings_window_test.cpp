// The settings and sign-in windows as the rest of the program reaches them: opening (at a page),
// bringing forward, rebuilding after a close; scripts evaluated in the settings page when it is
// open, nothing when it is not; a stored output language tells the page.
#include <fstream>
#include <sstream>

#include "i18n.h"
#include "languages.h"
#include "log.h"
#include "platform/runtime.h"
#include "settings.h"
#include "settings_window.h"
#include "shell_fixture.h"
#include "windows.h"
#include "xwin.h"

using namespace vellamor;
using namespace vellamor::shell;
using shelltest::app;
using shelltest::mailbox;
using shelltest::Report;
using shelltest::eventually;
using shelltest::sh;
using namespace std::chrono_literals;

namespace {

// Waits for the page's "loaded" report before returning, so that scripts evaluated afterwards find
// the page ready. The label is matched along with the tag, which keeps one window's report from
// being taken for another's.
Window open(const std::string& label) {
  auto w = app().build_window({.label = label, .url = page_url("bridge.html"), .title = label, .inner_size = {320, 240}});
  EXPECT_TRUE(w) << (w ? "" : w.error());
  EXPECT_TRUE(mailbox().take([&](const Report& r) { return r.window == label && r.args.value("tag", "") == "loaded"; }));
  return *w;
}

// The page reports the named DOM event under the event's name.
void listen(Window& w, const std::string& event) {
  // The listener is added before "listening" is reported, in the same script. Once that report
  // arrives, an event fired by the test cannot be missed.
  ASSERT_TRUE(w.eval("window.addEventListener('" + event + "', () => run('" + event + "', 'nothing'));"
                     "run('listening', 'nothing');"));
  // ASSERT macros return from the enclosing function, which must therefore be void. A failure here
  // ends listen but not the test that called it.
  ASSERT_TRUE(mailbox().take_tag("listening"));
}

}  // namespace

TEST(SettingsWindow, ScriptsReachOnlyTheSettingsPageAndOnlyWhileItIsOpen) {
  // No window: nothing happens, nothing fails.
  eval_in_settings_window(app(), "run('early', 'nothing')");

  Window settings = open(kSettingsLabel);
  Window other = open("other");
  listen(settings, "quota-changed");
  listen(other, "quota-changed");
  // Checked only after the settings page has loaded and answered: a script queued while the window
  // was missing would have run by now.
  EXPECT_FALSE(mailbox().take_tag("early", std::chrono::milliseconds(300)));

  eval_in_settings_window(app(), "window.dispatchEvent(new Event('quota-changed'))");
  auto got = mailbox().take_tag("quota-changed");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->window, kSettingsLabel);
  // The expected report has already been taken, so a second one could only come from a further
  // delivery.
  EXPECT_FALSE(mailbox().take_tag("quota-changed", std::chrono::milliseconds(800)));  // not the other one

  // The other window stays open with its listener in place, so silence after this close shows that
  // the script is not passed on to whichever window remains.
  ASSERT_TRUE(settings.close());
  eval_in_settings_window(app(), "window.dispatchEvent(new Event('quota-changed'))");
  EXPECT_FALSE(mailbox().take_tag("quota-changed", std::chrono::milliseconds(800)));
  EXPECT_TRUE(other.close());
}

TEST(SettingsWindow, AStoredOutputLanguageTellsTheOpenSettingsPage) {
  Window settings = open(kSettingsLabel);
  listen(settings, "output-language-changed");
  ASSERT_TRUE(set_output_language(app(), "ja-JP"));
  auto got = mailbox().take_tag("output-language-changed");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->window, kSettingsLabel);
  // The page hears of the change, and the value is also in the settings file, where a page that
  // reloads its data will find it.
  EXPECT_EQ(load_settings().target_language, "ja-JP");
  // A refused tag tells nobody.
  EXPECT_FALSE(set_output_language(app(), "fo-FO"));
  EXPECT_FALSE(mailbox().take_tag("output-language-changed", std::chrono::milliseconds(800)));
  EXPECT_TRUE(settings.close());
}

namespace {

// Counts occurrences over the whole log, which grows from test to test. Callers therefore compare
// with a count taken earlier. A missing path or an unreadable file counts as zero.
std::size_t log_count(const std::string& what) {
  auto path = log_path();
  if (!path) return 0;
  std::ifstream in(*path);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::optional<Report> page_report(const std::string& label, const std::string& tag) {
  return mailbox().take([&](const Report& r) { return r.window == label && r.args.value("tag", "") == tag; });
}

// Asks the X server for the state the window manager has set, not the toolkit's own idea of it.
// The state changes some time after a request, so callers that expect a change poll this.
bool minimized(const std::string& id) {
  return sh("xprop -id " + id + " _NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") != std::string::npos;
}

}  // namespace

TEST(SettingsWindow, OpensCentredAtItsSizeAndComesForwardAtAPage) {
  set_ui_locale("zh-CN");
  open_settings_window(app());
  auto loaded = page_report(kSettingsLabel, "loaded");
  ASSERT_TRUE(loaded);
  // The fallback "?" separates a report without a hash from one whose hash is empty, and only the
  // latter passes.
  EXPECT_EQ(loaded->args.value("hash", "?"), "");
  // The window is looked up by its translated title, so the locale must be set before the window
  // is built and stay the same until this lookup.
  std::string id = xwin::id_of(t("window.settings"));
  ASSERT_FALSE(id.empty());
  auto g = xwin::geometry(id);
  EXPECT_EQ(g.w, 760);
  EXPECT_EQ(g.h, 460);
  std::string hints = sh("xprop -id " + id + " WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("program specified minimum size: 680 by 420"), std::string::npos) << hints;
  EXPECT_EQ(hints.find("maximum size"), std::string::npos) << hints;  // resizable

  // Minimized, then asked for again at the hotkey section: it moves there and comes back.
  sh("xdotool windowminimize --sync " + id);
  // Confirms the minimized state first, otherwise the later check that the window came back could
  // pass without it ever having been hidden.
  ASSERT_TRUE(eventually([&] { return minimized(id); }));
  open_settings_window(app(), SettingsPage::Hotkey);
  // A "hash" report instead of a second "loaded" one means that the existing page moved to the
  // section.
  auto moved = page_report(kSettingsLabel, "hash");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->args.value("hash", ""), "#hotkey");
  EXPECT_TRUE(eventually([&] { return !minimized(id) && xwin::mapped(id); }));
  EXPECT_EQ(app().window_labels().size(), 1u);
  ASSERT_TRUE(app().window(kSettingsLabel)->close());
  // The label disappears some time after close returns. The app is shared by the tests, so leaving
  // earlier could let the next open meet the old window instead of building a new one.
  ASSERT_TRUE(eventually([&] { return !app().window(kSettingsLabel); }));
}

TEST(SettingsWindow, ABuildAfterACloseIsInTheCurrentLanguageAndStartsAtItsPage) {
  set_ui_locale("en");
  open_settings_window(app(), SettingsPage::Hotkey);
  auto loaded = page_report(kSettingsLabel, "loaded");
  ASSERT_TRUE(loaded);
  // At the fragment from the start, without an extra history entry.
  EXPECT_EQ(loaded->args.value("hash", ""), "#hotkey");
  // One entry means the page was loaded at the fragment directly. Loading it first and moving
  // afterwards would add a second one. The fallback 0 fails if the report lacks the count.
  EXPECT_EQ(loaded->args.value("entries", 0), 1);
  // The title is English although the previous test left the locale at zh-CN, so it is chosen when
  // the window is built.
  EXPECT_FALSE(xwin::id_of("Vellamor Settings").empty());
  ASSERT_TRUE(app().window(kSettingsLabel)->close());
  ASSERT_TRUE(eventually([&] { return !app().window(kSettingsLabel); }));
  set_ui_locale("zh-CN");
}

TEST(SettingsWindow, TwoRacingOpensBuildOneWindow) {
  // Taken before the race, because lines from earlier tests are still in the log.
  std::size_t lines = log_count("settings window: ");
  std::atomic<int> ready{0};
  // Each thread announces itself and spins until both have arrived, so the two opens start as
  // close together as possible.
  auto opener = [&] {
    ++ready;
    while (ready < 2) std::this_thread::yield();
    open_settings_window(app());
  };
  std::thread a(opener), b(opener);
  a.join();
  b.join();
  EXPECT_TRUE(page_report(kSettingsLabel, "loaded"));
  EXPECT_EQ(app().window_labels(), std::vector<std::string>{kSettingsLabel});
  // The loser of a race learns of the window only from the shell's refusal: at most that line.
  EXPECT_LE(log_count("settings window: "), lines + 1);
  ASSERT_TRUE(app().window(kSettingsLabel)->close());
  ASSERT_TRUE(eventually([&] { return !app().window(kSettingsLabel); }));
}

TEST(SigninWindow, AFixedCentredWindowThatAMinimizedOpenLeavesMinimized) {
  set_ui_locale("en");
  open_signin_window(app());
  ASSERT_TRUE(page_report(kSigninLabel, "loaded"));
  std::string id = xwin::id_of("Sign in to Vellamor");
  ASSERT_FALSE(id.empty());
  auto g = xwin::geometry(id);
  EXPECT_EQ(g.w, 400);
  EXPECT_EQ(g.h, 476);
  std::string hints = sh("xprop -id " + id + " WM_NORMAL_HINTS");
  // Minimum and maximum are the same 400 by 476, which is how a window that cannot be resized
  // shows up in its hints.
  EXPECT_NE(hints.find("program specified minimum size: 400 by 476"), std::string::npos) << hints;
  EXPECT_NE(hints.find("program specified maximum size: 400 by 476"), std::string::npos) << hints;

  sh("xdotool windowminimize --sync " + id);
  ASSERT_TRUE(eventually([&] { return minimized(id); }));
  open_signin_window(app());
  // The open request has gone through the main thread; the window stays where the user put it.
  ASSERT_TRUE(app().run_on_main_and_wait([] {}));
  // Gives the window manager time to act, since a window wrongly brought back would reappear only
  // after a delay.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(minimized(id));
  EXPECT_EQ(app().window_labels(), std::vector<std::string>{kSigninLabel});
  ASSERT_TRUE(app().window(kSigninLabel)->close());
  ASSERT_TRUE(eventually([&] { return !app().window(kSigninLabel); }));
  set_ui_locale("zh-CN");
}

TEST(SigninWindow, ReopensAboutOneSecondAfterTheSessionEnded) {
  // The clock starts before the task is spawned, so the measured time includes the full wait. Only
  // the lower bound of one second is checked, and the upper one is however long page_report waits.
  auto start = std::chrono::steady_clock::now();
  rt::spawn(reopen_signin_later(app()));
  ASSERT_TRUE(page_report(kSigninLabel, "loaded"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_TRUE(app().window(kSigninLabel)->close());
}

int main(int argc, char** argv) { return shelltest::run_tests(argc, argv, {.app_id = "app.vellamor.SettingsWindowTest"}); }
