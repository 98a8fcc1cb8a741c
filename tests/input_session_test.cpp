// Keys over EI against the fake EIS server: the key code lookup in the keymaps the server sends,
// keymap replacement, a device that is suspended when a key is asked for, and the ways a
// session ends or cannot type.

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "ei_fixture.h"
#include "scoped_env.h"
#include "log.h"

namespace vellamor::test {
namespace {

using test::log_text;

using Keymaps = EiSessionTest;
using Resume = EiSessionTest;
using Ending = EiSessionTest;

constexpr std::uint32_t kXkShiftL = 0xFFE1;
constexpr std::uint32_t kEvdevDelete = 111;
const std::string kUnknownLayout = "the keyboard layout is unknown: the server's latest keymap could not be used";
const std::string kUnknownLayoutLog = "the keyboard layout is unknown until a keymap that compiles comes";

struct KeymapCase {
  const char* what;
  std::string keymap;
  std::uint32_t keysym;
  bool shift;
  std::optional<std::uint32_t> code;  // of the keysym
  std::string outcome;                // of send_key
};

TEST_F(Keymaps, KeyCodeLookupAndMissingKeys) {
  const std::string& us = us_keymap();
  const std::vector<KeymapCase> cases = {
      {"us", us, kXkInsert, true, kEvdevInsert, "ok"},
      {"Insert only at shift level 1", fakes::with_key(us, "INS", "key <INS> { [ NoSymbol, Insert ] };"), kXkInsert,
       true, kEvdevInsert, "ok"},
      // <AE01> (evdev 2) has Insert at level 1, <INS> at level 0: the lower key code wins.
      {"Insert on two keys", fakes::with_key(us, "AE01", "key <AE01> { [ 1, Insert ] };"), kXkInsert, true, 2u, "ok"},
      {"no Insert", fakes::with_key(us, "INS", ""), kXkInsert, true, std::nullopt,
       "this keyboard layout has no key for XK_Insert"},
      {"no Shift_L", fakes::with_key(us, "LFSH", ""), kXkInsert, true, kEvdevInsert,
       "this keyboard layout has no key for XK_Shift_L"},
      {"no Shift_L, key without Shift", fakes::with_key(us, "LFSH", ""), kXkInsert, false, kEvdevInsert, "ok"},
      {"a keysym without a name", us, 0x0badbeef, false, std::nullopt,
       "this keyboard layout has no key for 0xbadbeef"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(open_ready({.keymap = keymap_file("case" + std::to_string(n++), c.keymap)}));
    EXPECT_EQ(evdev_code_for(*session, c.keysym), c.code);
    EXPECT_EQ(outcome(send_key(*session, c.keysym, c.shift)), c.outcome);
    if (c.outcome == "ok") {
      ASSERT_TRUE(fake->wait_for("stop_emulating"));
      std::vector<std::uint32_t> pressed;
      for (auto& r : records())
        if (r["request"] == "key" && r["args"][1] == 1) pressed.push_back(r["args"][0]);
      std::vector<std::uint32_t> want;
      if (c.shift) want.push_back(kEvdevLeftShift);
      want.push_back(*c.code);
      EXPECT_EQ(pressed, want);
    } else {
      EXPECT_EQ(emulation_requests(), std::vector<std::string>{}) << "requests sent before the failure";
    }
    TearDown();
  }
}

// A key body that opens with a comma crashes Debian 12's libxkbcommon; the server's keymap must
// never get that far. The same keymap without the comma still compiles.
TEST(KeymapText, KeyBodyOpeningWithACommaIsRefusedBeforeTheLibrary) {
  const std::string& us = us_keymap();
  ASSERT_TRUE(compile_keymap(fakes::with_key(us, "AE01", "key <AE01> { [ 1, exclam ] };")));
  for (const char* between : {"", " ", "\t\n", "\v", "\f", "# note\n", "// note\n  ", "# {\n", "{ # {\n"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(between)));
    const std::string key = std::string("key <AE01> {") + between + ", [ 1, exclam ] };";
    auto compiled = compile_keymap(fakes::with_key(us, "AE01", key));
    ASSERT_FALSE(compiled);
    EXPECT_EQ(compiled.error(), "keymap: does not compile");
  }
}

TEST_F(Keymaps, LaterKeymapsReplaceOnlyWhenTheyAreUsable) {
  const auto descriptors = open_descriptors();
  {
    ASSERT_NO_FATAL_FAILURE(open_ready());
    EXPECT_EQ(evdev_code_for(*session, kXkInsert), kEvdevInsert);
    EXPECT_EQ(evdev_code_for(*session, kXkShiftL), kEvdevLeftShift);

    const auto moved = keymap_file("insert-on-ae03", fakes::with_key(fakes::with_key(us_keymap(), "INS", ""), "AE03",
                                                                     "key <AE03> { [ Insert ] };"));
    cmd({{"cmd", "keymap"}, {"path", moved.string()}});
    ASSERT_TRUE(pump([&] { return evdev_code_for(*session, kXkInsert) == 4u; }));

    // A keymap that does not compile, then one that claims more bytes than its file holds
    // (reading past the end would fault): both leave the keymap in place.
    cmd({{"cmd", "keymap"}, {"path", keymap_file("broken", "xkb_keymap { this is not a keymap };").string()}});
    ASSERT_TRUE(settle());
    EXPECT_EQ(evdev_code_for(*session, kXkInsert), 4u);
    cmd({{"cmd", "keymap"}, {"path", keymap_file("us", us_keymap()).string()}, {"size", us_keymap().size() + 8192}});
    ASSERT_TRUE(settle());
    EXPECT_EQ(evdev_code_for(*session, kXkInsert), 4u);

    ASSERT_EQ(outcome(send_key(*session, kXkInsert, false)), "ok");
    auto last = fake->wait_for("stop_emulating");
    ASSERT_TRUE(last);
    auto all = records();
    std::vector<std::uint32_t> keys;
    for (auto& r : all)
      if (r["request"] == "key") keys.push_back(r["args"][0]);
    EXPECT_EQ(keys, (std::vector<std::uint32_t>{4, 4}));
    TearDown();
    session.reset();
    fake.reset();
  }
  EXPECT_EQ(open_descriptors(), descriptors) << "a keymap descriptor or the socket was left open";
}

// A keymap whose Insert sits on <AE03> (evdev 4): a later us keymap that were taken would move it.
inline std::filesystem::path insert_on_ae03() {
  return keymap_file("insert-on-ae03",
                     fakes::with_key(fakes::with_key(us_keymap(), "INS", ""), "AE03", "key <AE03> { [ Insert ] };"));
}

struct RefusedKeymapCase {
  const char* what;
  json keymap;      // added to the fake's keymap command
  std::string log;  // the refusal's log line
};

// The server's keymap file is read only within a small bound and only as far as it holds: a file
// cut after sending, or a size of gigabytes, is refused with a log line, before any mapping of
// the file could fault the process or a huge read stall the paste. The session goes on typing
// with the keymap it had.
TEST_F(Keymaps, OversizedOrShrunkKeymapsAreRefused) {
  const std::string us_size = std::to_string(us_keymap().size() + 1);
  const std::vector<RefusedKeymapCase> cases = {
      {"cut to 100 bytes after sending", {{"shrink_to", 100}},
       "input keymap refused: read keymap: the file ends after 100 of the " + us_size + " bytes announced"},
      {"cut to nothing after sending", {{"shrink_to", 0}},
       "input keymap refused: read keymap: the file ends after 0 of the " + us_size + " bytes announced"},
      {"2 MiB, all there", {{"size", 2 << 20}, {"file_size", 2 << 20}},
       "input keymap refused: read keymap: 2097152 bytes announced, more than the 1048576 accepted"},
      {"3 GiB, sparse", {{"size", 3ULL << 30}, {"file_size", 3ULL << 30}},
       "input keymap refused: read keymap: 3221225472 bytes announced, more than the 1048576 accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(open_ready({.keymap = insert_on_ae03()}));
    const auto descriptors = open_descriptors();
    const auto log_before = log_text().size();
    json keymap = c.keymap;
    keymap["cmd"] = "keymap";
    keymap["path"] = keymap_file("us", us_keymap()).string();
    cmd(keymap);
    ASSERT_TRUE(settle());
    EXPECT_NE(log_text().find(" " + c.log + "\n", log_before), std::string::npos) << log_text().substr(log_before);
    EXPECT_EQ(evdev_code_for(*session, kXkInsert), 4u);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(outcome(send_key(*session, kXkInsert, false)), "ok");
    EXPECT_TRUE(fake->wait_for("stop_emulating"));
    TearDown();
  }
}

struct KeymapBatchCase {
  const char* what;
  std::vector<json> after;     // keymap commands sent after the swapped layout, in the same write
  std::optional<std::uint32_t> insert;  // the code of Insert after the one dispatch
  std::optional<std::string> line;  // the dispatch's refusal line, when there is one
};

// Of the keymaps that one write brings, the newest that reads and compiles is the layout: a broken
// keymap after a good one leaves the good one in use, not the layout from before the write, which
// would put Insert on the wrong key and make the paste's Shift+Insert another shortcut. Every
// keymap that could not be read or compiled is counted in the dispatch's one line.
TEST_F(Keymaps, TheNewestKeymapOfAWriteThatCompilesIsTheLayout) {
  const std::string us = us_keymap();
  // Insert and Delete swapped: Insert comes from the Delete key (evdev 111).
  const auto swapped = keymap_file("insert-delete-swapped",
                                   fakes::with_key(fakes::with_key(us, "INS", "key <INS> { [ Delete ] };"), "DELE",
                                                   "key <DELE> { [ Insert ] };"));
  const json broken = {{"cmd", "keymap"}, {"path", keymap_file("broken", "xkb_keymap { this is not a keymap };").string()}};
  const json nuls = {{"cmd", "keymap"}, {"path", keymap_file("nuls", std::string(4096, '\0')).string()}};
  const json cut = {{"cmd", "keymap"}, {"path", keymap_file("us", us).string()}, {"shrink_to", 100}};
  const json us_again = {{"cmd", "keymap"}, {"path", keymap_file("us", us).string()}};
  const json on_disk_null = {{"cmd", "keymap"}, {"path", keymap_file("us", us).string()}, {"as", "null"}};
  const std::string not_compiled = "input keymap refused: keymap: does not compile";
  const std::string us_size = std::to_string(us.size() + 1);
  const std::vector<KeymapBatchCase> cases = {
      {"then one that does not compile", {broken}, kEvdevDelete, not_compiled},
      {"then one of NUL bytes only", {nuls}, kEvdevDelete, not_compiled},
      {"then one cut short after sending", {cut}, kEvdevDelete,
       "input keymap refused: read keymap: the file ends after 100 of the " + us_size + " bytes announced"},
      {"then three that cannot be used", {broken, nuls, cut}, kEvdevDelete,
       "input keymap refused: read keymap: the file ends after 100 of the " + us_size +
           " bytes announced (and 2 more keymaps refused in the same batch)"},
      {"then a refused descriptor and one that does not compile", {on_disk_null, broken}, kEvdevDelete,
       "input keymap refused: read keymap: not a file in memory (a memfd or on tmpfs) (and 1 more keymaps refused in "
       "the same batch)"},
      // The storm's keymaps between its first and last few are closed unread: any one of them may
      // be the server's layout.
      {"then a storm of broken ones", std::vector<json>(20, broken), std::nullopt,
       not_compiled + " (and 20 more keymaps refused in the same batch); " + kUnknownLayoutLog},
      {"then a broken one and the us layout again", {broken, us_again}, kEvdevInsert, std::nullopt},
      {"alone", {}, kEvdevDelete, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(open_ready());
    ASSERT_EQ(evdev_code_for(*session, kXkInsert), kEvdevInsert);
    const auto descriptors = open_descriptors();
    const auto log_before = log_text().size();
    cmd({{"cmd", "hold"}});
    cmd({{"cmd", "keymap"}, {"path", swapped.string()}});
    for (const auto& k : c.after) cmd(k);
    cmd({{"cmd", "release"}});
    ASSERT_EQ(outcome(dispatch_ei_events(*session)), "ok");
    EXPECT_EQ(evdev_code_for(*session, kXkInsert), c.insert);
    const auto log = log_text().substr(log_before);
    std::size_t lines = 0;
    for (auto at = log.find("keymap refused"); at != std::string::npos; at = log.find("keymap refused", at + 1)) ++lines;
    if (c.line) {
      EXPECT_NE(log.find(" " + *c.line + "\n"), std::string::npos) << log;
      EXPECT_EQ(lines, 1u) << log;
    } else {
      EXPECT_EQ(lines, 0u) << log;
    }
    EXPECT_EQ(open_descriptors(), descriptors);
    TearDown();
  }
}

struct UntriedKeymapCase {
  const char* what;
  std::vector<json> write;            // keymap commands, all in one write
  std::optional<std::uint32_t> insert;  // the code of Insert after the one dispatch; none: unknown
  std::string line;                   // the dispatch's one log line
};

// Of one write, an older keymap stands in for the newest only when every keymap sent after it was
// tried: one closed unread (a storm's middle) or left beyond the bytes a dispatch compiles may be
// the server's layout. Typing on an older layout would put Shift+Insert on the key that is Delete
// in the server's, cutting the user's selection; with the layout unknown no key goes out, every
// keymap that went unused is counted in the line, and a later keymap that compiles types again.
TEST_F(Keymaps, AKeymapLeftUntriedMakesTheLayoutUnknownUntilOneCompiles) {
  const std::string us = us_keymap();
  // K1, the server's last good layout: Insert and Delete swapped, so Insert comes from evdev 111
  // and evdev 110 is Delete. K0 is the us layout the session types on before the write.
  const std::string swapped_text =
      fakes::with_key(fakes::with_key(us, "INS", "key <INS> { [ Delete ] };"), "DELE", "key <DELE> { [ Insert ] };");
  const json k1 = {{"cmd", "keymap"}, {"path", keymap_file("k1", swapped_text).string()}};
  std::string padding;
  while (padding.size() < 300 * 1024) padding += "// a comment line of the kind a generated keymap may carry\n";
  const json k1_large = {{"cmd", "keymap"}, {"path", keymap_file("k1-large", padding + swapped_text).string()}};
  ASSERT_TRUE(compile_keymap(padding + swapped_text));
  const json k0 = {{"cmd", "keymap"}, {"path", keymap_file("us", us).string()}};
  const json broken = {{"cmd", "keymap"}, {"path", keymap_file("broken", "xkb_keymap { this is not a keymap };").string()}};
  const json nuls = {{"cmd", "keymap"}, {"path", keymap_file("nuls", std::string(4096, '\0')).string()}};
  const json cut = {{"cmd", "keymap"}, {"path", keymap_file("us", us).string()}, {"shrink_to", 100}};
  const std::string not_compiled = "input keymap refused: keymap: does not compile";
  const std::string unknown = "; " + kUnknownLayoutLog;
  const std::vector<UntriedKeymapCase> cases = {
      {"two broken, K1, two broken", {broken, broken, k1, broken, broken}, std::nullopt,
       not_compiled + " (and 4 more keymaps refused in the same batch)" + unknown},
      {"K0 twice, K1, two broken", {k0, k0, k1, broken, broken}, std::nullopt,
       not_compiled + " (and 4 more keymaps refused in the same batch)" + unknown},
      {"K0 twice, K1, NUL bytes only, one cut short", {k0, k0, k1, nuls, cut}, std::nullopt,
       "input keymap refused: read keymap: the file ends after 100 of the " + std::to_string(us.size() + 1) +
           " bytes announced (and 4 more keymaps refused in the same batch)" + unknown},
      {"K1 of 300 KiB, then a broken one", {k1_large, broken}, std::nullopt,
       not_compiled + " (and 1 more keymaps refused in the same batch)" + unknown},
      // Nothing between was closed unread: the fallback to K1 is sound.
      {"K0 twice, K1, one broken", {k0, k0, k1, broken}, kEvdevDelete, not_compiled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(open_ready());
    ASSERT_EQ(evdev_code_for(*session, kXkInsert), kEvdevInsert);
    const auto descriptors = open_descriptors();
    const auto log_before = log_text().size();
    cmd({{"cmd", "hold"}});
    for (const auto& k : c.write) cmd(k);
    cmd({{"cmd", "release"}, {"end", true}});
    ASSERT_EQ(outcome(dispatch_ei_events(*session)), "ok");
    EXPECT_EQ(evdev_code_for(*session, kXkInsert), c.insert);
    const auto log = log_text().substr(log_before);
    EXPECT_NE(log.find(" " + c.line + "\n"), std::string::npos) << log;
    EXPECT_EQ(open_descriptors(), descriptors);
    if (!c.insert) {
      EXPECT_EQ(outcome(send_key(*session, kXkInsert, true)), kUnknownLayout);
      EXPECT_EQ(emulation_requests(), std::vector<std::string>{}) << "a key went out on a stale layout";
      // A keymap that fails next leaves it unknown; the next one that compiles is the layout.
      cmd(broken);
      ASSERT_TRUE(settle());
      EXPECT_EQ(outcome(send_key(*session, kXkInsert, true)), kUnknownLayout);
      cmd(k1);
      ASSERT_TRUE(pump([&] { return evdev_code_for(*session, kXkInsert).has_value(); }));
      EXPECT_EQ(evdev_code_for(*session, kXkInsert), kEvdevDelete);
    }
    ASSERT_EQ(outcome(send_key(*session, kXkInsert, true)), "ok");
    ASSERT_TRUE(fake->wait_for("stop_emulating"));
    std::vector<std::uint32_t> pressed;
    for (auto& r : records())
      if (r["request"] == "key" && r["args"][1] == 1) pressed.push_back(r["args"][0]);
    EXPECT_EQ(pressed, (std::vector<std::uint32_t>{kEvdevLeftShift, kEvdevDelete}));
    TearDown();
  }
}

// The server empties and refills its keymap file without pause while the keymap events are
// handled. Whatever each read finds, nothing faults, and the next key goes out (once a keymap
// reads whole: a dispatch whose newest keymap read short after it closed others unread leaves no
// layout to type on).
TEST_F(Keymaps, AKeymapFileChangingUnderTheReadCannotFaultTheProcess) {
  ASSERT_NO_FATAL_FAILURE(open_ready({.keymap = insert_on_ae03()}));
  const auto descriptors = open_descriptors();
  // A hundred events at a time keep the fake's writes within the socket's buffer.
  for (int burst = 0; burst < 3; ++burst) {
    cmd({{"cmd", "keymap"}, {"path", keymap_file("us", us_keymap()).string()}, {"repeat", 100}, {"flip", true}});
    ASSERT_TRUE(settle());
    cmd({{"cmd", "unflip"}});
  }
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_FALSE(session->closed);
  // Either keymap, whichever the last complete read gave: both have an Insert. Or none, when the
  // last burst's newest read short; then a keymap that reads whole is the layout again.
  const auto code = evdev_code_for(*session, kXkInsert);
  EXPECT_TRUE(code == 4u || code == kEvdevInsert || (!code && session->layout_unknown))
      << testing::PrintToString(code);
  if (!code) {
    EXPECT_EQ(outcome(send_key(*session, kXkInsert, false)), kUnknownLayout);
    cmd({{"cmd", "keymap"}, {"path", keymap_file("us", us_keymap()).string()}});
    ASSERT_TRUE(pump([&] { return evdev_code_for(*session, kXkInsert) == kEvdevInsert; }));
  }
  EXPECT_EQ(outcome(send_key(*session, kXkInsert, false)), "ok");
  EXPECT_TRUE(fake->wait_for("stop_emulating"));
}

// A directory on the disk the build tree is on (the temporary directory may be tmpfs, whose
// files are accepted), or nullopt when that disk is itself tmpfs.
std::optional<std::filesystem::path> disk_scratch() {
  const char* build = std::getenv("VELLAMOR_BUILD_DIR");
  const auto dir = std::filesystem::path(build ? build : ".") / ("ei-disk-keymaps-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0 || fs.f_type == TMPFS_MAGIC) return std::nullopt;
  return dir;
}

struct DescriptorKindCase {
  const char* what;
  std::string as;                             // the kind of descriptor the fake sends
  std::optional<std::filesystem::path> path;  // the file named, for "file"
  bool taken;
};

// Only a keymap held in memory is read: a file elsewhere may sit on a file system whose reads
// never return (a FUSE mount), and a pipe, a socket or a device has no size to read up to. Each
// is refused with a log line before any read, and the keymap in use stays. A plain file on tmpfs
// is as safe as a memfd and is taken.
TEST_F(Keymaps, KeymapsOnDescriptorsThatCouldStallAreRefused) {
  const auto disk = disk_scratch();
  if (!disk) GTEST_SKIP() << "the build tree is on tmpfs: no file on disk to send";
  const std::string us = us_keymap();
  std::vector<DescriptorKindCase> cases = {
      {"a file on disk", "file", *disk / "us.xkb", false},
      {"a pipe holding the keymap", "pipe", std::nullopt, false},
      {"a socket holding the keymap", "socket", std::nullopt, false},
      {"a device (/dev/null)", "null", std::nullopt, false},
  };
  struct statfs shm {};
  if (::statfs("/dev/shm", &shm) == 0 && shm.f_type == TMPFS_MAGIC && ::access("/dev/shm", W_OK) == 0)
    cases.push_back({"a file on tmpfs", "file", "/dev/shm/vellamor-test-keymap-" + std::to_string(::getpid()), true});
  else
    ADD_FAILURE() << "no writable tmpfs at /dev/shm for the accepted case";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // With the NUL that the size the fake announces counts: whole, the file would be taken.
    if (c.path) std::ofstream(*c.path, std::ios::binary) << us << '\0';
    ASSERT_NO_FATAL_FAILURE(open_ready({.keymap = insert_on_ae03()}));
    const auto descriptors = open_descriptors();
    const auto log_before = log_text().size();
    cmd({{"cmd", "keymap"}, {"as", c.as}, {"path", (c.path ? *c.path : keymap_file("us", us)).string()}});
    ASSERT_TRUE(settle());
    const auto log = log_text().substr(log_before);
    const std::string refused = " input keymap refused: read keymap: not a file in memory (a memfd or on tmpfs)\n";
    if (c.taken) {
      EXPECT_EQ(log.find("keymap refused"), std::string::npos) << log;
      EXPECT_EQ(evdev_code_for(*session, kXkInsert), kEvdevInsert);
    } else {
      EXPECT_NE(log.find(refused), std::string::npos) << log;
      EXPECT_EQ(evdev_code_for(*session, kXkInsert), 4u);
    }
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(outcome(send_key(*session, kXkInsert, false)), "ok");
    EXPECT_TRUE(fake->wait_for("stop_emulating"));
    if (c.path) std::filesystem::remove(*c.path);
    TearDown();
  }
  std::filesystem::remove_all(*disk);
}

std::chrono::nanoseconds cpu_time() {
  rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  auto of = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return of(u.ru_utime) + of(u.ru_stime);
}

struct StormCase {
  const char* what;
  std::string as;                            // the kind of the keymaps' descriptors
  bool compiles;                             // the keymap text sent
  bool refused;
  std::optional<std::uint32_t> insert_after;  // the code of Insert once the storm is over; none: unknown
};

// A server that sends keymaps without pause, 32 messages with 32 descriptors in every write
// (64 KiB keymaps): each dispatch reads and compiles only the newest (older ones only while the
// newer fail, and a few at most) and logs its refusals and failed compiles in one line, so a
// dispatch stays cheap and a paste during the storm goes out at once. The bounds
// are far above what the work takes (some milliseconds), far below the cost of compiling every
// keymap as it comes (seconds per dispatch, at a full core).
TEST_F(Keymaps, AStormOfKeymapsNeitherStallsAPasteNorPinsACore) {
  const std::vector<StormCase> cases = {
      {"usable keymaps", "memfd", true, false, kEvdevInsert},
      {"refused keymaps", "null", true, true, 4u},
      // Each dispatch compiles its newest and a few older ones, and counts their failures in its
      // line; the ones it closed unread leave the layout unknown, and the paste fails at once.
      {"keymaps that do not compile", "memfd", false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(open_ready({.keymap = insert_on_ae03()}));
    const auto descriptors = open_descriptors();
    const auto keymap = c.compiles ? keymap_file("us", us_keymap())
                                   : keymap_file("broken", fakes::with_key(us_keymap(), "AE01", "key <AE01> { [ 1 ] "));
    cmd({{"cmd", "storm"}, {"as", c.as}, {"path", keymap.string()}, {"per_write", 32}});

    // The keyboard wait's cadence, the busiest the program dispatches at.
    const auto log_before = log_text().size();
    const auto cpu_before = cpu_time();
    const auto wall_before = std::chrono::steady_clock::now();
    int dispatches = 0;
    while (std::chrono::steady_clock::now() - wall_before < std::chrono::milliseconds(1500)) {
      ASSERT_EQ(outcome(dispatch_ei_events(*session)), "ok");
      ++dispatches;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto cpu = cpu_time() - cpu_before;
    EXPECT_LT(cpu / dispatches, std::chrono::milliseconds(100)) << dispatches << " dispatches";
    const auto log = log_text().substr(log_before);
    int refusals = 0;
    for (auto at = log.find("keymap refused"); at != std::string::npos; at = log.find("keymap refused", at + 1))
      ++refusals;
    EXPECT_LE(refusals, dispatches) << log.substr(0, 2000);
    if (c.refused) {
      EXPECT_GT(refusals, 0);
    }
    EXPECT_EQ(evdev_code_for(*session, kXkInsert), c.insert_after);

    const auto paste = std::chrono::steady_clock::now();
    if (c.insert_after) {
      ASSERT_EQ(outcome(send_key(*session, kXkInsert, true)), "ok");
      auto stop = fake->wait_for("stop_emulating");
      ASSERT_TRUE(stop);
      const auto out_after = std::chrono::nanoseconds((*stop)["t_ns"].get<std::int64_t>()) - paste.time_since_epoch();
      EXPECT_LT(out_after, std::chrono::seconds(1));
    } else {
      EXPECT_EQ(outcome(send_key(*session, kXkInsert, true)), kUnknownLayout);
      EXPECT_EQ(emulation_requests(), std::vector<std::string>{});
    }

    cmd({{"cmd", "calm"}});
    ASSERT_TRUE(pump([&] { return !state()["storming"].get<bool>(); }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(evdev_code_for(*session, kXkInsert), c.insert_after);
    TearDown();
  }
}

TEST_F(Resume, ADeviceResumedLateGetsTheKeysAfterTheResume) {
  ASSERT_NO_FATAL_FAILURE(open({.resumed = false}));
  ASSERT_TRUE(pump([&] { return session->keyboard && session->keymap; }));
  const auto log_before = log_text().size();
  cmd({{"cmd", "resume"}, {"after", 1.0}});
  ASSERT_EQ(outcome(send_key(*session, kXkInsert, true)), "ok");

  const auto log = log_text().substr(log_before);
  const auto waiting = log.find(" input device suspended; waiting for the desktop to resume it\n");
  const auto resumed = log.find(" input device resumed\n");
  ASSERT_NE(waiting, std::string::npos) << log;
  ASSERT_NE(resumed, std::string::npos) << log;
  EXPECT_LT(waiting, resumed);

  auto start = fake->wait_for("start_emulating");
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["args"][0], state()["serial"]) << "keys carry the resume's serial";
  EXPECT_TRUE(fake->wait_for("stop_emulating"));
}

TEST_F(Resume, ADeviceThatStaysSuspendedFailsTheKeyButNotTheSession) {
  ASSERT_NO_FATAL_FAILURE(open({.resumed = false}));
  ASSERT_TRUE(pump([&] { return session->keyboard && session->keymap; }));
  const InputSessionTiming quick{.resume_wait = std::chrono::milliseconds(300),
                                 .resume_step = std::chrono::milliseconds(20)};
  EXPECT_EQ(outcome(send_key(*session, kXkInsert, true, quick)), "the desktop kept the input device suspended");
  EXPECT_EQ(emulation_requests(), std::vector<std::string>{});
  EXPECT_FALSE(session->closed);

  cmd({{"cmd", "resume"}});
  EXPECT_EQ(outcome(send_key(*session, kXkInsert, true, quick)), "ok");
  EXPECT_TRUE(fake->wait_for("stop_emulating"));
}

struct DisconnectCase {
  int reason;
  bool then_close;
  std::string text;
};

TEST_F(Ending, DisconnectedNamesTheReasonFromTheNextCallOn) {
  const std::vector<DisconnectCase> cases = {
      {0, false, "input connection closed: Disconnected"}, {1, false, "input connection closed: Error"},
      {2, false, "input connection closed: Mode"},         {3, false, "input connection closed: Protocol"},
      {4, false, "input connection closed: Value"},        {5, false, "input connection closed: Transport"},
      {9, false, "input connection closed: reason 9"},
      // The server says why and closes the socket at once: the reason, not the lost stream.
      {3, true, "input connection closed: Protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + (c.then_close ? " (then closed)" : ""));
    ASSERT_NO_FATAL_FAILURE(open_ready());
    json explanation = c.reason == 0 ? json(nullptr) : json("the fake is done");
    cmd({{"cmd", "disconnect"}, {"reason", c.reason}, {"explanation", explanation}, {"close", c.then_close}});
    ASSERT_TRUE(pump([&] { return session->closed.has_value(); })) << "the dispatch that saw it failed";
    EXPECT_EQ(outcome(dispatch_ei_events(*session)), c.text);
    EXPECT_EQ(outcome(send_key(*session, kXkInsert, true)), c.text);
    EXPECT_EQ(outcome(dispatch_ei_events(*session)), c.text);
    EXPECT_EQ(emulation_requests(), std::vector<std::string>{});
    TearDown();
  }
}

TEST_F(Ending, EndOfStreamLosesTheConnection) {
  ASSERT_NO_FATAL_FAILURE(open_ready());
  cmd({{"cmd", "eof"}});
  const std::string lost = "input connection lost: unexpected EOF reading ei socket";
  EXPECT_EQ(outcome(dispatch_ei_events(*session)), lost);
  EXPECT_EQ(outcome(send_key(*session, kXkInsert, false)), lost);
  EXPECT_EQ(session->closed, lost);
}

TEST_F(Ending, SessionsThatCannotType) {
  // No keymap ever sent: nothing to look the key up in.
  ASSERT_NO_FATAL_FAILURE(open({.send_keymap = false}));
  ASSERT_TRUE(pump([&] { return session->resumed; }));
  EXPECT_TRUE(session->keyboard);
  EXPECT_EQ(outcome(send_key(*session, kXkInsert, true)), "this keyboard layout has no key for XK_Insert");
  EXPECT_EQ(emulation_requests(), std::vector<std::string>{});
  TearDown();

  // A device without a keyboard interface: not taken, so with a keymap at hand there is still
  // no keyboard to type on.
  ASSERT_NO_FATAL_FAILURE(open({.keyboard = false}));
  ASSERT_TRUE(pump([&] { return session->resumed; }));
  EXPECT_FALSE(session->keyboard);
  EXPECT_FALSE(session->device);
  auto keymap = compile_keymap(us_keymap());
  ASSERT_TRUE(keymap) << keymap.error();
  session->keymap = std::move(*keymap);
  EXPECT_EQ(outcome(send_key(*session, kXkInsert, true)), "no keyboard on this session");
  EXPECT_EQ(emulation_requests(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vellamor::test
