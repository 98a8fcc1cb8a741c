#pragma once
// Runs tests/fakes/fake_eis.py (a fake EIS server in Python) on one end of a socketpair and
// talks to it over its control pipes; the other end is for our EI client. See the script for
// its options and commands.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common.h"
#include "platform/fd.h"

namespace vellamor::fakes {

struct FakeEisOptions {
  std::filesystem::path keymap;  // XKB text sent as the keyboard's keymap
  bool keyboard = true;          // false: the device offers a pointer interface instead
  bool send_keymap = true;
  bool resumed = true;  // false: the device stays paused until told
  bool ping = false;    // a ping right after the connection
};

class FakeEis {
 public:
  static Result<std::unique_ptr<FakeEis>> start(const FakeEisOptions& options);
  ~FakeEis();

  // Our end of the socketpair (non-blocking, close-on-exec); taken once.
  UniqueFd take_client() { return std::move(client_); }

  // Sends one command and waits for its answer line.
  Result<nlohmann::json> command(const nlohmann::json& cmd,
                                 std::chrono::milliseconds deadline = std::chrono::seconds(30));

  // Waits until `count` requests of that name were read; the answer holds the last of them.
  Result<nlohmann::json> wait_for(const std::string& request, int count = 1, double timeout_s = 20);

 private:
  FakeEis() = default;
  pid_t pid_ = -1;
  UniqueFd to_;
  UniqueFd from_;
  UniqueFd client_;
  std::string pending_;
};

// The "us" layout as `xkbcli compile-keymap` writes it.
Result<std::string> compiled_keymap(const std::string& layout = "us");

// `keymap` with the symbols line of key `name` (e.g. "INS") replaced by `line`, or removed when
// `line` is empty.
std::string with_key(std::string keymap, const std::string& name, const std::string& line);

}  // namespace vellamor::fakes
