/*
 * Runs the settings, client id and recording limit functions against real files in a temporary
 * directory and compares their results, the bytes on disk and the log. The ConfigFiles fixture
 * supplies the paths, and tests redirect or unset XDG_CONFIG_HOME and HOME to provoke failures.
 * The recording limit is cached in the process, so a test that must see the file again calls
 * reset_recording_limit_for_tests() first. Client id and settings are read from disk at each load,
 * so their tests simply rewrite or remove the file. Table-driven tests pair raw file content with
 * the expected outcome, and the concurrent ones check that threads never see a torn file or an
 * out-of-range limit.
 */
#include "settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <thread>

#include "config_dirs_fixture.h"
#include "history.h"
#include "launcher_path.h"
#include "peak_memory.h"
#include "platform/files.h"
#include "scoped_env.h"
#include "startup.h"

using namespace vellamor;
using vellamor::test::read_bytes;
using vellamor::test::ScopedEnv;
using vellamor::test::TempDir;
using vellamor::test::write_bytes;
namespace fs = std::filesystem;

namespace {

// A private configuration directory (XDG_CONFIG_HOME) and a log in a private state directory.
class ConfigFiles : public test::ConfigDirs {
 protected:
  // Tests that redirect XDG_CONFIG_HOME set it back to tmp/cfg before they use one of these paths
  // again.
  fs::path client_file() const { return dir() / "client-id"; }
  fs::path limit_file() const { return dir() / "server-max-input-seconds"; }
  fs::path settings_file() const { return dir() / "settings.json"; }
  // Reads the whole log anew at each call. The text accumulates within a test, so looking for a
  // second entry means searching past the first one.
  std::string log_text() const { return read_bytes(tmp.path() / "state/Vellamor/vellamor.log"); }
};

bool is_new_client_id(const std::string& id) {
  // linux_ + 32 lower-case hex digits of a version 4, RFC 4122 variant UUID.
  static const std::regex form("linux_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  // The prefix has 6 characters and the digits are 12 + 1 + 3 + 1 + 15 = 32, which makes 38.
  // regex_match must cover the whole string, so a trailing line end fails as well.
  return id.size() == 38 && std::regex_match(id, form);
}

// Compared byte for byte with what write_settings produces, so key order, the two-space indent and
// the missing final line end are all part of the expectation. A new settings field needs a line
// here.
const char* const default_file_text =
    "{\n"
    "  \"target_language\": \"source\",\n"
    "  \"recent_languages\": [],\n"
    "  \"commit_ime\": true,\n"
    "  \"history_retention\": \"days7\",\n"
    "  \"retention_migrated\": true,\n"
    "  \"hotkey\": \"Ctrl+Alt+Space\",\n"
    "  \"autostart\": true,\n"
    "  \"auto_update\": true,\n"
    "  \"ui_locale\": \"system\"\n"
    "}";

}  // namespace

// ---- configuration directory ----

TEST_F(ConfigFiles, ConfigDirectoryFollowsXdgRules) {
  // An empty optional stands for an unset variable, which is a different input from a variable set
  // to the empty string. For expected it means that no directory can be determined.
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<fs::path> expected;
  };
  // An absolute XDG_CONFIG_HOME wins, even without HOME. An empty or relative one counts as unset,
  // so "relative/cfg" with HOME=/home/u gives /home/u/.config/Vellamor. When HOME is missing or
  // empty too, there is no result, and no fallback to the working directory.
  const Case cases[] = {
      {"/tmp/cfg", "/home/u", fs::path("/tmp/cfg/Vellamor")},
      {"/tmp/cfg", std::nullopt, fs::path("/tmp/cfg/Vellamor")},
      {"", "/home/u", fs::path("/home/u/.config/Vellamor")},
      {"relative/cfg", "/home/u", fs::path("/home/u/.config/Vellamor")},
      {std::nullopt, "/home/u", fs::path("/home/u/.config/Vellamor")},
      {std::nullopt, std::nullopt, std::nullopt},
      {"relative", std::nullopt, std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    env.put("XDG_CONFIG_HOME", c.xdg);
    env.put("HOME", c.home);
    EXPECT_EQ(config_dir(), c.expected) << c.xdg.value_or("<unset>") << " / " << c.home.value_or("<unset>");
    if (c.expected) {
      EXPECT_EQ(settings_path(), *c.expected / "settings.json");
      EXPECT_EQ(recording_limit_path(), *c.expected / "server-max-input-seconds");
    } else {
      // Without a directory both derived paths must be empty too, not a bare file name that would
      // resolve against the working directory.
      EXPECT_FALSE(settings_path());
      EXPECT_FALSE(recording_limit_path());
    }
  }
}

// Trimming has to work on whole code points: the no-break space is the two bytes C2 A0 and the
// ideographic space the three bytes E3 80 80. A byte-wise trim would leave them in place or cut a
// character apart.
TEST(SmallFileText, TrimAndUtf8) {
  EXPECT_EQ(trim_white_space("  abc \n"), "abc");
  EXPECT_EQ(trim_white_space("\t\r\n"), "");
  EXPECT_EQ(trim_white_space("\xC2\xA0x y\xE3\x80\x80"), "x y");  // no-break and ideographic spaces
  // The literal is split before "a" because a hex escape takes as many hex digits as follow, and
  // "a" is one.
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is not white space
  // A byte that is not valid UTF-8 is kept, while the spaces around it still go. Rejecting such
  // text is left to is_valid_utf8.
  EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  // C3 announces a two-byte sequence, so a string ending there is incomplete and invalid.
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
}

// ---- client id ----

TEST_F(ConfigFiles, ClientIdIsMadeOnceAndThenReused) {
  EXPECT_FALSE(fs::exists(dir())) << "nothing is created before a write";
  auto first = load_client_id();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(is_new_client_id(*first)) << *first;
  EXPECT_EQ(read_bytes(client_file()), *first) << "written bare, without a line end";
  auto again = load_client_id();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  // Removing the file is enough to get a different id, with no reset in between. This shows that
  // the id lives in the file and not in a process-wide cache.
  fs::remove(client_file());
  auto other = load_client_id();
  ASSERT_TRUE(other);
  EXPECT_TRUE(is_new_client_id(*other));
  EXPECT_NE(*other, *first);
}

TEST_F(ConfigFiles, ClientIdFileContentCases) {
  struct Case {
    std::string content;
    std::optional<std::string> kept;  // nothing: a new id replaces the file
  };
  // Content is trimmed before it is judged, and what remains need not look like a newly made id:
  // "abc" and a text with inner spaces are both kept. Content that is empty after trimming, or not
  // valid UTF-8, leads to a new id.
  const Case cases[] = {
      {" abc \n", "abc"},
      {"linux_0123", "linux_0123"},
      {"\t\xC2\xA0id with inner space\r\n", "id with inner space"},
      {"", std::nullopt},
      {"   \n\t ", std::nullopt},
      {"bad \xFF utf8", std::nullopt},
  };
  for (const auto& c : cases) {
    write_bytes(client_file(), c.content);
    auto id = load_client_id();
    ASSERT_TRUE(id) << id.error();
    if (c.kept) {
      EXPECT_EQ(*id, *c.kept);
      EXPECT_EQ(read_bytes(client_file()), c.content) << "a usable file is left untouched";
    } else {
      EXPECT_TRUE(is_new_client_id(*id)) << *id;
      EXPECT_EQ(read_bytes(client_file()), *id);
    }
  }
}

TEST_F(ConfigFiles, ClientIdFailures) {
  // With neither variable set there is no place to store an id, and the call fails instead of
  // handing out one that would differ at the next start.
  env.unset("XDG_CONFIG_HOME");
  env.unset("HOME");
  auto none = load_client_id();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "cannot locate a config directory");

  // The configuration base is a regular file: the directory cannot be created.
  write_bytes(tmp.path() / "plain", "x");
  env.set("XDG_CONFIG_HOME", (tmp.path() / "plain").string());
  auto no_dir = load_client_id();
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().starts_with("create config dir: ")) << no_dir.error();

  // client-id is a directory: unreadable, and the new id cannot be written.
  env.set("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
  fs::create_directories(client_file());
  auto no_write = load_client_id();
  ASSERT_FALSE(no_write);
  EXPECT_TRUE(no_write.error().starts_with("write client id: ")) << no_write.error();
}

TEST_F(ConfigFiles, ConfigDirectoryThatCannotEvenBeInspectedIsAnError) {
  // A symbolic link to itself as the base, and a name longer than the file system allows: the
  // creation fails, and so does the look at whether the directory is there after all.
  fs::create_symlink("loop", tmp.path() / "loop");
  for (const fs::path& base : {tmp.path() / "loop", tmp.path() / std::string(300, 'x')}) {
    // Only the first eight characters go into the trace, as the second name is 300 characters
    // long.
    SCOPED_TRACE(base.filename().string().substr(0, 8));
    env.set("XDG_CONFIG_HOME", base.string());
    // The first round leaves 33 in the cache. Without the reset, the second round's store of 33
    // would count as unchanged and skip its attempt to create the directory.
    reset_recording_limit_for_tests();

    auto id = load_client_id();
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().starts_with("create config dir: ")) << id.error();

    auto written = write_settings(default_settings());
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("create config dir: ")) << written.error();

    store_recording_limit(33);
    // The limit is cached although nothing could be saved, so the running process still honours
    // it.
    EXPECT_EQ(load_recording_limit(), (RecordingLimit{true, 33}));
    EXPECT_NE(log_text().find(" create config dir: "), std::string::npos) << log_text();

    // A path that cannot be inspected is not proof that the file is missing, so the status is
    // Unusable and not Absent.
    EXPECT_EQ(load_settings_checked().status, SettingsFile::Unusable);
  }
}

// ---- recording limit ----

TEST_F(ConfigFiles, RecordingLimitFileContents) {
  struct Case {
    std::string content;
    RecordingLimit expected;
  };
  // The value is an unsigned 32-bit number after trimming, with at most one leading plus. Values
  // above 120 are capped, up to 4294967295, the largest that fits. 4294967296 overflows and makes
  // the limit unknown instead of being capped. Zero, signs without digits, inner spaces, hex
  // notation and trailing text are unknown as well.
  const Case cases[] = {
      {"90", {true, 90}},
      {"  90 \n", {true, 90}},
      {"+90", {true, 90}},
      {"1", {true, 1}},
      {"120", {true, 120}},
      {"121", {true, 120}},
      {"500", {true, 120}},
      {"4294967295", {true, 120}},
      {"0", {false, 0}},
      {"", {false, 0}},
      {" \n", {false, 0}},
      {"-5", {false, 0}},
      {"+", {false, 0}},
      {"-", {false, 0}},
      {"9x", {false, 0}},
      {"9 0", {false, 0}},
      {"++9", {false, 0}},
      {"0x10", {false, 0}},
      {"4294967296", {false, 0}},
      {"99999999999999999999", {false, 0}},
      {"\xFF" "9", {false, 0}},
  };
  for (const auto& c : cases) {
    // Without the reset the 90 from the first row would stay cached and answer for the rows after
    // it.
    reset_recording_limit_for_tests();
    write_bytes(limit_file(), c.content);
    auto got = load_recording_limit();
    EXPECT_EQ(got.known, c.expected.known) << '"' << c.content << '"';
    // For an unknown limit the seconds carry no meaning, so they are left unchecked.
    if (c.expected.known) {
      EXPECT_EQ(got.seconds, c.expected.seconds) << '"' << c.content << '"';
    }
  }
}

TEST_F(ConfigFiles, RecordingLimitUnknownIsReadAgainKnownIsCached) {
  // This failed lookup must not be remembered, otherwise the 45 written next would go unnoticed.
  EXPECT_FALSE(load_recording_limit().known) << "no file";
  write_bytes(limit_file(), "45");
  EXPECT_EQ(load_recording_limit(), (RecordingLimit{true, 45})) << "a later file is picked up without a restart";
  write_bytes(limit_file(), "60");
  EXPECT_EQ(load_recording_limit(), (RecordingLimit{true, 45})) << "a known limit comes from the cache";

  // Unparsable content is treated like a missing file: it is not cached, and the next load sees
  // the corrected 30.
  reset_recording_limit_for_tests();
  write_bytes(limit_file(), "junk");
  EXPECT_FALSE(load_recording_limit().known);
  write_bytes(limit_file(), "30");
  EXPECT_EQ(load_recording_limit(), (RecordingLimit{true, 30}));

  // The 30 is cached by now and would hide the missing directory, so it is dropped first.
  reset_recording_limit_for_tests();
  env.unset("XDG_CONFIG_HOME");
  env.unset("HOME");
  EXPECT_FALSE(load_recording_limit().known) << "no configuration directory";
}

TEST_F(ConfigFiles, StoreRecordingLimit) {
  store_recording_limit(90);
  EXPECT_EQ(read_bytes(limit_file()), "90");
  EXPECT_EQ(load_recording_limit(), (RecordingLimit{true, 90}));

  // Zero means no limit is known, so the store changes neither the file nor the cache.
  store_recording_limit(0);
  EXPECT_EQ(read_bytes(limit_file()), "90");
  EXPECT_EQ(load_recording_limit(), (RecordingLimit{true, 90}));

  // The same value again does not write: a removed file stays removed.
  fs::remove(limit_file());
  store_recording_limit(90);
  EXPECT_FALSE(fs::exists(limit_file()));
  EXPECT_EQ(load_recording_limit(), (RecordingLimit{true, 90}));

  // The cap is applied before the value is written and cached, so file and cache both hold 120 and
  // the raw 300 appears in neither.
  store_recording_limit(300);
  EXPECT_EQ(read_bytes(limit_file()), "120");
  EXPECT_EQ(load_recording_limit(), (RecordingLimit{true, 120}));
  fs::remove(limit_file());
  store_recording_limit(120);  // equal to the capped 300 already cached
  EXPECT_FALSE(fs::exists(limit_file()));

  store_recording_limit(7);
  EXPECT_EQ(read_bytes(limit_file()), "7");
  // Clears the cache so that the next load has to parse the file. Without it the 7 would only come
  // back from memory.
  reset_recording_limit_for_tests();
  EXPECT_EQ(load_recording_limit(), (RecordingLimit{true, 7})) << "what was written reads back";
}

TEST_F(ConfigFiles, StoreRecordingLimitFailuresAreLoggedAndCached) {
  // No configuration directory: cached, nothing written, nothing logged.
  env.unset("XDG_CONFIG_HOME");
  env.unset("HOME");
  // The store reports nothing to its caller. The value must still be usable from the cache, and
  // the log stays empty because a missing location is not logged as a failure.
  store_recording_limit(60);
  EXPECT_EQ(load_recording_limit(), (RecordingLimit{true, 60}));
  EXPECT_EQ(log_text(), "");

  // The directory cannot be created.
  reset_recording_limit_for_tests();
  write_bytes(tmp.path() / "plain", "x");
  env.set("XDG_CONFIG_HOME", (tmp.path() / "plain").string());
  store_recording_limit(50);
  EXPECT_EQ(load_recording_limit(), (RecordingLimit{true, 50}));
  EXPECT_NE(log_text().find(" create config dir: "), std::string::npos) << log_text();

  // The file cannot be written; a second store of the same value does not retry.
  reset_recording_limit_for_tests();
  env.set("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
  // A directory sits where the file belongs, so the configuration directory exists but the write
  // itself fails.
  fs::create_directories(limit_file());
  store_recording_limit(40);
  EXPECT_EQ(load_recording_limit(), (RecordingLimit{true, 40}));
  std::string log = log_text();
  auto first = log.find(" write recording limit: ");
  ASSERT_NE(first, std::string::npos) << log;
  // The value was cached in spite of the failed write, so this store sees no change and returns
  // before it touches the disk. That keeps a lasting failure from filling the log.
  store_recording_limit(40);
  // Searching from just after the first match finds only a second entry.
  EXPECT_EQ(log_text().find(" write recording limit: ", first + 1), std::string::npos);
}

TEST_F(ConfigFiles, ConcurrentStoresAndLoadsAgree) {
  std::vector<std::thread> pool;
  std::atomic<bool> bad{false};
  for (int t = 0; t < 6; ++t)
    pool.emplace_back([t, &bad] {
      for (int i = 0; i < 200; ++i) {
        // The values run from 1 to 150, so some exceed the cap: t = 0 with i = 149 stores 150,
        // which becomes 120, while t = 1 with i = 0 gives 1 + 200 % 150 = 51. Zero cannot occur,
        // so each store leaves a known limit.
        store_recording_limit(static_cast<std::uint32_t>(1 + (t * 200 + i) % 150));
        auto got = load_recording_limit();
        // Another thread may store between the two calls, so only the range can be checked here,
        // not the value this thread just stored.
        if (!got.known || got.seconds == 0 || got.seconds > 120) bad = true;
      }
    });
  for (auto& th : pool) th.join();
  EXPECT_FALSE(bad);
  auto cached = load_recording_limit();
  // Caching and writing must happen as one step. If one thread cached 5, another cached and wrote
  // 6, and the first then wrote 5, the file and the cache would disagree for good.
  EXPECT_EQ(read_bytes(limit_file()), std::to_string(cached.seconds)) << "the file holds the last cached value";
}

// ---- settings ----

TEST_F(ConfigFiles, NoFileGivesDefaults) {
  auto loaded = load_settings_checked();
  EXPECT_EQ(loaded.status, SettingsFile::Absent);
  EXPECT_EQ(loaded.settings, default_settings());
  // Defaults count as migrated, so a fresh start has no old retention value to convert.
  EXPECT_TRUE(loaded.settings.retention_migrated);
  EXPECT_EQ(load_settings(), default_settings());
  EXPECT_FALSE(fs::exists(dir())) << "loading creates nothing";

  // With no directory to look in, the status is still Absent: nothing is damaged, there is just no
  // file.
  env.unset("XDG_CONFIG_HOME");
  env.unset("HOME");
  EXPECT_EQ(load_settings_checked().status, SettingsFile::Absent);
  EXPECT_EQ(load_settings(), default_settings());
}

TEST_F(ConfigFiles, DefaultsAreTheDocumentedValues) {
  // A changed default has to be changed here and in default_file_text, and also in
  // RecordAsObjectInStoredOrder for the fields that test leaves at their defaults.
  Settings d = default_settings();
  EXPECT_EQ(d.target_language, "source");
  EXPECT_TRUE(d.recent_languages.empty());
  EXPECT_TRUE(d.commit_ime);
  EXPECT_EQ(d.history_retention, HistoryRetention::Days7);
  EXPECT_TRUE(d.retention_migrated);
  EXPECT_EQ(d.hotkey, "Ctrl+Alt+Space");
  EXPECT_TRUE(d.autostart);
  EXPECT_TRUE(d.auto_update);
  EXPECT_EQ(d.ui_locale, "system");
}

TEST_F(ConfigFiles, FileContentsLoadStrictly) {
  // Differs from the defaults in each field but retention_migrated, so a field that the loader
  // skipped would show up in the comparison.
  Settings custom = default_settings();
  custom.target_language = "de-DE";
  custom.recent_languages = {"de-DE", "fr"};
  custom.commit_ime = false;
  custom.history_retention = HistoryRetention::Days30;
  custom.hotkey = "Ctrl+Shift+KeyD";
  custom.autostart = false;
  custom.auto_update = false;
  custom.ui_locale = "de";
  Settings day1 = default_settings();
  day1.history_retention = HistoryRetention::Day1;
  Settings forever = default_settings();
  forever.history_retention = HistoryRetention::Forever;
  Settings never = default_settings();
  never.history_retention = HistoryRetention::Never;

  // Both the status and the settings are compared, because an unusable file and an empty object
  // yield the same default settings and differ only in status.
  struct Case {
    const char* name;
    std::string content;
    SettingsFile status;
    Settings expected;
  };
  // Most of the unusable rows also carry a valid "day1". The default is days7, so a loader that
  // kept the good keys of a bad file would fail the comparison: one wrong value discards the whole
  // file. Unknown keys are ignored, but duplicate keys and text after the object are refused.
  // "forever" without the migrated flag turns into the default days7, whereas "never" and "days30"
  // are kept without it.
  const Case cases[] = {
      {"empty object", "{}", SettingsFile::Parsed, default_settings()},
      {"white space around", " \n {} \n\t", SettingsFile::Parsed, default_settings()},
      {"all keys",
       R"({"target_language":"de-DE","recent_languages":["de-DE","fr"],"commit_ime":false,)"
       R"("history_retention":"days30","retention_migrated":true,"hotkey":"Ctrl+Shift+KeyD",)"
       R"("autostart":false,"auto_update":false,"ui_locale":"de"})",
       SettingsFile::Parsed, custom},
      {"any key order", R"({"ui_locale":"de","hotkey":"Ctrl+Shift+KeyD","autostart":false,)"
                        R"("auto_update":false,"commit_ime":false,"history_retention":"days30",)"
                        R"("recent_languages":["de-DE","fr"],"target_language":"de-DE"})",
       SettingsFile::Parsed, custom},
      {"unmigrated forever", R"({"history_retention":"forever"})", SettingsFile::Parsed, default_settings()},
      {"migrated forever", R"({"history_retention":"forever","retention_migrated":true})", SettingsFile::Parsed,
       forever},
      {"unmigrated never", R"({"history_retention":"never","retention_migrated":false})", SettingsFile::Parsed,
       never},
      {"retention as map", R"({"history_retention":{"day1":null}})", SettingsFile::Parsed, day1},
      {"extra key", R"({"history_retention":"day1","window":{"w":3},"extra":[1,2]})", SettingsFile::Parsed, day1},
      {"autostart a string", R"({"history_retention":"day1","autostart":"yes"})", SettingsFile::Unusable,
       default_settings()},
      {"hotkey null", R"({"history_retention":"day1","hotkey":null})", SettingsFile::Unusable, default_settings()},
      {"retention unknown", R"({"history_retention":"weekly"})", SettingsFile::Unusable, default_settings()},
      {"retention capitalised", R"({"history_retention":"Day1"})", SettingsFile::Unusable, default_settings()},
      {"retention map with value", R"({"history_retention":{"day1":1}})", SettingsFile::Unusable,
       default_settings()},
      {"retention map two keys", R"({"history_retention":{"day1":null,"days7":null}})", SettingsFile::Unusable,
       default_settings()},
      {"retention number", R"({"history_retention":3})", SettingsFile::Unusable, default_settings()},
      {"recent not a list", R"({"history_retention":"day1","recent_languages":"de"})", SettingsFile::Unusable,
       default_settings()},
      {"recent with a number", R"({"history_retention":"day1","recent_languages":["de",1]})",
       SettingsFile::Unusable, default_settings()},
      {"bool as number", R"({"history_retention":"day1","commit_ime":1})", SettingsFile::Unusable,
       default_settings()},
      {"duplicate key", R"({"history_retention":"day1","hotkey":"A","hotkey":"B"})", SettingsFile::Unusable,
       default_settings()},
      {"text after object", R"({"history_retention":"day1"} x)", SettingsFile::Unusable, default_settings()},
      {"two objects", R"({"history_retention":"day1"}{})", SettingsFile::Unusable, default_settings()},
      {"array", "[]", SettingsFile::Unusable, default_settings()},
      {"string", "\"x\"", SettingsFile::Unusable, default_settings()},
      {"empty file", "", SettingsFile::Unusable, default_settings()},
      {"truncated", R"({"history_retention":"day1",)", SettingsFile::Unusable, default_settings()},
      {"not UTF-8", "{\"hotkey\":\"\xFF\"}", SettingsFile::Unusable, default_settings()},
  };
  for (const auto& c : cases) {
    write_bytes(settings_file(), c.content);
    auto loaded = load_settings_checked();
    EXPECT_EQ(loaded.status, c.status) << c.name;
    EXPECT_EQ(loaded.settings, c.expected) << c.name;
    // Holds even for rows whose file says false or lacks the key, because loading performs the
    // migration in memory.
    EXPECT_TRUE(loaded.settings.retention_migrated) << c.name;
    EXPECT_EQ(load_settings(), c.expected) << c.name;
    // Loading does not save that migration, and it does not repair or move a bad file either.
    EXPECT_EQ(read_bytes(settings_file()), c.content) << c.name << ": loading leaves the file as it is";
  }
}

TEST_F(ConfigFiles, UnreadableFileIsUnusableNotAbsent) {
  fs::create_directories(settings_file());  // a directory where the file should be
  auto loaded = load_settings_checked();
  EXPECT_EQ(loaded.status, SettingsFile::Unusable);
  EXPECT_EQ(loaded.settings, default_settings());
}

// A settings.json beyond the bound of what is read is damage, handled as a file that did not parse
// but said apart in the log: not read (a 200 MB file, sparse, costs far less than its size at the
// peak), left alone by the start (no migration written, no history pruned by the defaults), and
// moved aside by the next change the user makes.
TEST_F(ConfigFiles, AnOversizedFileIsNotReadAndKeptAsideAtTheNextChange) {
  const std::string too_large = "settings.json is larger than " + std::to_string(files::kStateFileReadLimit) + " bytes";
  // Tests both sides of the boundary: a file of exactly the limit is still read, and one byte more
  // is not.
  for (std::size_t size : {files::kStateFileReadLimit, files::kStateFileReadLimit + 1}) {
    const std::string content = "{\"hotkey\": \"Alt+KeyB\"}";
    // Line ends pad the file to exactly the wanted size. They are white space after the object, so
    // the padded text stays valid JSON and only its length can decide the outcome.
    write_bytes(settings_file(), content + std::string(size - content.size(), '\n'));
    auto loaded = load_settings_checked();
    const bool over = size > files::kStateFileReadLimit;
    EXPECT_EQ(loaded.status, over ? SettingsFile::Unusable : SettingsFile::Parsed) << size;
    EXPECT_EQ(loaded.settings.hotkey, over ? "Ctrl+Alt+Space" : "Alt+KeyB") << size;
    // The reason leaves out the "settings.json " prefix that the log lines put in front of it.
    EXPECT_EQ(loaded.why_unusable, over ? too_large.substr(std::string("settings.json ").size()) : "") << size;
  }

  const std::uint64_t now = unix_now();
  // The record is 30 days old, well past the default retention of seven days. A pass that fell
  // back to the defaults would delete it, so its survival shows that the pass was skipped.
  ASSERT_TRUE(save_history({Record{"old", now - 30 * 86400, "from last month", true}}));
  // 200 << 20 is 209715200 bytes, or 204800 KiB. Growing the file with resize_file avoids building
  // that content in memory, which would spoil the measurement below.
  const std::uintmax_t huge = std::uintmax_t{200} << 20;
  write_bytes(settings_file(), "{\"hotkey\": \"");
  fs::resize_file(settings_file(), huge);
  auto growth = test::peak_growth_kib([] {
    if (load_settings() != default_settings()) return false;
    // The start's steps over it.
    migrate_settings_file();
    history_retention_pass();
    return true;
  });
  ASSERT_TRUE(growth) << "the child did not run its steps";
  // The bound is 16 MiB, less than a tenth of the file, so reading the file whole would exceed it
  // clearly.
  EXPECT_LT(*growth, 16 * 1024) << "KiB at the peak, for a file of " << (huge >> 10) << " KiB";
  EXPECT_EQ(fs::file_size(settings_file()), huge) << "the start rewrote it";
  EXPECT_EQ(load_history().size(), 1u) << "pruned by the defaults";
  EXPECT_NE(log_text().find("settings migration not saved: " + too_large + "\n"), std::string::npos) << log_text();
  EXPECT_NE(log_text().find("history retention not enforced: " + too_large + "\n"), std::string::npos) << log_text();

  // The damaged file cannot supply the other fields, so the change is applied and saved to a new
  // settings.json, and the old file survives under another name.
  ASSERT_TRUE(update_settings([](Settings& s) { s.hotkey = "Alt+KeyC"; }));
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(dir()))
    if (e.path().filename().string().starts_with("settings.json.damaged-")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  // The full size shows that the file was moved aside as it was, not truncated or rewritten.
  EXPECT_EQ(fs::file_size(kept[0]), huge);
  EXPECT_NE(log_text().find(too_large + "; kept as " + kept[0].filename().string() + "\n"), std::string::npos)
      << log_text();
  auto after = load_settings_checked();
  EXPECT_EQ(after.status, SettingsFile::Parsed);
  EXPECT_EQ(after.settings.hotkey, "Alt+KeyC");
}

TEST_F(ConfigFiles, WritingTheDefaultsGivesElevenExactLines) {
  ASSERT_TRUE(write_settings(default_settings()));
  std::string text = read_bytes(settings_file());
  EXPECT_EQ(text, default_file_text);
  // Ten line ends separate eleven lines. A final line end would make the count eleven.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10) << "eleven lines, no line end after the brace";
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(load_settings_checked().status, SettingsFile::Parsed);
  EXPECT_EQ(load_settings(), default_settings());
}

TEST_F(ConfigFiles, WriteLayoutEscapingAndRoundTrip) {
  Settings s = default_settings();
  s.target_language = "zh-\"Hans\"\\";
  s.recent_languages = {"ja", "\xE4\xB8\xAD", "tab\there"};
  s.history_retention = HistoryRetention::Forever;
  s.retention_migrated = false;
  s.hotkey = "Ctrl+Alt+\x01";
  s.ui_locale = "pt-BR";
  ASSERT_TRUE(write_settings(s));
  // A filled list takes one line per element, while the empty one in default_file_text stays on
  // its own line as [].
  EXPECT_EQ(read_bytes(settings_file()),
            "{\n"
            "  \"target_language\": \"zh-\\\"Hans\\\"\\\\\",\n"
            "  \"recent_languages\": [\n"
            "    \"ja\",\n"
            "    \"\xE4\xB8\xAD\",\n"
            "    \"tab\\there\"\n"
            "  ],\n"
            "  \"commit_ime\": true,\n"
            "  \"history_retention\": \"forever\",\n"
            "  \"retention_migrated\": true,\n"
            "  \"hotkey\": \"Ctrl+Alt+\\u0001\",\n"
            "  \"autostart\": true,\n"
            "  \"auto_update\": true,\n"
            "  \"ui_locale\": \"pt-BR\"\n"
            "}");
  // Written as migrated, so "forever" is kept on the next load.
  Settings expected = s;
  expected.retention_migrated = true;
  EXPECT_EQ(load_settings(), expected);
}

TEST_F(ConfigFiles, ExtraKeyAndMapRetentionAreDroppedByTheNextWrite) {
  write_bytes(settings_file(), R"({"history_retention":{"day1":null},"retention_migrated":true,"legacy":1})");
  // The settings record has no place for unknown keys, so they are lost as soon as a loaded record
  // is saved. The map form of the retention comes back as a plain string.
  ASSERT_TRUE(write_settings(load_settings()));
  std::string text = read_bytes(settings_file());
  EXPECT_EQ(text.find("legacy"), std::string::npos);
  EXPECT_NE(text.find("\"history_retention\": \"day1\",\n"), std::string::npos) << text;
}

TEST_F(ConfigFiles, WriteCreatesTheDirectoryAndKeepsAFileMode) {
  ASSERT_FALSE(fs::exists(dir()));
  ASSERT_TRUE(write_settings(default_settings()));
  EXPECT_TRUE(fs::is_regular_file(settings_file()));

  ::chmod(settings_file().c_str(), 0600);
  Settings s = default_settings();
  s.autostart = false;
  ASSERT_TRUE(write_settings(s));
  struct stat st;
  ASSERT_EQ(::stat(settings_file().c_str(), &st), 0);
  // The file is replaced through a temporary one, which would have its own mode. The write must
  // carry the old 0600 over, or each save could open the settings to other users.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(load_settings().autostart);
  // Only settings.json is left in the directory: no temporary files.
  std::size_t entries = std::distance(fs::directory_iterator(dir()), fs::directory_iterator());
  EXPECT_EQ(entries, 1u);
}

TEST_F(ConfigFiles, WriteFailures) {
  env.unset("XDG_CONFIG_HOME");
  env.unset("HOME");
  auto none = write_settings(default_settings());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "cannot locate a config directory");

  write_bytes(tmp.path() / "plain", "x");
  env.set("XDG_CONFIG_HOME", (tmp.path() / "plain").string());
  auto no_dir = write_settings(default_settings());
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().starts_with("create config dir: ")) << no_dir.error();

  env.set("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
  write_bytes(settings_file() / "occupied", "x");  // a non-empty directory cannot be replaced
  auto no_write = write_settings(default_settings());
  ASSERT_FALSE(no_write);
  EXPECT_TRUE(no_write.error().starts_with("write settings: ")) << no_write.error();
  std::size_t entries = std::distance(fs::directory_iterator(dir()), fs::directory_iterator());
  // The one entry left is the settings.json directory created above.
  EXPECT_EQ(entries, 1u) << "the temporary file is removed after a failed write";
}

TEST_F(ConfigFiles, ReaderNeverSeesAHalfWrittenFile) {
  Settings a = default_settings();
  a.recent_languages.assign(200, "de-DE");
  Settings b = default_settings();
  // The two texts differ in length, so a write in place would expose a shortened or mixed text to
  // the reader at some point.
  b.recent_languages.assign(300, "fr-FR");
  b.hotkey = "Alt+KeyB";
  // Must come before the reader starts, because a missing file would be counted as well.
  ASSERT_TRUE(write_settings(a));
  std::atomic<bool> stop{false};
  std::atomic<int> unusable{0};
  std::thread reader([&] {
    while (!stop) {
      auto loaded = load_settings_checked();
      // Absent counts like Unusable, so a writer that removed the old file before putting the new
      // one in place would be caught too.
      if (loaded.status != SettingsFile::Parsed) ++unusable;
    }
  });
  // Starts with b at i = 0, so the first write already changes the content, and then alternates.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(write_settings(i % 2 ? a : b));
  stop = true;
  reader.join();
  EXPECT_EQ(unusable.load(), 0);
}

TEST(SettingsFromJson, PageObjectWithFileRules) {
  auto parsed = json::parse(R"({"hotkey":"X","unknown":true,"history_retention":"never"})");
  ASSERT_TRUE(parsed);
  auto s = settings_from_json(*parsed);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->hotkey, "X");
  EXPECT_EQ(s->history_retention, HistoryRetention::Never);
  EXPECT_FALSE(s->retention_migrated) << "missing retention_migrated reads false; no migration here";
  EXPECT_EQ(s->ui_locale, "system");

  // An empty object is accepted and gives the defaults, except that the flag reads false: this
  // function only converts and leaves the migration to the file loader.
  auto empty = settings_from_json(json::Sorted::object());
  ASSERT_TRUE(empty);
  Settings expected = default_settings();
  expected.retention_migrated = false;
  EXPECT_EQ(*empty, expected);

  // Errors about a value start with its key, so the caller can tell which setting was refused.
  // Only a text that is no object at all gets the general message.
  struct Bad {
    const char* text;
    const char* error_start;
  };
  const Bad bad[] = {
      {R"({"autostart":"yes"})", "autostart: "},
      {R"({"hotkey":null})", "hotkey: "},
      {R"({"history_retention":"weekly"})", "history_retention: "},
      {R"({"recent_languages":[1]})", "recent_languages: "},
      {R"([1])", "expected a settings object"},
  };
  for (const auto& c : bad) {
    auto v = json::parse(c.text);
    // Each text is valid JSON, so the refusal must come from the settings rules and not from the
    // parser.
    ASSERT_TRUE(v);
    auto r = settings_from_json(*v);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
  }
}

TEST(SettingsJson, RecordAsObjectInStoredOrder) {
  Settings s = default_settings();
  s.recent_languages = {"fr"};
  s.history_retention = HistoryRetention::Day1;
  // The comparison covers the order of the keys as well. This compact form has no white space,
  // unlike the indented layout of the file.
  EXPECT_EQ(json::dump(settings_to_json(s)),
            R"({"target_language":"source","recent_languages":["fr"],"commit_ime":true,)"
            R"("history_retention":"day1","retention_migrated":true,"hotkey":"Ctrl+Alt+Space",)"
            R"("autostart":true,"auto_update":true,"ui_locale":"system"})");
  // Each name must map back to its own value. A new retention value has to be added to this list
  // by hand, as nothing here walks the enumeration.
  for (auto r : {HistoryRetention::Forever, HistoryRetention::Days30, HistoryRetention::Days7, HistoryRetention::Day1,
                 HistoryRetention::Never})
    EXPECT_EQ(retention_from_name(retention_name(r)), r);
  // A common prefix of "days7" and "days30" is not a match for either.
  EXPECT_FALSE(retention_from_name("days"));
}
