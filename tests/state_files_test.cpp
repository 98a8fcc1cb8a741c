// The program's own state files in the configuration directory, every writer of them in one table:
// private modes whatever the umask, a symbolic link in a file's place replaced rather than written
// through, and a write cut off midway (the file size limit kills the writer, as a full disk or a
// crash would stop it) leaving the old file whole; the temporary files such writes leave removed
// at the next start; a write past the file size limit failing without ending the process; and every
// reader given something that is no state file at all (a FIFO, a device, a huge file).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "child_answer.h"
#include "config_dirs_fixture.h"
#include "history.h"
#include "input_session_portal.h"
#include "launcher_path.h"
#include "platform/files.h"
#include "scoped_env.h"
#include "settings.h"
#include "startup.h"

using namespace vellamor;
using vellamor::test::read_bytes;
using vellamor::test::ScopedEnv;
using vellamor::test::TempDir;
using vellamor::test::write_bytes;
namespace fs = std::filesystem;

namespace {

struct Writer {
  std::string file;                 // its name in the configuration directory
  std::function<void()> write;      // one write of it, with content longer than a few bytes
};

// Each writer as its callers use it. The client id is written only when the stored one is blank,
// so every case below starts from files of white space, which every writer replaces.
std::vector<Writer> writers() {
  return {
      {"history.json", [] { ASSERT_TRUE(save_history({Record{"id-1", 1700000000, "what the user said", true}})); }},
      {"history-owner", [] { ASSERT_TRUE(claim_history("user-1")); }},
      {"settings.json", [] { ASSERT_TRUE(write_settings(default_settings())); }},
      {"client-id", [] { ASSERT_TRUE(load_client_id()); }},
      {"server-max-input-seconds",
       [] {
         reset_recording_limit_for_tests();
         store_recording_limit(117);
       }},
      {"input-session-token", [] { store_restore_token("a-restore-token-of-some-length"); }},
  };
}

class StateFiles : public test::ConfigDirs {
 protected:
  void SetUp() override {
    ConfigDirs::SetUp();
    old_umask = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask);
    ConfigDirs::TearDown();
  }

  mode_t old_umask = 0;
};

// The id of a process that has just ended (reaped, so no process has it).
pid_t ended_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// `body` run in a child under a file size limit of `bytes`, with the limit's signal at its default
// action as a process starts, and without a core file when it fires: the child's id and its
// wait status (-1 when it could not be run).
struct Ended {
  pid_t pid = -1;
  int status = -1;
};
Ended under_file_size_limit(rlim_t bytes, const std::function<void()>& body, int exit_code = 0) {
  pid_t child = ::fork();
  if (child < 0) return {};
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    struct rlimit limit = {bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    body();
    std::_Exit(exit_code);
  }
  int status = 0;
  return {child, ::waitpid(child, &status, 0) == child ? status : -1};
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

}  // namespace

// Under the common umask 022 the directories we make and every file we write are the user's
// alone: the history holds what was dictated, the token grants typing into any window.
TEST_F(StateFiles, PrivateWhateverTheUmask) {
  for (const auto& w : writers()) {
    SCOPED_TRACE(w.file);
    fs::remove_all(tmp.path() / "cfg");
    ASSERT_NO_FATAL_FAILURE(w.write());
    EXPECT_EQ(mode_of(tmp.path() / "cfg") & 07777, 0700u);
    EXPECT_EQ(mode_of(dir()) & 07777, 0700u);
    EXPECT_EQ(mode_of(dir() / w.file) & 07777, 0600u);

    // A file left readable by an earlier version is private once rewritten.
    write_bytes(dir() / w.file, " \n");
    ::chmod((dir() / w.file).c_str(), 0644);
    ASSERT_NO_FATAL_FAILURE(w.write());
    EXPECT_NE(read_bytes(dir() / w.file), " \n") << "not rewritten";
    EXPECT_EQ(mode_of(dir() / w.file) & 07777, 0600u);
    // No temporary file stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
  }

  // The owner of a history that has none yet is recorded the same way.
  fs::remove_all(tmp.path() / "cfg");
  record_history_owner("user-2");
  EXPECT_EQ(read_bytes(dir() / "history-owner"), history_owner_digest("user-2"));
  EXPECT_EQ(mode_of(dir()) & 07777, 0700u);
  EXPECT_EQ(mode_of(dir() / "history-owner") & 07777, 0600u);

  // A configuration directory that exists keeps the mode its user gave it.
  fs::remove_all(tmp.path() / "cfg");
  fs::create_directories(dir());
  ::chmod(dir().c_str(), 0750);
  ASSERT_TRUE(write_settings(default_settings()));
  EXPECT_EQ(mode_of(dir()) & 07777, 0750u);
}

// A link in a state file's place (planted, or left by a dotfile manager) is replaced by the new
// file; whatever it pointed at stays as it was.
TEST_F(StateFiles, ALinkInAFilesPlaceIsReplacedNotWrittenThrough) {
  const fs::path target = tmp.path() / "elsewhere";
  for (const auto& w : writers()) {
    SCOPED_TRACE(w.file);
    fs::remove_all(tmp.path() / "cfg");
    fs::create_directories(dir());
    write_bytes(target, " \n");
    ::chmod(target.c_str(), 0644);
    fs::create_symlink(target, dir() / w.file);
    ASSERT_NO_FATAL_FAILURE(w.write());
    EXPECT_EQ(read_bytes(target), " \n");
    EXPECT_EQ(mode_of(target) & 07777, 0644u);
    EXPECT_TRUE(S_ISREG(mode_of(dir() / w.file))) << "still a link";
    EXPECT_NE(read_bytes(dir() / w.file), " \n");
  }
}

// A writer stopped midway (the file size limit of one byte ends the process with SIGXFSZ at its
// second byte) leaves the old content whole, where a write in place would leave one byte of the
// new one: a damaged history that the next start replaces, a client id of one letter.
TEST_F(StateFiles, AWriteCutOffMidwayLeavesTheOldFileWhole) {
  for (const auto& w : writers()) {
    SCOPED_TRACE(w.file);
    fs::remove_all(tmp.path() / "cfg");
    write_bytes(dir() / w.file, " \n");
    const int status = under_file_size_limit(1, [&] { w.write(); }).status;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the write was not cut off: " << status;
    EXPECT_EQ(read_bytes(dir() / w.file), " \n");
  }
}

// A writer killed mid-write (here by the file size limit, its signal at the default action) leaves
// its temporary file, holding what the user dictated. The start removes such files of every writer
// that no longer runs, and nothing else: not a file of a process that runs (another instance at
// work, or whoever took the id since), not a link or a directory of that name, not a name of
// another form, not the temporary file of a file that is not the program's, not a file below the
// directory.
TEST_F(StateFiles, TheStartRemovesTheTemporaryFilesOfEndedWritesOnly) {
  fs::create_directories(dir());
  const std::string old_history = history_file_text({Record{"id-0", 1700000000, "older", true}});
  write_bytes(dir() / "history.json", old_history);
  const auto [killed, status] = under_file_size_limit(4096, [&] {
    (void)save_history({Record{"id-1", 1700000000, std::string(10000, 'w'), true}});
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  auto names = names_in(dir());
  ASSERT_EQ(names.size(), 2u) << "the killed write left no file";
  const std::string left = names[0];
  ASSERT_TRUE(left.starts_with(".history.json." + std::to_string(killed) + ".")) << left;

  const std::string dead = std::to_string(ended_pid());
  const std::string self = std::to_string(::getpid());
  const fs::path outside = tmp.path() / "outside";
  write_bytes(outside, "not ours");
  struct Entry {
    std::string name;
    enum Kind { File, Link, Directory } kind;
    bool removed;
  } entries[] = {
      {".settings.json." + dead + ".12.tmp", Entry::File, true},
      {".client-id." + dead + ".0.tmp", Entry::File, true},
      {".history-owner." + dead + ".0.tmp", Entry::File, true},
      {".server-max-input-seconds." + dead + ".0.tmp", Entry::File, true},
      {".input-session-token." + dead + ".0.tmp", Entry::File, true},
      {".diagnostics.json." + dead + ".0.tmp", Entry::File, true},
      // Another program's files in the same directory, named the same way.
      {".notes.txt." + dead + ".3.tmp", Entry::File, false},
      {".history.json.bak." + dead + ".0.tmp", Entry::File, false},
      {".history." + dead + ".0.tmp", Entry::File, false},
      {".history.json." + self + ".3.tmp", Entry::File, false},  // a writer that runs
      {".history.json.1.0.tmp", Entry::File, false},             // the id is in use (init)
      {".history.json." + dead + ".1.tmp", Entry::Link, false},
      {".history.json." + dead + ".2.tmp", Entry::Directory, false},
      {"history.json." + dead + ".0.tmp", Entry::File, false},   // no leading dot
      {".history.json." + dead + ".tmp", Entry::File, false},    // no counter
      {"." + dead + ".0.tmp", Entry::File, false},               // no name
      {".history.json.+" + dead + ".0.tmp", Entry::File, false},
      {".history.json." + dead + ".0.tmp~", Entry::File, false},
      {".history.json.0.0.tmp", Entry::File, false},             // not a process: a group
      {".history.json.-1.0.tmp", Entry::File, false},            // not a process: all of them
      {".history.json.99999999999.0.tmp", Entry::File, false},
  };
  for (const auto& e : entries) {
    const fs::path p = dir() / e.name;
    if (e.kind == Entry::File) write_bytes(p, "dictated");
    if (e.kind == Entry::Link) fs::create_symlink(outside, p);
    if (e.kind == Entry::Directory) write_bytes(p / "inside", "dictated");
  }
  write_bytes(dir() / "below" / (".history.json." + dead + ".0.tmp"), "dictated");

  const std::size_t log_mark = test::log_text().size();
  sweep_state_temp_files();
  EXPECT_FALSE(fs::exists(dir() / left));
  for (const auto& e : entries) EXPECT_EQ(!fs::exists(fs::symlink_status(dir() / e.name)), e.removed) << e.name;
  EXPECT_TRUE(fs::exists(dir() / (".history.json." + dead + ".2.tmp") / "inside"));
  EXPECT_TRUE(fs::exists(dir() / "below" / (".history.json." + dead + ".0.tmp")));
  EXPECT_EQ(read_bytes(outside), "not ours");
  EXPECT_EQ(read_bytes(dir() / "history.json"), old_history);
  EXPECT_NE(test::log_text().find("temporary files of unfinished writes removed: 7\n", log_mark),
            std::string::npos)
      << test::log_text();

  // Nothing left to remove: no line; no directory: nothing made.
  const std::size_t second_mark = test::log_text().size();
  sweep_state_temp_files();
  EXPECT_EQ(test::log_text().find("temporary files", second_mark), std::string::npos) << test::log_text();
  fs::remove_all(tmp.path() / "cfg");
  sweep_state_temp_files();
  EXPECT_FALSE(fs::exists(tmp.path() / "cfg"));
}

// Under a file size limit the start's first step makes a write past it fail like one on a full
// disk, where its signal's default action ended the program: the start's retention pass over a
// history of 160 KB, under a limit of 64 KiB, fails and is logged, the history stays whole, no
// temporary file stays, and the process goes on.
TEST_F(StateFiles, AWritePastTheFileSizeLimitFailsAndTheProcessLives) {
  std::vector<Record> records;
  for (int i = 0; i < 40; ++i) records.push_back(Record{"id-" + std::to_string(i), unix_now(), std::string(4000, 'w'), true});
  ASSERT_TRUE(save_history(records));
  const std::string before = read_bytes(dir() / "history.json");
  ASSERT_GT(before.size(), 160000u);
  const std::size_t log_mark = test::log_text().size();
  const int status = under_file_size_limit(
                         64 << 10,
                         [] {
                           ignore_file_size_signal();
                           history_retention_pass();
                         },
                         7)
                         .status;
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(read_bytes(dir() / "history.json"), before);
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"history.json"});
  EXPECT_NE(test::log_text().find("history retention not enforced: write history: " + files::errno_text(EFBIG) + "\n",
                                  log_mark),
            std::string::npos)
      << test::log_text();
}

namespace {

// Something in a state file's place that is no state file: the reader must neither wait on it nor
// read it whole.
struct Planted {
  std::string kind;
  std::function<void(const fs::path&)> plant;
  // Why the readers that keep a damaged file aside name it so, for a bound of `limit` bytes.
  std::function<std::string(std::size_t limit)> why;
};

std::vector<Planted> planted_kinds() {
  auto not_regular = [](std::size_t) { return std::string("is not a regular file"); };
  return {
      // Its open waits for a writer; a read of one that has a writer waits for data.
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, not_regular},
      // A device that never ends, through a link as a dotfile manager would place one.
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, not_regular},
      // 100 GiB that cost no disk: read whole it is 100 GiB of memory.
      {"a sparse file of 100 GiB",
       [](const fs::path& p) {
         write_bytes(p, "");
         ASSERT_EQ(::truncate(p.c_str(), std::int64_t{100} << 30), 0);
       },
       [](std::size_t limit) { return "is larger than " + std::to_string(limit) + " bytes"; }},
  };
}

// One reader of a state file as its callers use it, with its answer for a file that cannot be used,
// and what becomes of the planted thing.
struct Reader {
  std::string file;
  std::function<std::string()> read;
  std::string answer;
  enum Fate { Left, Replaced, KeptAside } fate;
  std::size_t limit = files::kSmallStateFileReadLimit;
  // The log line it writes, made from the kind's reason; none when empty.
  std::function<std::string(const std::string& why)> line = [](const std::string&) { return std::string(); };
};

std::vector<Reader> readers() {
  auto ok = [](const Result<void>& r) { return r ? std::string("ok") : "failed: " + r.error(); };
  return {
      {"settings.json", [] { return load_settings() == default_settings() ? "defaults" : "not the defaults"; },
       "defaults", Reader::Left, files::kStateFileReadLimit},
      {"settings.json", [=] { return ok(update_settings([](Settings& s) { s.hotkey = "Ctrl+Alt+H"; })); }, "ok",
       Reader::KeptAside, files::kStateFileReadLimit,
       [](const std::string& why) { return "settings.json " + why + "; kept as settings.json.damaged-"; }},
      {"history.json", [] { return std::to_string(load_history().size()) + " records"; }, "0 records", Reader::Left,
       files::kStateFileReadLimit},
      {"history.json",
       [=] { return ok(update_history([](std::vector<Record>& r) { r.push_back({"id-1", 1700000000, "said", true}); })); },
       "ok", Reader::KeptAside, files::kStateFileReadLimit,
       [](const std::string& why) { return "history.json " + why + "; kept as history.json.damaged-"; }},
      {"client-id",
       [] {
         auto id = load_client_id();
         if (!id) return "failed: " + id.error();
         return id->starts_with("linux_") && id->size() == 38 ? std::string("a new id") : "the id " + *id;
       },
       "a new id", Reader::Replaced},
      {"server-max-input-seconds",
       [] {
         reset_recording_limit_for_tests();
         return load_recording_limit().known ? "known" : "unknown";
       },
       "unknown", Reader::Left},
      {"history-owner",
       [] {
         record_history_owner("user-1");
         return "done";
       },
       "done", Reader::Left,
       files::kSmallStateFileReadLimit,
       [](const std::string& why) { return "history owner not recorded: history-owner " + why; }},
      {"history-owner", [=] { return ok(claim_history("user-1")); }, "ok", Reader::Replaced},
      {"input-session-token", [] { return read_restore_token().value_or("no token"); }, "no token", Reader::Left},
  };
}

// The child's address space is bounded too: a reader that tries to hold a huge file whole fails
// there at once rather than taking the machine's memory first.
void bound_address_space() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  const rlim_t bytes = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 30);
  struct rlimit limit = {bytes, bytes};
  ::setrlimit(RLIMIT_AS, &limit);
}

}  // namespace

// Every reader of a state file, given a FIFO, an endless device or a huge sparse file in the file's
// place, answers at once as for a damaged file: the defaults, an empty history, no limit, no token,
// a new client id written over it; the changes of the history and the settings keep the thing
// aside as a damaged file and write a fresh one; the owner is not recorded over it. Each reader
// runs in a child, so that one that waits or runs out of memory fails its case alone.
TEST_F(StateFiles, WhatIsNoStateFileIsNeitherWaitedOnNorReadWhole) {
  for (const auto& kind : planted_kinds()) {
    for (const auto& r : readers()) {
      SCOPED_TRACE(kind.kind + " as " + r.file + ", answered " + r.answer);
      fs::remove_all(tmp.path() / "cfg");
      fs::create_directories(dir());
      const fs::path path = dir() / r.file;
      ASSERT_NO_FATAL_FAILURE(kind.plant(path));
      struct stat planted;
      ASSERT_EQ(::lstat(path.c_str(), &planted), 0);
      const std::size_t log_mark = test::log_text().size();

      const auto got = test::answer_in_child(r.read, bound_address_space, std::chrono::seconds(20));
      if (!got.text) {
        ADD_FAILURE() << got.why_none();
        continue;
      }
      EXPECT_EQ(*got.text, r.answer);

      struct stat after;
      const bool there = ::lstat(path.c_str(), &after) == 0;
      const bool same = there && after.st_ino == planted.st_ino && after.st_dev == planted.st_dev;
      std::vector<std::string> aside;
      for (const auto& name : names_in(dir()))
        if (name.starts_with(r.file + ".damaged-")) aside.push_back(name);
      switch (r.fate) {
        case Reader::Left:
          EXPECT_TRUE(same) << "the planted file was changed";
          EXPECT_TRUE(aside.empty());
          break;
        case Reader::Replaced:
          EXPECT_TRUE(there && !same && S_ISREG(after.st_mode)) << "not replaced by a regular file";
          EXPECT_TRUE(aside.empty());
          break;
        case Reader::KeptAside:
          EXPECT_TRUE(there && !same && S_ISREG(after.st_mode)) << "no fresh file";
          ASSERT_EQ(aside.size(), 1u) << "not kept aside";
          EXPECT_EQ(mode_of(dir() / aside[0]) & S_IFMT, planted.st_mode & S_IFMT) << "not the planted file";
          break;
      }
      const std::string line = r.line(kind.why(r.limit));
      if (!line.empty()) {
        EXPECT_NE(test::log_text().find(line, log_mark), std::string::npos) << line << "\n" << test::log_text();
      }
    }
  }
}
