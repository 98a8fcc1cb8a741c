// The settings window as the rest of the program reaches it: scripts evaluated in its page when
// it is open, nothing when it is not; a stored output language tells the page.
#include "languages.h"
#include "settings.h"
#include "settings_window.h"
#include "shell_fixture.h"

using namespace vellamor;
using namespace vellamor::shell;
using shelltest::app;
using shelltest::mailbox;
using shelltest::Report;

namespace {

Window open(const std::string& label) {
  auto w = app().build_window({.label = label, .url = page_url("bridge.html"), .title = label, .inner_size = {320, 240}});
  EXPECT_TRUE(w) << (w ? "" : w.error());
  EXPECT_TRUE(mailbox().take([&](const Report& r) { return r.window == label && r.args.value("tag", "") == "loaded"; }));
  return *w;
}

// The page reports the named DOM event under the event's name.
void listen(Window& w, const std::string& event) {
  ASSERT_TRUE(w.eval("window.addEventListener('" + event + "', () => run('" + event + "', 'nothing'));"
                     "run('listening', 'nothing');"));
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
  EXPECT_FALSE(mailbox().take_tag("early", std::chrono::milliseconds(300)));

  eval_in_settings_window(app(), "window.dispatchEvent(new Event('quota-changed'))");
  auto got = mailbox().take_tag("quota-changed");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->window, kSettingsLabel);
  EXPECT_FALSE(mailbox().take_tag("quota-changed", std::chrono::milliseconds(800)));  // not the other one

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
  EXPECT_EQ(load_settings().target_language, "ja-JP");
  // A refused tag tells nobody.
  EXPECT_FALSE(set_output_language(app(), "fo-FO"));
  EXPECT_FALSE(mailbox().take_tag("output-language-changed", std::chrono::milliseconds(800)));
  EXPECT_TRUE(settings.close());
}

int main(int argc, char** argv) { return shelltest::run_tests(argc, argv, {.app_id = "app.vellamor.SettingsWindowTest"}); }
