// The settings page's commands as a page calls them: through the bridge of a real window, each
// answered with its value or its translated failure, against the files they change.
#include <filesystem>

#include "api.h"
#include "auth.h"
#include "history.h"
#include "history_commands.h"
#include "i18n.h"
#include "linux_launch.h"
#include "quota.h"
#include "report.h"
#include "scoped_env.h"
#include "settings.h"
#include "shell_fixture.h"
#include "windows.h"
#include "x11_apps.h"

#include "fakes/fake_service.h"

using namespace vellamor;
using namespace vellamor::shell;
using namespace std::chrono_literals;
using shelltest::app;
using shelltest::eventually;
using shelltest::mailbox;
using shelltest::Report;
using test::log_text;
using test::read_bytes;
using test::ScopedEnv;
using test::write_bytes;
using test::xclip_read;
using test::XclipOwner;
namespace fs = std::filesystem;

namespace {

// A page that calls the commands: the test pages' bridge, in a window of its own.
Window& page() {
  // The window is built on the first call and reused by every test after it, as a function's
  // static runs its initializer once. Taking the page's "loaded" report here makes the first eval
  // wait for the page to say that it is up.
  static Window w = [] {
    auto built = app().build_window({.label = "caller", .url = page_url("bridge.html"), .title = "caller", .inner_size = {200, 100}});
    EXPECT_TRUE(built) << (built ? "" : built.error());
    EXPECT_TRUE(mailbox().take([](const Report& r) { return r.window == "caller" && r.args.value("tag", "") == "loaded"; }));
    return *built;
  }();
  return w;
}

// The command's answer: its value, or its failure text.
Result<json::Sorted> call(const std::string& name, const json::Sorted& args = json::Sorted::object()) {
  // The counter gives each call a tag of its own ("call-1", "call-2"), so a late answer to a call
  // that already gave up cannot be taken for the answer to a later one.
  static int n = 0;
  std::string tag = "call-" + std::to_string(++n);
  // The arguments go into the script as a JSON literal, but the name is pasted between single
  // quotes as it is: it must hold no quote or backslash. A trailing blank gets through unchanged,
  // which the dispatcher test relies on.
  EXPECT_TRUE(page().eval("run('" + tag + "', '" + name + "', " + args.dump() + ")"));
  auto got = mailbox().take_tag(tag, 60s);
  if (!got) return fail("no answer");
  // A report without `ok` counts as a failure. A command that answers null succeeds here with a
  // JSON null, so the tests compare its value with nullptr instead of looking for an empty result.
  if (got->args.value("ok", false)) return got->args["value"];
  return fail(got->args.value("error", std::string("(not a string)")));
}

// The log text from offset `before` on. The offset is cut to the present length because substr
// throws when it starts past the end: with `before` at 500 and a log now of 120 bytes, the result
// is empty.
std::string added_log(std::size_t before) { return log_text().substr(std::min(before, log_text().size())); }

// `expires_in` is in seconds from now, and a negative one gives a record that has already expired.
// The token and client id must stay equal to those the quota test has the fake accept, and
// "user-7" to the id whose digest it expects.
auth::Session session_record(std::int64_t expires_in, std::string email) {
  return {.session_token = "tok-cmd", .client_id = "linux_test", .expires_at = static_cast<std::int64_t>(unix_now()) + expires_in,
          .email = std::move(email), .user_id = "user-7"};
}

class Commands : public ::testing::Test {
 protected:
  // Each test starts signed out, without settings or autostart entries, and in English, since
  // several expected failures are spelled out in that language. The fixture's members exist before
  // SetUp runs, so the fake can already give its origin.
  void SetUp() override {
    set_ui_locale("en");
    auth::delete_session();
    std::error_code ec;
    fs::remove_all(*config_dir(), ec);
    fs::remove_all(*autostart_dir(), ec);
    set_api_base_for_tests(fake.origin());
  }
  // This runs even when an ASSERT left the test early, so a sign-in window left open does not
  // reach the next test under the same label. It also runs before `fake` is destroyed, so the API
  // base no longer points at the fake when that goes.
  void TearDown() override {
    set_api_base_for_tests("");
    auth::delete_session();
    if (auto w = app().window(kSigninLabel)) (void)w->close();
  }
  // A fixture object is made for each test, so requests recorded and state set in one test are not
  // seen by another.
  fakes::FakeService fake;
};

}  // namespace

TEST_F(Commands, FitSigninWindowResizesOnlyForAPlausibleHeight) {
  // The bridge page stands in this window under the sign-in label, while the commands come from
  // the separate "caller" window: the command has to find its target by label, not by who called.
  auto built = build_app_window(app(), {.label = kSigninLabel, .url = page_url("bridge.html"), .title = "signin", .inner_size = {400, 300}});
  ASSERT_TRUE(built);
  // The accepted range is 200 to 900 with both ends in it: 199 and 900.5 are ignored, 200 and 900
  // are applied. A fraction inside the range is accepted too, and 640.5 is expected to give about
  // 640.
  struct Case {
    double height;
    std::optional<int> resized;  // the new inner height; none: logged and left alone
    std::string logged;
  } cases[] = {
      {199, std::nullopt, "199"}, {200, 200, ""}, {900, 900, ""}, {900.5, std::nullopt, "900.5"},
      {1200, std::nullopt, "1200"}, {-0.25, std::nullopt, "-0.25"}, {640.5, 640, ""},
  };
  // All cases share one window, so each starts from the size the one before left. The order
  // matters: 900.5 finds the window at 900 and must leave it there, and 640.5 then has to shrink
  // it visibly.
  for (const auto& c : cases) {
    std::size_t before = log_text().size();
    auto before_size = built->inner_size().value();
    // An implausible height is no failure for the page: the call succeeds in both kinds of case,
    // and only the log and the window's size tell them apart.
    ASSERT_TRUE(call("fit_signin_window", {{"height", c.height}})) << c.height;
    if (c.resized) {
      // The window takes its new size some time after the command has answered, so the size is
      // polled. The height may be one off, but the width must still be the 400 it was built with.
      EXPECT_TRUE(eventually([&] {
        auto s = built->inner_size();
        return s && s->width == 400 && std::abs(s->height - *c.resized) <= 1;
      })) << c.height;
    } else {
      // The line break after the number pins its whole spelling: 199 must be logged without
      // decimals and 900.5 with just the one.
      EXPECT_NE(added_log(before).find("sign-in window: ignoring implausible height " + c.logged + "\n"), std::string::npos)
          << c.height << ": " << added_log(before);
      EXPECT_EQ(built->inner_size().value().height, before_size.height) << c.height;
    }
  }
  // A number written as a string is refused, not converted.
  EXPECT_FALSE(call("fit_signin_window", {{"height", "600"}}));
  // With no sign-in window left both calls still succeed. The height is judged all the same: 50 is
  // logged as implausible, while 600 is dropped without a word.
  ASSERT_TRUE(built->close());
  std::size_t before = log_text().size();
  EXPECT_TRUE(call("fit_signin_window", {{"height", 600}}));
  EXPECT_TRUE(call("fit_signin_window", {{"height", 50}}));
  EXPECT_NE(added_log(before).find("ignoring implausible height 50\n"), std::string::npos);
  EXPECT_EQ(added_log(before).find("height 600"), std::string::npos);
}

TEST_F(Commands, SetAutostartKeepsTheEntryAndTheSettingInStep) {
  // Two files can start the program at login, the present entry and the legacy one. Turning
  // autostart on must leave only the first, turning it off neither, and the stored setting must
  // agree with the answer.
  const fs::path entry = *autostart_entry_path(), legacy = *legacy_autostart_entry_path();
  struct Case {
    std::string name;
    std::function<void()> before;
    bool on;
    std::optional<bool> answer;  // none: refused with the translated general.system_refused
    bool entry_after, legacy_after;
  } cases[] = {
      {"on removes the legacy entry", [&] { write_bytes(legacy, "[Desktop Entry]\n"); }, true, true, true, false},
      {"on again rewrites", [&] { write_bytes(entry, "old"); }, true, true, true, false},
      {"off without an entry", [] {}, false, false, false, false},
      {"off with the legacy entry a directory", [&] { fs::create_directories(legacy / "x"); }, false, std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    // Removing the config directory takes settings.json with it, so a file found after a refused
    // case could only have been written by that case.
    fs::remove_all(*config_dir());
    fs::remove_all(*autostart_dir());
    // The last case puts a directory with something in it where the legacy entry belongs. It
    // cannot be removed as a single file can, which is how the test gets the system to refuse.
    c.before();
    std::size_t before = log_text().size();
    auto got = call("set_autostart", {{"on", c.on}});
    // This asks whether an answer is expected, not whether it is true: "off without an entry"
    // expects false and still takes this branch.
    if (c.answer) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.answer) << c.name;
      EXPECT_EQ(load_settings().autostart, *c.answer) << c.name;
      if (c.on) {
        // The file's existence alone would not show a rewrite, since "on again rewrites" starts
        // with an entry that holds only "old".
        EXPECT_NE(read_bytes(entry).find("[Desktop Entry]"), std::string::npos) << c.name;
      }
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), "The system did not accept the change.");
      EXPECT_NE(added_log(before).find("general.system_refused: the system did not accept the change"), std::string::npos);
      // A refusal must leave the setting unstored, or settings.json would say off while the legacy
      // entry is still there.
      EXPECT_FALSE(fs::exists(*settings_path())) << c.name;
    }
    EXPECT_EQ(fs::exists(entry), c.entry_after) << c.name;
    EXPECT_EQ(fs::exists(legacy), c.legacy_after) << c.name;
  }
  // Only the legacy entry: on, whatever settings.json says.
  fs::remove_all(*autostart_dir());
  write_bytes(legacy, "[Desktop Entry]\n");
  // The setting is made to contradict the files, so an answer of true can only come from looking
  // at the entries.
  ASSERT_TRUE(update_settings([](Settings& s) { s.autostart = false; }));
  EXPECT_EQ(call("autostart_state").value(), true);
  EXPECT_FALSE(call("set_autostart"));
  EXPECT_NE(call("set_autostart").error().find("command set_autostart missing required key on"), std::string::npos);
}

TEST_F(Commands, ExportDiagnosticsWritesTheRecordInItsOrder) {
  ScopedEnv env;
  // The literal is split because a hex escape takes every hex digit after it: written in one
  // piece, the D and e of "Desk" would become part of the escape.
  env.set("XDG_CURRENT_DESKTOP", "Test\xff" "Desk");
  auto first = call("export_diagnostics");
  ASSERT_TRUE(first) << first.error();
  // The path is worked out while the environment still names a config directory; further down the
  // test takes that away.
  const fs::path path = *config_dir() / "diagnostics.json";
  EXPECT_EQ(*first, path.string());
  std::string text = read_bytes(path);
  const char* keys[] = {"app_version", "platform",  "hotkey_route",      "session_type", "desktop",
                        "hotkey",      "target_language", "server_max_input_seconds", "commit_ime", "history_retention",
                        "history_count", "autostart", "signed_in", "updater_configured", "accessibility_trusted"};
  std::string expected_start = "{\n  \"app_version\": \"";
  EXPECT_EQ(text.substr(0, expected_start.size()), expected_start);
  EXPECT_EQ(text.back(), '}');
  // Each search starts just after the previous key's line began, so a key out of order is not
  // found. The line break and two blanks in the pattern match only keys of the outermost object.
  std::size_t at = 0;
  for (const char* key : keys) {
    auto found = text.find("\n  \"" + std::string(key) + "\": ", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found + 1;
  }
  // One line break follows the opening brace and one follows each of the 15 keys' lines, which
  // makes 16; the closing brace has none after it.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16);
  // Bytes of the environment that are not UTF-8 never make the export fail nor its file invalid.
  EXPECT_TRUE(is_valid_utf8(text));
  EXPECT_TRUE(json::parse(text)) << text;
  EXPECT_NE(text.find("\"server_max_input_seconds\": null"), std::string::npos);
  EXPECT_EQ(text, json::dump_pretty(report::diagnostics_to_json(report::collect_diagnostics())));

  // The stale content is longer than the record, so an export that overwrote the file without
  // cutting it would leave a tail for the comparison below to catch.
  write_bytes(path, "stale and much longer than the record could ever be ..................................."
                    "................................................................................."
                    "................................................................................."
                    "................................................................................."
                    "................................................................................."
                    "................................................................................."
                    "................................................................................."
                    "................................................................................."
                    ".................................................................................");
  EXPECT_EQ(call("export_diagnostics").value(), path.string());
  EXPECT_EQ(read_bytes(path), text);

  // Both variables have to go, so that neither can still lead to a config directory. The page then
  // gets the short translated text and the log the actual cause.
  env.unset("XDG_CONFIG_HOME");
  env.unset("HOME");
  std::size_t before = log_text().size();
  auto none = call("export_diagnostics");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Export failed.");
  EXPECT_NE(added_log(before).find("general.export_failed: cannot locate a config directory"), std::string::npos);
}

TEST_F(Commands, AccountCommandsCountOnlyACurrentRecord) {
  EXPECT_EQ(call("auth_status").value(), false);
  EXPECT_EQ(call("account_email").value(), nullptr);
  // A current session without an address answers an empty string, while no current session answers
  // null: the page can tell the two apart.
  ASSERT_TRUE(auth::save_session(session_record(3600, "")));
  EXPECT_EQ(call("auth_status").value(), true);
  EXPECT_EQ(call("account_email").value(), "");
  // This record expired five seconds ago. It is still stored, but it must count as signed out, and
  // its address must not be shown.
  ASSERT_TRUE(auth::save_session(session_record(-5, "gone@example.org")));
  EXPECT_EQ(call("auth_status").value(), false);
  EXPECT_EQ(call("account_email").value(), nullptr);
  EXPECT_EQ(call("accessibility_state").value(), true);
  EXPECT_EQ(call("open_accessibility_settings").value(), nullptr);
}

TEST_F(Commands, SaveSettingsStoresThePageRecordButNotTheTalkKeyOrAutostart) {
  // The stored values differ from what an empty page record would bring, so the file shows which
  // fields were kept and which were replaced: "en" must give way to "system", while the talk key
  // must stay.
  ASSERT_TRUE(update_settings([](Settings& s) {
    s.hotkey = "Ctrl+Shift+K";
    s.autostart = false;
    s.ui_locale = "en";
  }));
  // {} is the default record, except what the page may not change; the write marks the migration.
  ASSERT_TRUE(call("save_settings", {{"incoming", json::Sorted::object()}}));
  Settings expected = default_settings();
  expected.hotkey = "Ctrl+Shift+K";
  expected.autostart = false;
  expected.ui_locale = "system";
  expected.retention_migrated = true;
  EXPECT_EQ(read_bytes(*settings_path()), settings_file_text(expected));

  // One record mixes fields the page may set with fields it may not. The call succeeds and drops
  // the latter silently, so only `commit_ime` changes.
  ASSERT_TRUE(call("save_settings", {{"incoming", {{"hotkey", "F9"}, {"autostart", true}, {"commit_ime", false}}}}));
  EXPECT_EQ(load_settings().hotkey, "Ctrl+Shift+K");
  EXPECT_FALSE(load_settings().autostart);
  EXPECT_FALSE(load_settings().commit_ime);

  // The file's bytes are kept to show that one bad value refuses the whole record, with nothing of
  // it written.
  std::string stored = read_bytes(*settings_path());
  auto weekly = call("save_settings", {{"incoming", {{"history_retention", "weekly"}}}});
  ASSERT_FALSE(weekly);
  EXPECT_EQ(weekly.error().rfind("invalid args `incoming` for command `save_settings`: ", 0), 0u) << weekly.error();
  EXPECT_EQ(read_bytes(*settings_path()), stored);

  ASSERT_TRUE(call("save_settings", {{"incoming", {{"ui_locale", "de"}}}}));
  // Saving a language also switches the running program to it: the bundle already carries the
  // German strings, with no restart or separate call.
  auto bundle = call("ui_bundle").value();
  EXPECT_EQ(bundle["locale"], "de");
  EXPECT_EQ(bundle["setting"], "de");
  EXPECT_EQ(bundle["strings"]["tray.quit"], lookup_string("de", "tray.quit"));
  // The language belongs to the whole process, so it is put back before the failure texts below
  // are compared in English.
  set_ui_locale("en");

  // A record is stored first so that there is a history to lose: saving the retention "never" must
  // remove the file itself, not leave an empty list in it.
  ASSERT_TRUE(save_history({{"r", unix_now(), "kept until never", true}}));
  ASSERT_TRUE(call("save_settings", {{"incoming", {{"history_retention", "never"}, {"ui_locale", "en"}}}}));
  EXPECT_FALSE(fs::exists(*history_path()));

  // A settings.json that cannot be written: the translated failure, the cause in the log.
  fs::remove_all(*config_dir());
  // A plain file in the place of the config directory means nothing can be created below it. The
  // parent has to exist for that file to be written.
  fs::create_directories(config_dir()->parent_path());
  write_bytes(*config_dir(), "a file");
  std::size_t before = log_text().size();
  auto refused = call("save_settings", {{"incoming", json::Sorted::object()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not save.");
  EXPECT_NE(added_log(before).find("settings.save_failed: "), std::string::npos);
  fs::remove(*config_dir());
}

TEST_F(Commands, ChooseOutputLanguageAcceptsOnlyOfferedTags) {
  EXPECT_EQ(call("choose_output_language", {{"tag", "source"}}).value(), nullptr);
  EXPECT_EQ(call("choose_output_language", {{"tag", "ja-JP"}}).value(), nullptr);
  EXPECT_EQ(load_settings().target_language, "ja-JP");
  // The refused tag is checked against the file's bytes, so a write that changed anything else
  // would show as well.
  std::string stored = read_bytes(*settings_path());
  auto refused = call("choose_output_language", {{"tag", "xx-NOPE"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "This target language is unavailable");
  EXPECT_EQ(read_bytes(*settings_path()), stored);
}

TEST_F(Commands, QuotaAnswersThePageFieldsAndSetsTheUploadMode) {
  // Without a session the command answers by itself; the empty request list shows that the server
  // was not asked.
  auto signed_out = call("quota");
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "Not signed in");
  EXPECT_TRUE(fake.requests_to("/api/v1/user/stats").empty());

  ASSERT_TRUE(auth::save_session(session_record(3600, "q@example.org")));
  fake.accept_token("tok-cmd", "linux_test");
  // The limit starts at 45, a value no case sends, so that the first case can show a reading that
  // leaves it alone.
  store_recording_limit(45);
  // A limit of 0 is not taken and 45 stays, 60 is stored as it is, and 500 is cut to 120. Opus is
  // chosen only for the exact lower-case name: "OGG_OPUS" turns it off again after the first case
  // turned it on.
  struct Case {
    json::Sorted quota;
    bool opus;
    std::uint32_t limit;  // the stored recording limit afterwards
  } cases[] = {
      {{{"upload_audio_format", "ogg_opus"}, {"max_input_seconds", 0}, {"user_id", "user-7"}}, true, 45},
      {{{"upload_audio_format", "OGG_OPUS"}, {"max_input_seconds", 60}, {"credits_restore_at", "2030-01-01T00:00:00Z"}}, false, 60},
      {{{"upload_audio_format", "wav"}, {"max_input_seconds", 500}, {"upload_streaming", true}}, false, 120},
  };
  for (const auto& c : cases) {
    fake.with_state([&](fakes::FakeService::State& s) { s.quota = c.quota; });
    auto got = call("quota");
    ASSERT_TRUE(got) << got.error();
    // The account's id is used inside the program but not passed to the page. The other fields are
    // present in every answer, with null for those the server left out, hence the same count of
    // nine in all cases.
    EXPECT_FALSE(got->contains("user_id"));
    EXPECT_EQ((*got)["credits_restore_at"], c.quota.value("credits_restore_at", json::Sorted()));
    EXPECT_EQ((*got)["bonus_credits_next_expiry"], nullptr);
    EXPECT_EQ((*got)["upload_audio_format"], c.quota["upload_audio_format"]);
    EXPECT_EQ(got->size(), 9u);
    EXPECT_EQ(UPLOAD_OPUS.load(), c.opus) << c.quota.dump();
    EXPECT_EQ(UPLOAD_STREAMING.load(), c.quota.value("upload_streaming", false));
    EXPECT_EQ(load_recording_limit().seconds, c.limit) << c.quota.dump();
  }
  // The first reading claimed the history for its account.
  EXPECT_EQ(read_bytes(*history_owner_path()), history_owner_digest("user-7"));
}

TEST_F(Commands, HistoryCommandsWorkOnTheStoredRecords) {
  // Two records share the id "a", so deleting it must take both and leave only the second record.
  std::vector<Record> records{{"a", 10, "first", true}, {"b", 9, "second", false}, {"a", 8, "third", true}};
  ASSERT_TRUE(save_history(records));
  EXPECT_EQ(call("get_history").value(), json::parse(history_file_text(records)).value());

  ASSERT_EQ(call("delete_history_item", {{"id", "a"}}).value(), nullptr);
  EXPECT_EQ(load_history(), (std::vector<Record>{records[1]}));
  // Deleting an id that is not there succeeds and changes nothing, whereas a null id is refused as
  // an argument.
  ASSERT_EQ(call("delete_history_item", {{"id", "zzz"}}).value(), nullptr);
  EXPECT_EQ(load_history(), (std::vector<Record>{records[1]}));
  EXPECT_FALSE(call("delete_history_item", {{"id", nullptr}}));

  // A history cut off in the middle reads as empty, but reading must not write: the damaged bytes
  // are still there afterwards.
  write_bytes(*history_path(), "[{\"id\":\"x\"");
  EXPECT_EQ(call("get_history").value(), json::Sorted::array());
  EXPECT_EQ(read_bytes(*history_path()), "[{\"id\":\"x\"");

  ASSERT_EQ(call("clear_history").value(), nullptr);
  EXPECT_FALSE(fs::exists(*history_path()));
  // Deleting without a history file also succeeds, and it writes an empty list where clearing had
  // left no file.
  ASSERT_EQ(call("delete_history_item", {{"id", "a"}}).value(), nullptr);
  EXPECT_EQ(read_bytes(*history_path()), "[]");

  // A history that cannot be written or removed: the translated failure and its cause.
  fs::remove(*history_path());
  // A directory with content at the history's path can be neither removed as a file nor replaced
  // by one, so clearing and deleting both fail. Their causes are told apart in the log, as the
  // page gets the same text for both.
  fs::create_directories(*history_path() / "inside");
  std::size_t before = log_text().size();
  auto refused = call("clear_history");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), t("history.failed"));
  EXPECT_NE(added_log(before).find("history.failed: clear history: "), std::string::npos);
  EXPECT_EQ(call("delete_history_item", {{"id", "a"}}).error(), t("history.failed"));
  EXPECT_NE(added_log(before).find("history.failed: write history: "), std::string::npos);
}

TEST_F(Commands, CopyHistoryItemOutlivesAPendingRestoreAndKeepsOneHandle) {
  // The id "one" occurs twice, and the copy must take the first match, not the record marked as
  // shadowed.
  ASSERT_TRUE(save_history({{"one", 1, "first copied text", true}, {"two", 2, "second copied text", true}, {"one", 3, "shadowed", true}}));

  std::size_t before = log_text().size();
  auto missing = call("copy_history_item", {{"id", "none"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), t("history.failed"));
  // An unknown id gives the page the same text as a failed write, but it is not logged.
  EXPECT_EQ(added_log(before), "");

  // A paste whose restore is still due when the user copies from the history.
  XclipOwner user(true, "the user's clipboard");
  ASSERT_TRUE(user.ready());
  auto handle = x11::open_clipboard();
  ASSERT_TRUE(handle) << handle.error();
  // The user's selections are saved before the program's text replaces them; in the other order
  // the saved copy would be "pasted" itself. The claim is handed to the restore, tying it to this
  // save.
  auto claim = save_selections(*handle, "pasted");
  ASSERT_TRUE(set_clipboard_text(*handle, "pasted"));
  constexpr PasteTiming timing{.restore_after = 1500ms};
  // The due time is taken before the thread starts, so the restore can only come at or after it.
  // The longer sleep below allows for that delay.
  auto restore_due = std::chrono::steady_clock::now() + timing.restore_after;
  ASSERT_TRUE(spawn_detached([h = *handle, claim, timing]() mutable { restore_selections("pasted", h, claim, timing); }));

  ASSERT_EQ(call("copy_history_item", {{"id", "one"}}).value(), nullptr);
  EXPECT_EQ(xclip_read(true), "first copied text");
  // The copy has dropped the saved clipboard, so the pending restore finds nothing to bring back
  // over the text the user just chose.
  EXPECT_EQ(SAVED_CLIPBOARD.lock()->state, SavedSelection::State::Nothing);
  ASSERT_LT(std::chrono::steady_clock::now(), restore_due) << "the copy came too late to test anything";
  std::this_thread::sleep_until(restore_due + 1500ms);  // the restore has no observable of its own
  EXPECT_EQ(xclip_read(true), "first copied text");

  ASSERT_EQ(call("copy_history_item", {{"id", "two"}}).value(), nullptr);
  EXPECT_EQ(xclip_read(true), "second copied text");
  // On X11 the owner of a selection serves its text on request, so the program must hold on to a
  // handle after the command has answered, or the copied text could no longer be pasted.
  EXPECT_TRUE(KEPT_CLIPBOARD.lock()->has_value());
}

// Every command of the table is the dispatcher's after the program's registrations: its call is
// answered (with its value or its own failure, never the shell's "not found"). A name that differs
// only in letter case or by a trailing blank is not a command. Commands with arguments get none,
// so their bodies do not run; the others run once.
TEST_F(Commands, TheDispatcherHandlesExactlyTheCommandsOfTheTable) {
  const std::vector<std::string> table = {
      "current_phase", "auth_status", "account_email", "get_settings", "save_settings", "ui_bundle",
      "route_info", "language_catalog", "choose_output_language", "open_language_picker", "hotkey_status",
      "set_hotkey", "configure_hotkey", "set_autostart", "autostart_state", "accessibility_state",
      "open_accessibility_settings", "open_keyboard_help", "get_history", "clear_history", "delete_history_item",
      "copy_history_item", "export_diagnostics", "open_settings", "show_signin", "fit_signin_window", "sign_out",
      "quota", "send_code", "sign_in", "sign_in_with_google", "sign_in_with_apple", "reopen_signin_browser",
      "preview_promotion", "redeem_promotion", "send_diagnostic_report"};
  // The count has to be changed together with the table, so a name lost from the list by accident
  // does not pass unnoticed.
  ASSERT_EQ(table.size(), 36u);
  for (const auto& name : table) {
    auto answer = call(name);
    if (!answer) {
      // Any other failure is fine here, such as a missing argument or a refusal for want of a
      // session: it shows that the name reached a command.
      EXPECT_NE(answer.error(), "Command " + name + " not found") << name;
      EXPECT_NE(answer.error(), "no answer") << name;
    }
  }
  for (const auto& name : table) {
    // For "quota" the two near misses are "Quota" and "quota " with a blank. The error must repeat
    // the name exactly as it was sent, blank included.
    std::string upper = name;
    upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
    for (const auto& other : {upper, name + " "}) {
      auto answer = call(other);
      ASSERT_FALSE(answer) << "'" << other << "' was handled";
      EXPECT_EQ(answer.error(), "Command " + other + " not found");
    }
  }
  // The commands that ran may have opened windows of their own, which are closed here. The caller
  // stays, because page() keeps it for the life of the process and other tests may still call
  // through it.
  for (const auto& label : app().window_labels())
    if (label != "caller")
      if (auto w = app().window(label)) (void)w->close();
}
