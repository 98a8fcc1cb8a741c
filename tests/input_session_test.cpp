// Keys over EI against the fake EIS server: the key code lookup in the keymaps the server sends,
// keymap replacement, a device that is suspended when a key is asked for, and the ways a
// session ends or cannot type.

#include <gtest/gtest.h>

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

// The server empties and refills its keymap file without pause while the keymap events are
// handled. Whatever each read finds, nothing faults, and the next key goes out.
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
  // Either keymap, whichever the last complete read gave: both have an Insert.
  const auto code = evdev_code_for(*session, kXkInsert);
  EXPECT_TRUE(code == 4u || code == kEvdevInsert) << testing::PrintToString(code);
  EXPECT_EQ(outcome(send_key(*session, kXkInsert, false)), "ok");
  EXPECT_TRUE(fake->wait_for("stop_emulating"));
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
