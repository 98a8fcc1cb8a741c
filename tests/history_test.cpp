// The history store: the exact file form, the strict reader, pruning, the round's insertion with
// its cap and retention, and the one lock every change of history.json goes through.
#include "history.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <regex>
#include <thread>

#include "held_history_file.h"
#include "history_commands.h"
#include "launcher_path.h"
#include "log.h"
#include "peak_memory.h"
#include "platform/files.h"
#include "scoped_env.h"
#include "settings.h"

using namespace vellamor;
using vellamor::test::read_bytes;
using vellamor::test::ScopedEnv;
using vellamor::test::TempDir;
using vellamor::test::write_bytes;
namespace fs = std::filesystem;

namespace {

class HistoryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", (tmp.path() / "home").string());
    env.set("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
  }
  fs::path dir() const { return tmp.path() / "cfg/Vellamor"; }
  fs::path file() const { return dir() / "history.json"; }

  TempDir tmp;
  ScopedEnv env;
};

Record rec(std::string id, std::uint64_t at, std::string text = "t", bool written = true) {
  return Record{std::move(id), at, std::move(text), written};
}

LoadedSettings settings_with(HistoryRetention r, SettingsFile status = SettingsFile::Parsed) {
  LoadedSettings s;
  s.settings.history_retention = r;
  s.status = status;
  return s;
}

}  // namespace

TEST(HistoryFileForm, CompactTextInFieldOrder) {
  struct Case {
    std::vector<Record> records;
    std::string text;
  } cases[] = {
      {{}, "[]"},
      {{rec("a", 1, "hi", true)}, R"([{"id":"a","at":1,"text":"hi","written":true}])"},
      {{rec("b", 18446744073709551615ull, "", false), rec("c", 0, "x")},
       R"([{"id":"b","at":18446744073709551615,"text":"","written":false},{"id":"c","at":0,"text":"x","written":true}])"},
      // Only what JSON requires is escaped; every other character stays UTF-8.
      {{rec("d", 5, "say \"hi\"\\ \n\t\x01 — 你好 ☃")},
       "[{\"id\":\"d\",\"at\":5,\"text\":\"say \\\"hi\\\"\\\\ \\n\\t\\u0001 — 你好 ☃\",\"written\":true}]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(history_file_text(c.records), c.text);
    auto back = parse_history(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.records) << c.text;
  }
}

TEST(HistoryFileForm, StrictReader) {
  const std::vector<Record> one{rec("a", 7, "hi", false)};
  struct Case {
    std::string text;
    std::optional<std::vector<Record>> want;
  } cases[] = {
      {R"( [{"written":false,"text":"hi","at":7,"id":"a"}] )" "\n", one},  // any key order, white space
      {R"([{"id":"a","at":7,"text":"hi"}])", one},                         // no written: false
      {R"([{"id":"a","at":7,"text":"hi","written":false,"mood":[1,{}]}])", one},  // unknown key
      {"{}", std::nullopt},
      {R"([{"id":"a","at":7,"text":"hi"})", std::nullopt},             // truncated
      {R"([{"id":"a","at":7,"text":"hi"}] x)", std::nullopt},          // text after the array
      {R"([{"id":"a","at":7,"at":8,"text":"hi"}])", std::nullopt},     // a key twice
      {R"([{"at":7,"text":"hi"}])", std::nullopt},                     // no id
      {R"([{"id":"a","text":"hi"}])", std::nullopt},                   // no at
      {R"([{"id":"a","at":7}])", std::nullopt},                        // no text
      {R"([{"id":"a","at":7.5,"text":"hi"}])", std::nullopt},          // at not an integer
      {R"([{"id":"a","at":-1,"text":"hi"}])", std::nullopt},           // at negative
      {R"([{"id":"a","at":"7","text":"hi"}])", std::nullopt},          // at a string
      {R"([{"id":"a","at":18446744073709551616,"text":"hi"}])", std::nullopt},  // beyond 64 bits
      {R"([{"id":1,"at":7,"text":"hi"}])", std::nullopt},
      {R"([{"id":"a","at":7,"text":"hi","written":null}])", std::nullopt},
      {R"([{"id":"a","at":7,"text":"hi","written":"yes"}])", std::nullopt},
      {R"([{"id":"a","at":7,"text":"hi"},3])", std::nullopt},          // not an object
      {"[{\"id\":\"a\",\"at\":7,\"text\":\"h\xff\"}]", std::nullopt},  // not UTF-8
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_history(c.text), c.want) << c.text;
}

TEST(HistoryPrune, AgeAgainstTheRetention) {
  const std::uint64_t now = 10000000;
  // Ages: exactly a day / a week / 30 days, one second more, and a record from the future.
  std::vector<Record> all{rec("future", now + 50), rec("day", now - 86400),         rec("day+1", now - 86401),
                          rec("week", now - 604800), rec("week+1", now - 604801),   rec("month", now - 2592000),
                          rec("month+1", now - 2592001)};
  auto ids = [&](HistoryRetention r) {
    std::vector<std::string> out;
    for (auto& x : prune_history(all, r, now)) out.push_back(x.id);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(HistoryRetention::Forever), (V{"future", "day", "day+1", "week", "week+1", "month", "month+1"}));
  EXPECT_EQ(ids(HistoryRetention::Days30), (V{"future", "day", "day+1", "week", "week+1", "month"}));
  EXPECT_EQ(ids(HistoryRetention::Days7), (V{"future", "day", "day+1", "week"}));
  EXPECT_EQ(ids(HistoryRetention::Day1), (V{"future", "day"}));
  EXPECT_EQ(ids(HistoryRetention::Never), V{});
  // The example of the retention rule: 395,200 is exactly 7 days before 1,000,000.
  EXPECT_EQ(prune_history({rec("k", 395200), rec("r", 395199)}, HistoryRetention::Days7, 1000000).size(), 1u);
}

TEST_F(HistoryFiles, LoadAndSave) {
  EXPECT_TRUE(load_history().empty());  // no directory, no file
  std::vector<Record> two{rec("n", 9, "new"), rec("o", 3, "old", false)};
  ASSERT_TRUE(save_history(two));
  EXPECT_EQ(read_bytes(file()), history_file_text(two));
  EXPECT_EQ(load_history(), two);
  // A damaged file reads as an empty history, and the next save writes over it.
  for (std::string bad : {"{}", "[{\"id\":\"a\"", "\xff\xfe"}) {
    write_bytes(file(), bad);
    EXPECT_TRUE(load_history().empty()) << bad;
  }
  ASSERT_TRUE(update_history([](std::vector<Record>& r) { EXPECT_TRUE(r.empty()); }));
  EXPECT_EQ(read_bytes(file()), "[]");
  ASSERT_TRUE(clear_history_file());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(clear_history_file());  // absent is success
}

// A history.json that does not parse still holds the user's dictations: whatever change comes next
// moves it aside whole, says so in the log, and only then starts a fresh history.
TEST_F(HistoryFiles, ADamagedFileIsKeptAsideBeforeAFreshHistoryStarts) {
  env.set("XDG_STATE_HOME", (tmp.path() / "state").string());
  override_current_exe_for_tests(fs::path("/usr/bin/vellamor"));
  struct ExeBack {
    ~ExeBack() { override_current_exe_for_tests(std::nullopt); }
  } exe_back;

  const std::string good = R"([{"id":"a","at":1,"text":"kept","written":true}])";
  struct Change {
    std::string name;
    std::function<void()> run;
    std::size_t records_after;
  } changes[] = {
      {"a round's insertion",
       [] { ASSERT_TRUE(insert_history_record(rec("new", 5), settings_with(HistoryRetention::Forever), 5)); }, 1},
      {"the retention pass", [] { history_retention_pass(); }, 0},
      {"a delete on the settings page", [] { ASSERT_TRUE(delete_history_item("a")); }, 0},
  };
  // One good record followed by junk, and bytes that are not UTF-8.
  const std::string damaged[] = {good.substr(0, good.size() - 1) + ",{\"id\":", good + "\xff"};
  const std::regex copy_name(R"(history\.json\.damaged-\d+(-\d+)?)");
  for (const auto& change : changes) {
    for (const auto& bad : damaged) {
      SCOPED_TRACE(change.name + " over " + bad);
      fs::remove_all(dir());
      write_bytes(file(), bad);
      // Copies of earlier damage, of this second and the next, are never replaced.
      const auto secs = std::to_string(::time(nullptr));
      const auto next = std::to_string(::time(nullptr) + 1);
      for (const auto& s : {secs, next}) write_bytes(dir() / ("history.json.damaged-" + s), "earlier");

      EXPECT_TRUE(load_history().empty());
      EXPECT_EQ(read_bytes(file()), bad) << "reading alone moves nothing";
      const std::size_t log_mark = test::log_text().size();
      ASSERT_NO_FATAL_FAILURE(change.run());

      std::vector<std::string> kept;
      for (const auto& e : fs::directory_iterator(dir())) {
        std::string name = e.path().filename().string();
        if (name.starts_with("history.json.damaged-") && read_bytes(e.path()) != "earlier") kept.push_back(name);
      }
      ASSERT_EQ(kept.size(), 1u) << "the damaged file was not kept";
      EXPECT_TRUE(std::regex_match(kept[0], copy_name)) << kept[0];
      EXPECT_EQ(read_bytes(dir() / kept[0]), bad);
      for (const auto& s : {secs, next}) EXPECT_EQ(read_bytes(dir() / ("history.json.damaged-" + s)), "earlier");
      EXPECT_NE(test::log_text().find("history.json did not parse; kept as " + kept[0] + "\n", log_mark),
                std::string::npos)
          << test::log_text();
      ASSERT_TRUE(fs::exists(file()));
      EXPECT_EQ(load_history().size(), change.records_after);
    }
  }
}

// The bound on what is read stays far above any real history: 200 records of far more text than
// two minutes of speech (3-byte characters, with quotes and line ends to escape) are read whole,
// and a change keeps them all.
TEST_F(HistoryFiles, TheLargestRealHistoryIsReadWellInsideTheBound) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "語る\"\n";  // 4 characters, 2 of them escaped: 10 bytes stored
  std::vector<Record> full;
  for (int i = 0; i < 200; ++i) full.push_back(rec("3f2504e0-4f89-41d3-9a0c-0305e82c" + std::to_string(1000 + i), 5, text));
  ASSERT_TRUE(save_history(full));
  EXPECT_LT(fs::file_size(file()), files::kStateFileReadLimit / 2);
  EXPECT_EQ(load_history(), full);
  ASSERT_TRUE(insert_history_record(rec("new", 6), settings_with(HistoryRetention::Forever), 6));
  auto after = load_history();
  ASSERT_EQ(after.size(), 200u);
  EXPECT_EQ(after[1], full[0]);
  for (const auto& e : fs::directory_iterator(dir()))
    EXPECT_FALSE(e.path().filename().string().starts_with("history.json.damaged-")) << e.path();
}

// A history.json beyond the bound is damage (no insertion makes one): it is moved aside unread
// with a line of its own, and a fresh history starts. Parsing a file of hundreds of MB cost
// several times its size in memory; here the start's retention pass over a 200 MB file (sparse,
// so that the disk hardly notices) must stay far below that size.
TEST_F(HistoryFiles, AnOversizedFileIsKeptAsideUnreadAndAFreshHistoryStarts) {
  env.set("XDG_STATE_HOME", (tmp.path() / "state").string());
  override_current_exe_for_tests(fs::path("/usr/bin/vellamor"));
  struct ExeBack {
    ~ExeBack() { override_current_exe_for_tests(std::nullopt); }
  } exe_back;
  const std::string line_start = "history.json is larger than " + std::to_string(files::kStateFileReadLimit) + " bytes; kept as ";

  // At the bound it is read; one byte more and it is not (white space after the array is allowed).
  for (std::size_t size : {files::kStateFileReadLimit, files::kStateFileReadLimit + 1}) {
    SCOPED_TRACE(size);
    fs::remove_all(dir());
    const std::string one = history_file_text({rec("a", unix_now(), "kept")});
    write_bytes(file(), one + std::string(size - one.size(), ' '));
    const std::size_t log_mark = test::log_text().size();
    const bool over = size > files::kStateFileReadLimit;
    EXPECT_EQ(load_history().size(), over ? 0u : 1u);
    history_retention_pass();
    EXPECT_EQ(read_bytes(file()), over ? "[]" : one);
    EXPECT_EQ(test::log_text().find(line_start, log_mark) != std::string::npos, over) << test::log_text();
  }

  fs::remove_all(dir());
  fs::create_directories(dir());
  const std::uintmax_t huge = std::uintmax_t{200} << 20;
  write_bytes(file(), "[{\"id\":\"a\",\"at\":1,\"text\":\"");
  fs::resize_file(file(), huge);
  const std::size_t log_mark = test::log_text().size();
  auto growth = test::peak_growth_kib([&] {
    if (!load_history().empty()) return false;  // the page's read: nothing, and nothing moved
    if (fs::file_size(file()) != huge) return false;
    history_retention_pass();                   // the start's pass
    return true;
  });
  ASSERT_TRUE(growth) << "the child did not run its steps";
  EXPECT_LT(*growth, 16 * 1024) << "KiB at the peak, for a file of " << (huge >> 10) << " KiB";

  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(dir()))
    if (e.path().filename().string().starts_with("history.json.damaged-")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u) << "the oversized file was not kept";
  EXPECT_EQ(fs::file_size(kept[0]), huge);
  EXPECT_EQ(read_bytes(file()), "[]");
  EXPECT_NE(test::log_text().find(line_start + kept[0].filename().string() + "\n", log_mark), std::string::npos)
      << test::log_text();
}

// A history.json that parses but cannot be read just now (the process out of descriptors here)
// is no damage: the change fails and the file stays where it is, whole.
TEST_F(HistoryFiles, AFileThatCannotBeReadJustNowIsLeftInPlace) {
  const std::string good = R"([{"id":"a","at":1,"text":"kept","written":true}])";
  write_bytes(file(), good);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Every descriptor from the lowest free one up is over the limit, so the next open fails.
    const int free_fd = ::dup(0);
    if (free_fd < 0) ::_exit(3);
    ::close(free_fd);
    const rlimit limit{static_cast<rlim_t>(free_fd), static_cast<rlim_t>(free_fd)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
    auto r = insert_history_record(rec("new", 5), settings_with(HistoryRetention::Forever), 5);
    ::_exit(!r && r.error().starts_with("read history: ") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the change did not fail with the read's error";
  EXPECT_EQ(read_bytes(file()), good);
  for (const auto& e : fs::directory_iterator(dir()))
    EXPECT_FALSE(e.path().filename().string().starts_with("history.json.damaged-")) << e.path();
}

TEST_F(HistoryFiles, SaveErrors) {
  env.unset("XDG_CONFIG_HOME");
  env.unset("HOME");
  EXPECT_EQ(save_history({}).error(), "cannot locate a config directory");
  EXPECT_TRUE(load_history().empty());
  EXPECT_TRUE(clear_history_file());

  env.set("XDG_CONFIG_HOME", (tmp.path() / "blocked/cfg").string());
  write_bytes(tmp.path() / "blocked", "a file where a directory should be");
  auto r = save_history({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("create config dir: ", 0), 0u) << r.error();

  env.set("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
  fs::create_directories(file());  // a directory in the file's place
  r = save_history({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("write history: ", 0), 0u) << r.error();
}

TEST_F(HistoryFiles, InsertionKeepsTheNewest200) {
  const std::uint64_t now = 2000000;
  std::vector<Record> full;
  for (int i = 0; i < 200; ++i) full.push_back(rec("r" + std::to_string(i), now - 10 - i));
  ASSERT_TRUE(save_history(full));
  ASSERT_TRUE(insert_history_record(rec("new", now, "fresh", false), settings_with(HistoryRetention::Forever), now));
  auto after = load_history();
  ASSERT_EQ(after.size(), 200u);
  EXPECT_EQ(after.front(), rec("new", now, "fresh", false));
  EXPECT_EQ(after[1].id, "r0");
  EXPECT_EQ(after.back().id, "r198");  // the oldest, r199, is gone
}

TEST_F(HistoryFiles, InsertionUnderEachRetention) {
  const std::uint64_t now = 5000000;
  const std::vector<Record> stored{rec("day-old", now - 86400 - 5), rec("month-old", now - 2592000 - 5)};
  struct Case {
    HistoryRetention retention;
    SettingsFile status;
    std::optional<std::vector<std::string>> ids;  // none: no file afterwards
  } cases[] = {
      {HistoryRetention::Forever, SettingsFile::Parsed, std::vector<std::string>{"new", "day-old", "month-old"}},
      {HistoryRetention::Days30, SettingsFile::Parsed, std::vector<std::string>{"new", "day-old"}},
      {HistoryRetention::Day1, SettingsFile::Parsed, std::vector<std::string>{"new"}},
      {HistoryRetention::Days7, SettingsFile::Absent, std::vector<std::string>{"new", "day-old"}},
      // settings.json there but unusable: its defaults (7 days) must not delete older records.
      {HistoryRetention::Days7, SettingsFile::Unusable, std::vector<std::string>{"new", "day-old", "month-old"}},
      {HistoryRetention::Never, SettingsFile::Parsed, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(retention_name(c.retention)) + " status " + std::to_string(int(c.status)));
    ASSERT_TRUE(save_history(stored));
    ASSERT_TRUE(insert_history_record(rec("new", now), settings_with(c.retention, c.status), now));
    if (!c.ids) {
      EXPECT_FALSE(fs::exists(file()));
      continue;
    }
    std::vector<std::string> ids;
    for (auto& r : load_history()) ids.push_back(r.id);
    EXPECT_EQ(ids, *c.ids);
  }
}

TEST_F(HistoryFiles, DamagedSettingsFileKeepsOlderRecords) {
  const std::uint64_t now = unix_now();
  ASSERT_TRUE(save_history({rec("old", now - 30 * 86400)}));
  write_bytes(dir() / "settings.json", "{\"history_retention\": \"days7\",");  // cut short
  auto loaded = load_settings_checked();
  ASSERT_EQ(loaded.status, SettingsFile::Unusable);
  ASSERT_TRUE(insert_history_record(rec("new", now), loaded, now));
  auto after = load_history();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].id, "old");
}

// Without one lock over each read-modify-write, an insertion that read the file before a clear
// writes the cleared records back, and two insertions lose one of their records.
TEST_F(HistoryFiles, ChangesNeverLoseEachOther) {
  const auto keep = settings_with(HistoryRetention::Forever);
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(save_history({rec("cleared", 1), rec("cleared", 2)}));
    std::atomic<int> go{0};
    std::thread inserter([&] {
      ++go;
      while (go < 2) {
      }
      (void)insert_history_record(rec("round", 3), keep, 3);
    });
    std::thread clearer([&] {
      ++go;
      while (go < 2) {
      }
      (void)clear_history_file();
    });
    inserter.join();
    clearer.join();
    for (auto& r : load_history()) ASSERT_NE(r.id, "cleared") << "pass " << i;
  }
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(save_history({}));
    std::thread a([&] { (void)insert_history_record(rec("a", 1), keep, 1); });
    std::thread b([&] { (void)update_history([](std::vector<Record>& r) { r.push_back(rec("b", 1)); }); });
    a.join();
    b.join();
    ASSERT_EQ(load_history().size(), 2u) << "pass " << i;
  }
}

TEST_F(HistoryFiles, EnforcementWritesTheKeptRecordsOrRemovesTheFile) {
  const std::uint64_t now = unix_now();
  struct Case {
    std::string name;
    std::optional<std::string> before;  // the file's content; none: no file
    HistoryRetention retention;
    std::optional<std::string> after;   // none: the file is gone
  } cases[] = {
      {"no file", std::nullopt, HistoryRetention::Days7, "[]"},
      {"an object", "{}", HistoryRetention::Forever, "[]"},
      {"a truncated array", "[{\"id\":\"a\",", HistoryRetention::Day1, "[]"},
      {"never", "[]", HistoryRetention::Never, std::nullopt},
      {"never without a file", std::nullopt, HistoryRetention::Never, std::nullopt},
      {"an extra key is dropped", "[{\"id\":\"a\",\"at\":" + std::to_string(now) + ",\"text\":\"t\",\"x\":1}]",
       HistoryRetention::Forever, "[{\"id\":\"a\",\"at\":" + std::to_string(now) + ",\"text\":\"t\",\"written\":false}]"},
      // The exact bound is pinned on prune_history with a fixed clock; here the pass reads the clock
      // itself, and a loaded machine may let a second or more go by since `now` was taken.
      {"a day kept, one past it dropped",
       history_file_text({rec("old", now - 86400 - 120), rec("new", now - 86400 + 120), rec("future", now + 99)}),
       HistoryRetention::Day1, history_file_text({rec("new", now - 86400 + 120), rec("future", now + 99)})},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir());
    if (c.before) write_bytes(file(), *c.before);
    ASSERT_TRUE(enforce_history_retention(c.retention)) << c.name;
    if (c.after) EXPECT_EQ(read_bytes(file()), *c.after) << c.name;
    else EXPECT_FALSE(fs::exists(file())) << c.name;
  }
  fs::remove_all(dir());
  fs::create_directories(file() / "inside");
  EXPECT_EQ(enforce_history_retention(HistoryRetention::Never).error().rfind("clear history: ", 0), 0u);
  EXPECT_EQ(enforce_history_retention(HistoryRetention::Days7).error().rfind("write history: ", 0), 0u);
}

TEST_F(HistoryFiles, TheRetentionPassFollowsTheStoredSettingAndSparesADamagedOne) {
  const std::uint64_t now = unix_now();
  const auto both = std::vector<Record>{rec("new", now), rec("old", now - 10 * 86400)};
  struct Case {
    std::optional<std::string> settings;  // none: no settings.json
    std::size_t kept;
  } cases[] = {
      {std::nullopt, 1},                                         // the default, 7 days
      {"{\"history_retention\": \"forever\", \"retention_migrated\": true}", 2},
      {"{\"history_retention\": \"days30\", \"retention_migrated\": true}", 2},
      {"{\"history_retention\": \"day1\", \"retention_migrated\": true}", 1},
      {"{\"history_retention\": \"days7\",", 2},                // did not parse: nothing pruned
      {"{\"history_retention\": \"weekly\"}", 2},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir());
    ASSERT_TRUE(save_history(both));
    if (c.settings) write_bytes(dir() / "settings.json", *c.settings);
    history_retention_pass();
    EXPECT_EQ(load_history().size(), c.kept) << c.settings.value_or("(none)");
  }
}

// The thread never ends, so it runs in a child process of its own (a death test re-runs this test
// there), which ends once two passes pruned what they should.
TEST_F(HistoryFiles, TheRetentionThreadRunsEveryPeriod) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::uint64_t now = unix_now();
        write_bytes(dir() / "settings.json", "{\"history_retention\": \"day1\"}");
        bool pruned = true;
        (void)save_history({rec("new", now), rec("old", now - 2 * 86400)});
        (void)spawn_detached([] { run_history_retention({.retention_period = std::chrono::milliseconds(300)}); });
        for (int pass = 0; pass < 2 && pruned; ++pass) {
          auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (load_history().size() != 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          pruned = load_history().size() == 1;
          // An old record written after a pass goes at a later one.
          (void)save_history({rec("new", now), rec("old again", now - 3 * 86400)});
        }
        std::_Exit(pruned ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The settings page's delete reads and rewrites the whole file like a round's insertion: without
// the one lock, whichever wrote last would erase the other's change.
TEST_F(HistoryFiles, ARoundsInsertionAndADeleteBothSurvive) {
  const auto keep = settings_with(HistoryRetention::Forever);
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(save_history({rec("keep", 1), rec("delete me", 2)}));
    std::atomic<int> go{0};
    std::thread inserter([&] {
      ++go;
      while (go < 2) {
      }
      (void)insert_history_record(rec("round", 3), keep, 3);
    });
    std::thread deleter([&] {
      ++go;
      while (go < 2) {
      }
      ASSERT_TRUE(delete_history_item("delete me"));
    });
    inserter.join();
    deleter.join();
    auto after = load_history();
    ASSERT_EQ(after.size(), 2u) << "pass " << i;
    EXPECT_EQ(after[0].id, "round");
    EXPECT_EQ(after[1].id, "keep");
  }
}

// The rounds' records go through the history's own writer: in the order spoken however the
// answers came, marked written later (or at once when still queued), never writing a file that
// retention Never removed or that no longer holds the record.
TEST_F(HistoryFiles, TheRoundsWriterStoresInTheOrderSpokenAndMarksWhatWasWritten) {
  const auto forever = settings_with(HistoryRetention::Forever);
  write_bytes(file(), history_file_text({rec("old", 100, "from before")}));
  // Round 12's answer came before round 11's.
  queue_history_record(rec("r12", 200, "second", false), forever, 12);
  queue_history_record(rec("r11", 201, "first", false), forever, 11);
  queue_history_written("r11");
  ASSERT_TRUE(flush_history_writes(std::chrono::seconds(10)));
  auto records = load_history();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].id, "r12");
  EXPECT_EQ(records[1].id, "r11");
  EXPECT_EQ(records[2].id, "old");
  EXPECT_FALSE(records[0].written);
  EXPECT_TRUE(records[1].written);
  queue_history_written("r12");
  ASSERT_TRUE(flush_history_writes(std::chrono::seconds(10)));
  EXPECT_TRUE(load_history()[0].written);

  // Cleared meanwhile (a sign-out), or retention Never: a later mark writes no file back.
  ASSERT_TRUE(clear_history_file());
  queue_history_record(rec("r13", 202, "never kept", false), settings_with(HistoryRetention::Never), 13);
  queue_history_written("r13");
  queue_history_written("r12");
  ASSERT_TRUE(flush_history_writes(std::chrono::seconds(10)));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(pending_history_writes(), 0u);
}

// Everything waiting behind a write the writer has in hand is made in one read and one write of the
// file, and gives the same file as the writes made one by one: records in the order spoken, a mark
// after its record, a retention Never that clears what came before it (a user who switched to
// "never keep" while the history was slow must not find an older text written back after the
// clear), a mark for a record that is not there writing nothing.
TEST_F(HistoryFiles, WritesWaitingForTheFileAreMadeAtOnceWithTheSameOutcomeAsOneByOne) {
  using test::HeldHistoryFile;
  const std::uint64_t now = unix_now();
  // An unknown key: any rewrite of the file drops it.
  const std::string before = "[{\"id\":\"before\",\"at\":" + std::to_string(now - 3600) +
                             ",\"text\":\"t\",\"written\":true,\"x\":1},{\"id\":\"old\",\"at\":" +
                             std::to_string(now - 3 * 86400) + ",\"text\":\"t\",\"written\":true}]";
  struct Write {
    std::string id;  // a record's id
    std::optional<HistoryRetention> insert;  // an insert under this retention; none: the mark that it was written
    std::uint64_t order = 0;
  };
  using R = HistoryRetention;
  struct Case {
    std::string name;
    std::vector<Write> writes;
    std::optional<std::vector<std::pair<std::string, bool>>> expected;  // ids and written; none: no file
    bool untouched = false;  // the file is left byte for byte
  } cases[] = {
      {"forever, then never keep", {{"a1", R::Forever, 1}, {"a2", R::Never, 2}}, std::nullopt},
      {"a record, then its mark", {{"b1", R::Forever, 1}, {"b1", {}}}, {{{"b1", true}, {"before", true}, {"old", true}}}},
      {"never keep, then forever", {{"c1", R::Never, 1}, {"c2", R::Forever, 2}}, {{{"c2", false}}}},
      {"answers out of order",
       {{"d2", R::Forever, 2}, {"d1", R::Forever, 1}, {"d1", {}}, {"d3", R::Forever, 3}, {"d2", {}}},
       {{{"d3", false}, {"d2", true}, {"d1", true}, {"before", true}, {"old", true}}}},
      {"a day's retention", {{"e1", R::Day1, 1}, {"e1", {}}}, {{{"e1", true}, {"before", true}}}},
      {"a mark for a record cleared by never keep", {{"f1", R::Forever, 1}, {"f2", R::Never, 2}, {"f1", {}}},
       std::nullopt},
      {"a mark for a record that is not there", {{"nowhere", {}}}, {{{"before", true}, {"old", true}}}, true},
  };
  auto hand_over = [&](const Write& w) {
    if (w.insert) queue_history_record(rec(w.id, now, "text " + w.id, false), settings_with(*w.insert), w.order);
    else queue_history_written(w.id);
  };
  auto file_text = [&]() -> std::optional<std::string> {
    if (!fs::exists(file())) return std::nullopt;
    return read_bytes(file());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(file(), before);
    for (const auto& w : c.writes) {
      hand_over(w);
      ASSERT_TRUE(flush_history_writes(std::chrono::seconds(10)));
    }
    const auto one_by_one = file_text();

    write_bytes(file(), before);
    std::optional<HeldHistoryFile> held(std::in_place);
    // The write in hand: a mark for a record that is nowhere reads the file and writes nothing.
    queue_history_written("in hand");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (held->touched() < 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(held->touched(), 1);
    for (const auto& w : c.writes) hand_over(w);
    held->let_go();
    ASSERT_TRUE(flush_history_writes(std::chrono::seconds(10)));
    EXPECT_LE(held->touched(), 1 + 2) << "more than one read and one write for the waiting writes";
    held.reset();

    EXPECT_EQ(file_text(), one_by_one);
    if (c.untouched) {
      EXPECT_EQ(file_text(), before);
    }
    if (!c.expected) {
      EXPECT_FALSE(fs::exists(file()));
      continue;
    }
    auto records = load_history();
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& r : records) got.emplace_back(r.id, r.written);
    EXPECT_EQ(got, *c.expected);
  }
}
