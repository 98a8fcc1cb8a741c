// Our EI client on the wire, against the fake EIS server over a socketpair: the handshake, the
// request sequence of a key, messages cut across reads or batched into one, descriptors that
// travel with their message, and the wire rules that finish a connection.

#include <gtest/gtest.h>

#include <set>

#include "ei_fixture.h"
#include "scoped_env.h"

namespace vellamor::test {
namespace {

using Handshake = EiSessionTest;
using Wire = EiSessionTest;

constexpr std::uint64_t kKeyboardMask = 0x40;  // the fake's choice

TEST_F(Handshake, AnswersAsASenderAndBindsOnlyTheKeyboard) {
  ASSERT_NO_FATAL_FAILURE(open({.resumed = false, .ping = true}));
  ASSERT_TRUE(pump([&] { return session->keyboard && session->keymap; }));
  auto s = state();
  EXPECT_EQ(s["handshake"]["version_first"], true);
  EXPECT_EQ(s["handshake"]["name"], "vellamor");
  EXPECT_EQ(s["handshake"]["context_type"], 2);
  EXPECT_EQ(s["handshake"]["interfaces"], json({{"ei_callback", 1},
                                                {"ei_connection", 1},
                                                {"ei_device", 1},
                                                {"ei_keyboard", 1},
                                                {"ei_pingpong", 1},
                                                {"ei_seat", 1}}));
  // Still paused: the last serial is the one of the connection.
  EXPECT_EQ(session->last_serial, s["serial"].get<std::uint32_t>());
  EXPECT_EQ(session->device, s["ids"]["device"].get<std::uint64_t>());
  EXPECT_EQ(session->keyboard, s["ids"]["keyboard"].get<std::uint64_t>());

  auto all = records();
  ASSERT_GE(all.size(), 10u);
  std::vector<std::string> opening;
  for (std::size_t i = 0; i < 10; ++i) opening.push_back(all[i]["request"]);
  EXPECT_EQ(opening, (std::vector<std::string>{"handshake_version", "name", "context_type", "interface_version",
                                               "interface_version", "interface_version", "interface_version",
                                               "interface_version", "interface_version", "finish"}));
  EXPECT_EQ(all[0]["args"], json({1}));
  std::vector<json> binds, pongs;
  for (auto& r : all) {
    if (r["request"] == "bind") binds.push_back(r);
    if (r["interface"] == "ei_pingpong") pongs.push_back(r);
  }
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0]["args"], json({kKeyboardMask}));
  EXPECT_EQ(binds[0]["object"], s["ids"]["seat"]);
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0]["request"], "done");
  EXPECT_EQ(pongs[0]["args"], json({0}));
  EXPECT_EQ(s["pings"], 0);

  // The resume's serial replaces it.
  auto serial = cmd({{"cmd", "resume"}})["serial"].get<std::uint32_t>();
  ASSERT_TRUE(pump([&] { return session->resumed; }));
  EXPECT_EQ(session->last_serial, serial);
}

// Each key is one start/stop pair with its own sequence number, every key event is followed by
// its frame, and the serial is the latest the server gave.
TEST_F(Wire, KeyRequestSequence) {
  ASSERT_NO_FATAL_FAILURE(open_ready());
  auto s = state();
  const auto device = s["ids"]["device"].get<std::uint64_t>();
  const auto keyboard = s["ids"]["keyboard"].get<std::uint64_t>();
  const auto before = s["records"].get<std::size_t>();
  auto serial = s["serial"].get<std::uint32_t>();

  auto on_device = [&](std::string name, json args) { return json{{"object", device}, {"request", name}, {"args", args}}; };
  auto key = [&](std::uint32_t code, int state) {
    return std::vector<json>{json{{"object", keyboard}, {"request", "key"}, {"args", {code, state}}},
                             on_device("frame", {serial, 1})};
  };
  auto expected_key = [&](std::uint32_t sequence, bool shift) {
    std::vector<json> want{on_device("start_emulating", {serial, sequence})};
    auto add = [&](std::vector<json> v) { want.insert(want.end(), v.begin(), v.end()); };
    if (shift) add(key(kEvdevLeftShift, 1));
    add(key(kEvdevInsert, 1));
    add(key(kEvdevInsert, 0));
    if (shift) add(key(kEvdevLeftShift, 0));
    want.push_back(on_device("stop_emulating", {serial}));
    return want;
  };
  auto got_since = [&](std::size_t since) {
    std::vector<json> got;
    for (auto& r : records(since)) got.push_back({{"object", r["object"]}, {"request", r["request"]}, {"args", r["args"]}});
    return got;
  };

  ASSERT_EQ(outcome(send_key(*session, kXkInsert, true)), "ok");
  ASSERT_TRUE(fake->wait_for("stop_emulating", 1));
  EXPECT_EQ(got_since(before), expected_key(0, true));

  auto mark = state()["records"].get<std::size_t>();
  ASSERT_EQ(outcome(send_key(*session, kXkInsert, false)), "ok");
  ASSERT_TRUE(fake->wait_for("stop_emulating", 2));
  EXPECT_EQ(got_since(mark), expected_key(1, false));

  // A pause and a resume in between: the next key carries the newer serial.
  cmd({{"cmd", "pause"}});
  serial = cmd({{"cmd", "resume"}})["serial"].get<std::uint32_t>();
  mark = state()["records"].get<std::size_t>();
  ASSERT_EQ(outcome(send_key(*session, kXkInsert, true)), "ok");
  ASSERT_TRUE(fake->wait_for("stop_emulating", 3));
  EXPECT_EQ(got_since(mark), expected_key(2, true));
  EXPECT_EQ(session->sequence, 3u);
}

TEST_F(Wire, MessagesCutAcrossReadsAndBatchedInOne) {
  ASSERT_NO_FATAL_FAILURE(open_ready());
  // One `paused` (20 bytes) in three pieces: inside the header, inside the argument, the rest.
  cmd({{"cmd", "hold"}});
  const auto paused_serial = cmd({{"cmd", "pause"}})["serial"].get<std::uint32_t>();
  for (int piece : {5, 12}) {
    cmd({{"cmd", "release"}, {"bytes", piece}});
    ASSERT_EQ(outcome(dispatch_ei_events(*session)), "ok");
    EXPECT_TRUE(session->resumed) << "acted on " << piece << " more bytes of a message";
  }
  cmd({{"cmd", "release"}});
  ASSERT_EQ(outcome(dispatch_ei_events(*session)), "ok");
  EXPECT_FALSE(session->resumed);
  EXPECT_EQ(session->last_serial, paused_serial);

  // Several messages, one read: all of them handled by one dispatch, the ping answered with it.
  cmd({{"cmd", "hold"}});
  cmd({{"cmd", "resume"}});
  cmd({{"cmd", "ping"}});
  cmd({{"cmd", "pause"}});
  const auto last = cmd({{"cmd", "resume"}})["serial"].get<std::uint32_t>();
  cmd({{"cmd", "release"}});
  ASSERT_EQ(outcome(dispatch_ei_events(*session)), "ok");
  EXPECT_TRUE(session->resumed);
  EXPECT_EQ(session->last_serial, last);
  EXPECT_TRUE(fake->wait_for("done", 1));
}

// The keymap's descriptor arrives with the first bytes of its message; the message completes in
// a later read and still finds it. No descriptor is left open afterwards.
TEST_F(Wire, DescriptorTravelsWithItsMessage) {
  const auto descriptors = open_descriptors();
  {
    ASSERT_NO_FATAL_FAILURE(open_ready());
    const auto moved = keymap_file("insert-on-ae02", fakes::with_key(fakes::with_key(us_keymap(), "INS", ""), "AE02",
                                                                     "key <AE02> { [ Insert ] };"));
    cmd({{"cmd", "hold"}});
    cmd({{"cmd", "keymap"}, {"path", moved.string()}});
    cmd({{"cmd", "release"}, {"bytes", 3}});
    ASSERT_EQ(outcome(dispatch_ei_events(*session)), "ok");
    EXPECT_EQ(evdev_code_for(*session, kXkInsert), kEvdevInsert);
    cmd({{"cmd", "release"}});
    ASSERT_EQ(outcome(dispatch_ei_events(*session)), "ok");
    EXPECT_EQ(evdev_code_for(*session, kXkInsert), 3u);
    TearDown();
    session.reset();
    fake.reset();
  }
  EXPECT_EQ(open_descriptors(), descriptors);
}

struct BrokenCase {
  const char* what;
  json raw;
  std::string text;
};

TEST_F(Wire, BrokenRulesFinishTheConnection) {
  const std::vector<BrokenCase> cases = {
      {"length below the header", {{"object", "connection"}, {"opcode", 3}, {"length", 15}},
       "ei protocol: message length 15 out of range"},
      {"length above 1 MiB", {{"object", "connection"}, {"opcode", 3}, {"length", (1 << 20) + 1}},
       "ei protocol: message length 1048577 out of range"},
      {"string without its NUL", {{"object", "device"}, {"opcode", 1}, {"payload", "0400000061626364"}},
       "ei protocol: string without NUL in ei_device.name"},
      {"unknown opcode on the keyboard", {{"object", "keyboard"}, {"opcode", 4}},
       "ei protocol: unknown opcode 4 on ei_keyboard"},
      {"server id below the server range",
       {{"object", "connection"}, {"opcode", 3}, {"payload", "050000000000000001000000"}},
       "ei protocol: server id 0x5 below the server range in ei_connection.ping"},
      {"arguments beyond the message", {{"object", "device"}, {"opcode", 7}},
       "ei protocol: arguments beyond the message in ei_device.resumed"},
      {"bytes after the arguments", {{"object", "device"}, {"opcode", 8}, {"payload", "0100000002000000"}},
       "ei protocol: bytes after the arguments in ei_device.paused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(open_ready());
    json raw = c.raw;
    raw["cmd"] = "raw";
    cmd(raw);
    cmd({{"cmd", "pause"}});  // after the broken message: never handled
    const std::string closed = "input connection lost: " + c.text;
    EXPECT_EQ(outcome(dispatch_ei_events(*session)), closed);
    EXPECT_TRUE(session->resumed);
    EXPECT_EQ(outcome(dispatch_ei_events(*session)), closed);
    EXPECT_EQ(outcome(send_key(*session, kXkInsert, true)), closed);
    // The client itself stays finished with the same text.
    EXPECT_EQ(outcome(session->connection.receive()), c.text);
    EXPECT_EQ(outcome(session->connection.flush()), c.text);
    auto next = session->connection.next();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), c.text);
    EXPECT_EQ(emulation_requests(), std::vector<std::string>{});
    TearDown();
  }
}

struct SpareFdCase {
  const char* what;
  json send;  // the fake's command, sent as it stands
};

// Descriptors that come with messages which take none, or with more than their message takes,
// are closed as the messages pass: a flood of them leaves the descriptor table as it was and the
// session working.
TEST_F(Wire, DescriptorsNoMessageTakesAreClosedAtOnce) {
  const std::vector<SpareFdCase> cases = {
      {"messages for an object the client does not know",
       {{"cmd", "raw"}, {"object", 0xff000000000000ffULL}, {"opcode", 2}, {"payload", "0100000002000000"},
        {"fds", 3}, {"repeat", 100}}},
      {"messages on the device that take no descriptor",
       {{"cmd", "raw"}, {"object", "device"}, {"opcode", 1}, {"payload", "0400000061626300"}, {"fds", 2},
        {"repeat", 100}}},
      {"keymaps with more descriptors than their one",
       {{"cmd", "keymap"}, {"path", keymap_file("us", us_keymap()).string()}, {"extra_fds", 3}, {"repeat", 30}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(open_ready());
    const auto descriptors = open_descriptors();
    cmd(c.send);
    const auto serial = cmd({{"cmd", "pause"}})["serial"].get<std::uint32_t>();
    ASSERT_TRUE(pump([&] { return !session->resumed; }));
    EXPECT_EQ(session->last_serial, serial);
    EXPECT_EQ(open_descriptors(), descriptors) << "descriptors held after their messages";
    cmd({{"cmd", "resume"}});
    EXPECT_EQ(outcome(send_key(*session, kXkInsert, true)), "ok");
    EXPECT_TRUE(fake->wait_for("stop_emulating"));
    TearDown();
  }
}

// A spare descriptor that came with the last message of a read is closed once that message is
// decoded: the next read's keymap takes its own descriptor, not the spare one left over.
TEST_F(Wire, ASpareDescriptorAtTheEndOfAReadIsNotHandedToALaterKeymap) {
  ASSERT_NO_FATAL_FAILURE(open_ready());
  const auto descriptors = open_descriptors();
  const auto log_before = log_text().size();
  // Nothing between the two: any later message would pass the spare by and close it anyway.
  cmd({{"cmd", "keymap"}, {"path", keymap_file("us", us_keymap()).string()}, {"extra_fds", 1}});
  const auto moved = keymap_file("insert-on-ae02", fakes::with_key(fakes::with_key(us_keymap(), "INS", ""), "AE02",
                                                                   "key <AE02> { [ Insert ] };"));
  cmd({{"cmd", "keymap"}, {"path", moved.string()}});
  ASSERT_TRUE(settle());
  EXPECT_EQ(evdev_code_for(*session, kXkInsert), 3u);
  const auto log = log_text().substr(log_before);
  EXPECT_EQ(log.find("keymap refused"), std::string::npos) << log;
  EXPECT_EQ(open_descriptors(), descriptors);
}

// Descriptors sent with the pieces of a message that never completes have nothing to take them:
// past a few the connection ends, and none of them stays open.
TEST_F(Wire, DescriptorsWithoutAMessageFinishTheConnection) {
  ASSERT_NO_FATAL_FAILURE(open_ready());
  const auto descriptors = open_descriptors();
  // Each write is one more header's worth of a 1 MiB ping, with a descriptor.
  cmd({{"cmd", "raw"}, {"object", "connection"}, {"opcode", 3}, {"length", 1 << 20}, {"fds", 1}, {"repeat", 40}});
  const std::string closed = "input connection lost: ei protocol: more than 4 descriptors without a message to take them";
  EXPECT_EQ(outcome(dispatch_ei_events(*session)), closed);
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(outcome(send_key(*session, kXkInsert, true)), closed);
  EXPECT_EQ(emulation_requests(), std::vector<std::string>{});
}

TEST_F(Wire, MessagesForUnknownObjectsAreSkipped) {
  ASSERT_NO_FATAL_FAILURE(open_ready());
  // An object the server never announced, then one the client does not take (a pointer-like id
  // just above the keyboard's), each with a body; the pause after them is handled.
  const auto keyboard = state()["ids"]["keyboard"].get<std::uint64_t>();
  cmd({{"cmd", "raw"}, {"object", 0xff000000000000ffULL}, {"opcode", 2}, {"payload", "0100000002000000"}});
  cmd({{"cmd", "raw"}, {"object", keyboard + 100}, {"opcode", 40}});
  const auto serial = cmd({{"cmd", "pause"}})["serial"].get<std::uint32_t>();
  ASSERT_TRUE(pump([&] { return !session->resumed; }));
  EXPECT_EQ(session->last_serial, serial);
  EXPECT_FALSE(session->closed);
}

}  // namespace
}  // namespace vellamor::test
