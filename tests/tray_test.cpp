// The tray as a desktop's tray host sees it: registered with a StatusNotifierWatcher on the private
// bus, its menu read and clicked over dbusmenu from another process. The language picker over a
// settings window, and the sign-out sequence that the tray and the settings page share.
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "account_commands.h"
#include "api.h"
#include "auth.h"
#include "device_hotkey.h"
#include "history.h"
#include "hotkey_route.h"
#include "i18n.h"
#include "language_picker.h"
#include "languages.h"
#include "lib.h"
#include "platform/shell_menu.h"
#include "quota.h"
#include "registrations.h"
#include "scoped_env.h"
#include "settings.h"
#include "settings_window.h"
#include "shell_fixture.h"
#include "tray.h"

#include "fakes/fake_service.h"

using namespace vellamor;
using namespace vellamor::shell;
using namespace std::chrono_literals;
using namespace shelltest;
using test::log_text;
using test::read_bytes;
using test::write_bytes;
namespace fs = std::filesystem;

namespace {

// Directory that holds the watcher's state file; /tmp when VELLAMOR_WORLD is unset.
std::string world() { return std::getenv("VELLAMOR_WORLD") ? std::getenv("VELLAMOR_WORLD") : "/tmp"; }
// VELLAMOR_SOURCE_DIR must be set: a std::string cannot be built from a null pointer, and there is
// no fallback here as there is in world().
std::string script() { return std::string(std::getenv("VELLAMOR_SOURCE_DIR")) + "/tests/fakes/sni_watcher.py"; }

// The registered item: "<bus name> <object path>".
struct Item {
  // The two halves of the watcher's line, split at its first space; the script takes them back as
  // separate arguments.
  std::string name, path;
};

// Starts the watcher and builds the program's tray once for the whole suite.
const Item& tray() {
  // The static's initialiser runs on the first call only, so later tests share one tray and one
  // watcher. The watcher has to be up before build_tray, so that the item finds someone to
  // register with.
  static Item item = [] {
    std::string state = world() + "/sni-items";
    // The trailing & and the discarded output let the shell return while the watcher goes on
    // running in the background.
    sh("python3 '" + script() + "' watch '" + state + "' >/dev/null 2>&1 &");
    EXPECT_TRUE(eventually([&] { return fs::exists(state + ".ready"); })) << "watcher did not start";
    auto built = build_tray(app());
    EXPECT_TRUE(built) << (built ? "" : built.error());
    update_tray_account_rows();
    std::string line;
    // Registration comes through another process, so the state file is opened afresh on each try
    // until it has a first line.
    EXPECT_TRUE(eventually([&] {
      std::ifstream in(state);
      return static_cast<bool>(std::getline(in, line));
    })) << "the tray never registered";
    // A line ":1.5 /Item" gives name ":1.5" and path "/Item". If nothing registered, the line is
    // empty and so are both parts: find gives npos, and npos + 1 wraps to 0.
    return Item{line.substr(0, line.find(' ')), line.substr(line.find(' ') + 1)};
  }();
  return item;
}

// Asks the script for the menu on each call, so the result is what the bus shows at that moment.
// An unreadable answer marks the test failed even inside a polling loop, and gives an empty value
// for the caller to go on with.
json::Sorted exported_menu() {
  auto parsed = json::parse(sh("python3 '" + script() + "' menu " + tray().name + " " + tray().path));
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
  return parsed ? (*parsed)["menu"] : json::Sorted();
}

// Labels of the root menu, "---" for separators.
std::vector<std::string> labels(const json::Sorted& menu) {
  std::vector<std::string> out;
  // Properties may be missing from an exported row, so the type and the label are read with empty
  // defaults.
  for (const auto& c : menu["children"]) out.push_back(c.value("type", "") == "separator" ? "---" : c.value("label", ""));
  return out;
}

// The language rows as exported: label and mark.
std::vector<std::pair<std::string, bool>> language_rows(const json::Sorted& menu) {
  // Flattens the rows of each root item that has children. The row numbers used by the tests
  // therefore count on the language menu being the only submenu.
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& c : menu["children"])
    if (c.contains("children") && !c["children"].empty())
      for (const auto& r : c["children"]) out.emplace_back(r.value("label", ""), r.value("toggle-state", 0) == 1);
  return out;
}

// Clicks by visible text, through the bus, as a user of the tray host would. The label sits in
// single quotes in a shell command, so it must not contain an apostrophe. Callers poll for the
// effect, since "clicked" answers for the click alone.
void click(const std::string& label) {
  EXPECT_EQ(sh("python3 '" + script() + "' click " + tray().name + " " + tray().path + " '" + label + "'"), "clicked");
}

// Hands an id straight to the tray's handler on the main thread and waits for it, so a test may
// check the stored settings right afterwards. It also allows ids that no menu row carries.
void menu_event(const std::string& id) {
  ASSERT_TRUE(app().run_on_main_and_wait([&] { on_tray_menu_event(app(), id); }));
}

// Needs the session state that SetUp puts under the app's management. The lock is held for this
// one read.
Phase phase() { return session_state(app())->lock()->phase; }
std::string phase_detail() { return session_state(app())->lock()->detail; }

// A session that is valid for another hour. The user id is the one the sign-out tests record as
// the owner of the history.
auth::Session stored_session(std::string token, std::string email = "a@example.org") {
  return {.session_token = std::move(token), .client_id = "linux_test", .expires_at = static_cast<std::int64_t>(unix_now()) + 3600,
          .email = std::move(email), .user_id = "user-42"};
}

std::string target_language() { return load_settings().target_language; }

class TrayTest : public ::testing::Test {
 protected:
  // The app and its tray outlive each test, so this brings them back to a known start: English
  // texts, nobody signed in, no settings. The session state is added only when the app does not
  // have it yet.
  void SetUp() override {
    if (!session_state(app())) manage_session(app());
    set_ui_locale("en");
    auth::delete_session();
    std::error_code ec;
    // With the configuration gone, the target language is "As spoken" again, which several tests
    // take as their starting mark.
    fs::remove_all(*config_dir(), ec);
    tray();
    // Has to follow the locale change and the removal of the settings: the shared tray may still
    // show the language and the choice of the test before.
    retitle_tray(app());
    set_api_base_for_tests(fake.origin());
  }
  // Windows are closed here because the picker test starts by expecting that no settings window
  // exists. A label whose window is already gone is passed over.
  void TearDown() override {
    set_api_base_for_tests("");
    auth::delete_session();
    for (const auto& label : app().window_labels())
      if (auto w = app().window(label)) (void)w->close();
  }
  // GoogleTest builds a fixture for each test, so the request counts start from nothing. As a
  // member the service outlives TearDown, which points the API base away from it first.
  fakes::FakeService fake;
};

// Opens a test page under the settings window's label, which is how the picker and the events find
// it. It returns only after the page has reported "loaded", so scripts sent next run in a finished
// page.
Window open_settings_page() {
  auto w = app().build_window({.label = kSettingsLabel, .url = page_url("bridge.html"), .title = "settings", .inner_size = {320, 240}});
  EXPECT_TRUE(w) << (w ? "" : w.error());
  // Matches the window as well as the tag, so a load reported by some other window is not taken
  // for this one.
  EXPECT_TRUE(mailbox().take([](const Report& r) { return r.window == kSettingsLabel && r.args.value("tag", "") == "loaded"; }));
  return *w;
}

// Makes the page report an event under the event's own name. Waiting for "listening" makes sure
// the listener is in place before the test causes the event, which would otherwise be missed. A
// failed ASSERT leaves only this helper, not the calling test.
void listen(Window& w, const std::string& event) {
  ASSERT_TRUE(w.eval("window.addEventListener('" + event + "', () => run('" + event + "', 'nothing'));" +
                     "run('listening', 'nothing');"));
  ASSERT_TRUE(mailbox().take_tag("listening"));
}

}  // namespace

// Signed out the root menu has eight rows. Signing in puts the credits in place of "Not signed
// in", turns "Sign in" into "Switch account" and adds "Sign out", which makes nine.
TEST_F(TrayTest, SignedOutShowsSignInThenASignInAddsSignOutAndTheCredits) {
  const std::string hint = t_with("tray.hold_to_talk", "hotkey", hotkey_label());
  EXPECT_TRUE(eventually([&] {
    return labels(exported_menu()) == std::vector<std::string>{hint, "---", "Output language", "Not signed in", "---",
                                                               "Settings…", "Sign in", "Quit Vellamor"};
  })) << exported_menu().dump();
  auto rows = language_rows(exported_menu());
  // 107 languages and the "As spoken" row before them.
  ASSERT_EQ(rows.size(), 108u);
  EXPECT_EQ(rows[0], std::make_pair(std::string("As spoken (no translation)"), true));

  // The service must know the credits and the token before notify_quota_changed makes the program
  // ask for them.
  fake.with_state([](fakes::FakeService::State& s) { s.quota = {{"credits_remaining", 7}, {"credits_total", 10}}; });
  fake.accept_token("tok-tray", "linux_test");
  ASSERT_TRUE(auth::save_session(stored_session("tok-tray")));
  update_tray_account_rows();
  notify_quota_changed(app());
  EXPECT_TRUE(eventually([&] {
    return labels(exported_menu()) == std::vector<std::string>{hint, "---", "Output language", "Credits  7 / 10", "---",
                                                               "Settings…", "Switch account", "Sign out", "Quit Vellamor"};
  })) << exported_menu().dump();

  // A second update changes nothing: the row is there once.
  update_tray_account_rows();
  // A repeated "Sign out" row would make this ten.
  EXPECT_EQ(labels(exported_menu()).size(), 9u);
}

// The settings page's reading of the credits is the same record as the background refresh: after
// the service restored them, opening the page updates the tray row and lets the next press record.
TEST_F(TrayTest, CreditsTheSettingsPageReadsReachTheTrayRowAndThePress) {
  const std::string hint = t_with("tray.hold_to_talk", "hotkey", hotkey_label());
  auto credits_row = [&](const std::string& row) {
    return std::vector<std::string>{hint, "---", "Output language", row, "---", "Settings…", "Switch account", "Sign out",
                                    "Quit Vellamor"};
  };
  // Starts from used-up credits, so that both the tray row and the press check have to change
  // later.
  fake.with_state([](fakes::FakeService::State& s) { s.quota = {{"credits_remaining", 0}, {"credits_total", 1000}}; });
  fake.accept_token("tok-tray", "linux_test");
  ASSERT_TRUE(auth::save_session(stored_session("tok-tray")));
  update_tray_account_rows();
  notify_quota_changed(app());
  auto shown = [] {
    std::string all;
    for (const auto& l : labels(exported_menu())) all += l + " | ";
    return all;
  };
  // Both the row and the check must show the empty state before the service changes. Otherwise a
  // late first refresh could bring the 400 and pass for the page's reading.
  ASSERT_TRUE(eventually([&] { return labels(exported_menu()) == credits_row("Credits  0 / 1000"); })) << shown();
  ASSERT_TRUE(eventually([] { return credit_check(unix_now()).kind == CreditKind::Redeem; }));

  // Changing the service tells the program nothing; the page's quota command below is what fetches
  // the new number.
  fake.with_state([](fakes::FakeService::State& s) { s.quota["credits_remaining"] = 400; });
  auto page = open_settings_page();
  ASSERT_TRUE(page.eval("run('quota-read', 'quota', {})"));
  auto answer = mailbox().take_tag("quota-read", 30s);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->args.value("ok", false)) << answer->args.dump();
  EXPECT_EQ(answer->args["value"]["credits_remaining"], 400);
  // Checked without polling: once the page has its answer, the shared record must already hold it.
  EXPECT_EQ(credit_check(unix_now()).kind, CreditKind::MayRecord);
  EXPECT_TRUE(eventually([&] { return labels(exported_menu()) == credits_row("Credits  400 / 1000"); })) << shown();
  // One request came from notify_quota_changed and one from the page. A third would mean that
  // updating the tray row had asked the service again.
  EXPECT_EQ(fake.requests_to("/api/v1/user/stats").size(), 2u);
}

TEST_F(TrayTest, LanguageSlotIdsPickOnlyARowThatExists) {
  // Copies the tags and lets the lock go at the end of the statement, before the menu events below
  // start changing the slots.
  std::vector<std::string> tags = *TRAY_LANGUAGE_SLOTS.lock();
  ASSERT_EQ(tags.size(), 108u);
  // Slot 107 is the last one and 108 is one past it. The long number overflows 64 bits, "1x" has
  // text after the digits, "+" has no digits and " 3" starts with a space. "+2" is accepted as 2,
  // and the prefix is case-sensitive.
  struct Case {
    std::string id;
    std::optional<std::string> stored;  // the tag stored afterwards; none: nothing stored
  } cases[] = {
      {"lang-slot:+2", tags[2]},  {"lang-slot:-1", std::nullopt}, {"lang-slot:", std::nullopt},
      {"lang-slot:108", std::nullopt}, {"lang-slot:99999999999999999999999", std::nullopt},
      {"lang-slot:1x", std::nullopt}, {"lang-slot:+", std::nullopt}, {"lang-slot: 3", std::nullopt},
      {"lang-slot:107", tags[107]}, {"unknown", std::nullopt}, {"LANG-SLOT:3", std::nullopt},
  };
  for (const auto& c : cases) {
    // Cleared before each case, so a settings file found afterwards was written by that case.
    fs::remove_all(*config_dir());
    menu_event(c.id);
    // A refused id must leave no settings file at all. Comparing the target language would not do,
    // since a fresh configuration reads back a default.
    if (c.stored) EXPECT_EQ(target_language(), *c.stored) << c.id;
    else EXPECT_FALSE(settings_path() && fs::exists(*settings_path())) << c.id;
  }
  // A stored choice retitles: the chosen row is the first of the recent ones, and marked.
  menu_event("lang-slot:5");
  auto rows = language_rows(exported_menu());
  EXPECT_TRUE(eventually([&] {
    rows = language_rows(exported_menu());
    return rows.size() == 108 && rows[1].second && !rows[0].second;
  }));
  // A slot id carries only a position, so the slot table has to be reordered together with the
  // labels. If it lagged behind, a click on row 1 would store some other language.
  EXPECT_EQ(TRAY_LANGUAGE_SLOTS.lock()->at(1), load_settings().target_language);
}

TEST_F(TrayTest, AChoiceThatCannotBeStoredIsReportedAndTheMarkGoesBack) {
  // A configuration directory that is a file: settings.json can be neither read nor written.
  fs::create_directories(config_dir()->parent_path());
  // SetUp has removed the directory, so its name is free for a plain file.
  write_bytes(*config_dir(), "not a directory");
  // The log is shared by the whole suite; searching only past this length ignores what earlier
  // tests wrote.
  std::size_t before = log_text().size();
  std::string label = language_rows(exported_menu()).at(4).first;
  // Goes through the real menu and not menu_event, because only a real click makes GTK move the
  // mark that has to be put back.
  click(label);
  EXPECT_TRUE(eventually([] { return phase() == Phase::Failed; }));
  EXPECT_EQ(phase_detail(), "Could not save.");
  std::string added = log_text().substr(before);
  EXPECT_NE(added.find("settings.save_failed: "), std::string::npos) << added;
  EXPECT_NE(added.find("Could not save.: "), std::string::npos) << added;
  // GTK marked the clicked row; the retitle puts the mark back on "As spoken".
  EXPECT_TRUE(eventually([&] {
    auto rows = language_rows(exported_menu());
    return rows.size() == 108 && rows[0].second && !rows[4].second;
  })) << exported_menu().dump();
  // The notice goes after its 3 s.
  EXPECT_TRUE(eventually([] { return phase() == Phase::Idle; }, 15s));
  // Frees the name again, so that a configuration directory can be created there.
  fs::remove(*config_dir());
}

// German labels are computed without recent languages and with "source" as the current choice.
// They do not include the "As spoken" row, so german[i] stands at row i + 1: the last row, 107, is
// german[106].
TEST_F(TrayTest, AUiLanguageChangeRetitlesEveryRow) {
  set_ui_locale("de");
  retitle_tray(app());
  auto german = language_menu_labels("de", {}, "source");
  EXPECT_TRUE(eventually([&] {
    auto m = exported_menu();
    auto l = labels(m);
    auto rows = language_rows(m);
    return l.size() == 8 && l[0] == t_with("tray.hold_to_talk", "hotkey", hotkey_label()) &&
           l[2] == lookup_string("de", "tray.output_language") && l[6] == lookup_string("de", "tray.signin") &&
           l[7] == lookup_string("de", "tray.quit") && rows.size() == 108 &&
           rows[0].first == lookup_string("de", "dictation.source") && rows[1].first == german[0].label &&
           rows[107].first == german[106].label;
  })) << exported_menu().dump();
  // Makes sure the German text differs from the English. If the lookup fell back to English, the
  // comparison above would pass without a translation.
  EXPECT_NE(lookup_string("de", "tray.quit"), "Quit Vellamor");
}

// The native route names the key to hold, the manual one the key that starts a recording, and the
// portal route says that nothing is bound. What the device route shows depends on whether this
// machine lets the program read its keyboards, so the expected text asks the same question.
TEST_F(TrayTest, TheHintRowFollowsTheRoute) {
  struct Case {
    HotkeyRoute route;
    std::string text;
  } cases[] = {
      {HotkeyRoute::Native, t_with("tray.hold_to_talk", "hotkey", "Ctrl+Alt+Space")},
      {HotkeyRoute::Manual, t_with("tray.press_to_start", "hotkey", "Ctrl+Alt+Space")},
      {HotkeyRoute::Portal, t_with("tray.hold_to_talk", "hotkey", t("hotkey.not_bound"))},
      {HotkeyRoute::Device, keyboard_access_missing() ? t("tray.keyboard_access_needed")
                                                      : t_with("tray.hold_to_talk", "hotkey", "Ctrl+Alt+Space")},
  };
  for (const auto& c : cases) {
    // The override has to be set before both checks: the first takes the text directly, the second
    // waits until a retitle has brought it to the exported menu.
    set_route_override_for_tests(c.route);
    EXPECT_EQ(tray_hint_text(), c.text) << route_name(c.route);
    retitle_tray(app());
    EXPECT_TRUE(eventually([&] { return labels(exported_menu()).at(0) == c.text; })) << route_name(c.route);
  }
  // The override is global; left in place, it would decide the hint row of the tests that follow.
  set_route_override_for_tests(std::nullopt);
}

// Takes one language row out of the tray's list, so that 108 labels meet 107 rows. The retitle
// must then be refused as a whole, not applied to the rows that still match.
TEST_F(TrayTest, ARetitleAfterTheRowCountChangedIsRefused) {
  std::optional<MenuItem> dropped;
  {
    // The lock ends with this block, before retitle_tray has to count the rows.
    auto held = TRAY_ITEMS.lock();
    dropped = (*held)->language_slots.back();
    (*held)->language_slots.pop_back();
  }
  std::size_t before = log_text().size();
  // A change of language makes a wrongly applied retitle visible: the last row would no longer
  // read "Quit Vellamor".
  set_ui_locale("fr");
  retitle_tray(app());
  EXPECT_NE(log_text().substr(before).find("tray menu not retitled: 108 languages for 107 rows"), std::string::npos);
  EXPECT_EQ(labels(exported_menu()).back(), "Quit Vellamor");  // the texts stay as they were
  // The tray is shared by the suite; without its last row, later retitles would be refused too.
  TRAY_ITEMS.lock()->value().language_slots.push_back(*dropped);
}

TEST_F(TrayTest, ThePickerNeedsTheSettingsWindowAndMarksOnlyTheTarget) {
  // No settings window is open yet, so the picker has nothing to belong to and must answer with an
  // error.
  auto refused = open_language_picker(app());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "This target language is unavailable");

  Window settings = open_settings_page();
  listen(settings, "output-language-changed");
  auto shown = open_language_picker(app());
  ASSERT_TRUE(shown) << shown.error();
  // Keeps a handle to the first menu, to compare it with the one that replaces it.
  auto menu = LANGUAGE_PICKER_MENU.lock()->value();
  auto items = menu.items().value();
  ASSERT_EQ(items.size(), 108u);
  EXPECT_EQ(items[0].id(), "lang:source");
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].checked().value(), i == 0) << i;
  // GTK is asked on the main thread. If that call does not get through, value_or makes it count as
  // not visible.
  EXPECT_TRUE(app().run_on_main_and_wait([&] { return gtk_widget_get_visible(menu.gtk_menu()) != FALSE; }).value_or(false));

  // A second picker replaces the first.
  ASSERT_TRUE(open_language_picker(app()));
  EXPECT_NE(LANGUAGE_PICKER_MENU.lock()->value().rec(), menu.rec());

  // A row picked in the shown menu (by keyboard: it holds the grab) arrives as a menu event and is
  // stored; the page learns of it by its event.
  const std::string second = language_picker_rows().at(1).row.tag;
  // The first Down selects row 0, the second row 1, and Return picks it.
  EXPECT_EQ(sh("xdotool key Down Down Return && echo sent"), "sent");
  EXPECT_TRUE(mailbox().take_tag("output-language-changed"));
  EXPECT_EQ(target_language(), second);
  // Picker ids carry the language tag itself, unlike the tray's slot ids, which carry a position.
  menu_event("lang:ja-JP");
  EXPECT_EQ(target_language(), "ja-JP");
  EXPECT_TRUE(mailbox().take_tag("output-language-changed"));
}

TEST_F(TrayTest, SignOutDuringARecordingEndsItAndWipesTheHistory) {
  ASSERT_TRUE(auth::save_session(stored_session("tok-out")));
  // The owner is the user id of the stored session, so the history belongs to the account that
  // signs out.
  record_history_owner("user-42");
  ASSERT_TRUE(save_history({{"a", unix_now(), "text", true}}));
  update_tray_account_rows();
  Window settings = open_settings_page();
  listen(settings, "history-changed");
  // Nine rows mean that "Sign out" has reached the exported menu and can be clicked.
  EXPECT_TRUE(eventually([] { return labels(exported_menu()).size() == 9; }));

  click("Sign out");
  EXPECT_TRUE(eventually([] { return phase() == Phase::NotSignedIn; }));
  // The open page has to hear that its history is gone, or it would go on showing the old entries.
  EXPECT_TRUE(mailbox().take_tag("history-changed"));
  EXPECT_FALSE(auth::current_session());
  EXPECT_FALSE(fs::exists(*history_path()));
  EXPECT_FALSE(fs::exists(*history_owner_path()));
  EXPECT_TRUE(eventually([] {
    auto l = labels(exported_menu());
    return l.size() == 8 && l[3] == "Not signed in" && l[6] == "Sign in";
  }));
}

TEST_F(TrayTest, SignOutWithAHistoryThatCannotBeRemovedKeepsTheOwner) {
  ASSERT_TRUE(auth::save_session(stored_session("tok-keep")));
  record_history_owner("user-42");
  fs::create_directories(*history_path() / "inside");  // a non-empty directory cannot be unlinked
  std::size_t before = log_text().size();
  // Runs the sign-out itself on the main thread and waits, so the checks below need no polling.
  ASSERT_TRUE(app().run_on_main_and_wait([] { complete_sign_out(app()); }));
  EXPECT_NE(log_text().substr(before).find("history not cleared on sign-out: clear history: "), std::string::npos);
  // The owner record stays because the history is still on disk, and it tells whose it is. The
  // session ends all the same: a history that cannot be cleared does not hold up the sign-out.
  EXPECT_TRUE(fs::exists(*history_owner_path()));
  EXPECT_EQ(phase(), Phase::NotSignedIn);
  EXPECT_FALSE(auth::current_session());
}

// Runs a separate program with a tray of its own, since quitting this one would end the test run.
TEST_F(TrayTest, QuitEndsTheProcessWithStatusZeroWhileAWindowIsOpen) {
  tray();
  std::string state = world() + "/sni-items";
  auto registered = [&] {
    std::ifstream in(state);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  };
  // The probe's line is the first one after those already there: with one line before, it is at
  // index 1.
  std::size_t before = registered().size();
  pid_t pid = fork();
  if (pid == 0) {
    // Set in the child only, so that its quit row carries the English label clicked below.
    setenv("LANGUAGE", "en", 1);
    execl(QUIT_PROBE, QUIT_PROBE, nullptr);
    // Reached only if execl fails. _exit leaves without running the exit handlers copied from the
    // test program.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return registered().size() > before; })) << "the probe's tray never registered";
  std::string line = registered().at(before);
  std::string name = line.substr(0, line.find(' ')), path = line.substr(line.find(' ') + 1);
  EXPECT_EQ(sh("python3 '" + script() + "' click " + name + " " + path + " 'Quit Vellamor'"), "clicked");
  int status = -1;
  // WNOHANG makes waitpid return 0 while the probe still runs, so the wait can end after 30 s and
  // not block for good.
  if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30s)) {
    // Ends and reaps a probe that hangs, so that it does not outlive the test.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "Quit did not end the probe";
  }
  // A probe ended by a signal has no exit status, so a crash on quitting fails here and is not
  // read as a status.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

int main(int argc, char** argv) {
  // The pages' calls go to the program's own command dispatcher and menu events to the tray's own
  // handler, so the tests exercise the real paths from a click or a script to its effect.
  install_commands();
  return shelltest::run_tests(argc, argv, {.app_id = "app.vellamor.TrayTest", .on_command = [](App& a, const Call& c) {
                                             return commands::dispatch_command(a, c);
                                           },
                                           .on_menu = on_tray_menu_event});
}
