#pragma once
// An input session of ours on one end of a socketpair, the fake EIS server (tests/fakes/
// fake_eis.py) on the other, and the keymaps the tests hand the fake.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_eis.h"
#include "input_session.h"

namespace vellamor::test {

using nlohmann::json;

inline constexpr std::uint32_t kXkInsert = 0xFF63;
inline constexpr std::uint32_t kEvdevInsert = 110;
inline constexpr std::uint32_t kEvdevLeftShift = 42;

// "ok" or the error, for readable comparisons.
inline std::string outcome(const Result<void>& r) { return r ? "ok" : r.error(); }

// The us layout as xkbcli compiles it, once per process.
inline const std::string& us_keymap() {
  static const std::string text = [] {
    auto k = fakes::compiled_keymap("us");
    if (!k) ADD_FAILURE() << k.error();
    return k.value_or("");
  }();
  return text;
}

// Writes a keymap text into this process's scratch directory.
inline std::filesystem::path keymap_file(const std::string& name, const std::string& text) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("ei-keymaps-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / (name + ".xkb");
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

inline std::size_t open_descriptors() {
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}

class EiSessionTest : public ::testing::Test {
 protected:
  std::unique_ptr<fakes::FakeEis> fake;
  std::optional<InputSession> session;

  void open(fakes::FakeEisOptions o = {}) {
    if (o.keymap.empty()) o.keymap = keymap_file("us", us_keymap());
    auto started = fakes::FakeEis::start(o);
    ASSERT_TRUE(started) << started.error();
    fake = std::move(*started);
    auto connection = ei::Connection::open(fake->take_client());
    ASSERT_TRUE(connection) << connection.error();
    session.emplace(std::move(*connection));
  }

  // Opens and dispatches until the keyboard, its keymap and the resumed device are there.
  void open_ready(fakes::FakeEisOptions o = {}) {
    ASSERT_NO_FATAL_FAILURE(open(o));
    ASSERT_TRUE(pump([&] { return session->keyboard && session->keymap && session->resumed; }));
  }

  // Dispatches (every dispatch must succeed) until `done` holds, 20 s at most.
  ::testing::AssertionResult pump(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (auto r = dispatch_ei_events(*session); !r) return ::testing::AssertionFailure() << "dispatch: " << r.error();
      if (std::chrono::steady_clock::now() > until) return ::testing::AssertionFailure() << "condition never held";
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ::testing::AssertionSuccess();
  }

  json cmd(const json& c) {
    auto answer = fake->command(c);
    if (!answer) {
      ADD_FAILURE() << answer.error();
      return json::object();
    }
    EXPECT_TRUE((*answer)["ok"].get<bool>()) << answer->dump();
    return *answer;
  }

  json state() { return cmd({{"cmd", "state"}}); }

  std::vector<json> records(std::size_t since = 0) {
    auto r = cmd({{"cmd", "records"}, {"since", since}});
    return r.contains("records") ? r["records"].get<std::vector<json>>() : std::vector<json>{};
  }

  // The names of the requests recorded on the device and keyboard.
  std::vector<std::string> emulation_requests() {
    std::vector<std::string> names;
    for (auto& r : records())
      if (r["interface"] == "ei_device" || r["interface"] == "ei_keyboard") names.push_back(r["request"]);
    return names;
  }

  // Everything the fake sent before a fresh ping has been handled: the ping is answered.
  ::testing::AssertionResult settle() {
    cmd({{"cmd", "ping"}});
    return pump([&] { return state()["pings"] == 0; });
  }

  void TearDown() override {
    if (!fake) return;
    auto s = fake->command({{"cmd", "state"}});
    if (s) {
      EXPECT_EQ((*s)["violations"], json::array()) << "the fake saw the client break the protocol";
    }
  }
};

}  // namespace vellamor::test
