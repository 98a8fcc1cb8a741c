#pragma once
// Test helpers: the fake GlobalShortcuts portal (tests/fakes/fake_global_shortcuts.py) and the
// fake GNOME Settings (tests/fakes/fake_gnome_settings.py), on the world's session bus or on a
// bus of the test's own that it can take away, told what to answer and asked what they saw.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/bus_peer.h"
#include "fakes/fake_portal_process.h"
#include "fakes/private_bus.h"
#include "platform/dbus.h"
#include "scoped_env.h"

namespace vellamor::test {

class FakeShortcuts : public FakePortalProcess {
 public:
  // On the bus at `address`, or on the world's session bus when it is empty. Waits until the fake
  // owns the portal's name; a failure fails the test.
  explicit FakeShortcuts(const std::string& address = "")
      : FakePortalProcess("fake_global_shortcuts.py", "FakeShortcuts", "fake GlobalShortcuts portal", address) {}

  void reset() { call("Reset", {}); }
  // Activated / Deactivated for `id` in `session` ("" = the last session the fake made).
  std::uint64_t activate(const std::string& id = "push-to-talk", const std::string& session = "") {
    auto r = call("Activate", {dbus::str(id), dbus::str(session)});
    return r.empty() ? 0 : r[0].as_u64().value_or(0);
  }
  std::uint64_t deactivate(const std::string& id = "push-to-talk", const std::string& session = "") {
    auto r = call("Deactivate", {dbus::str(id), dbus::str(session)});
    return r.empty() ? 0 : r[0].as_u64().value_or(0);
  }
  // ShortcutsChanged for `push-to-talk` with this description.
  void changed(const std::string& session, const std::string& description) {
    call("Changed", {dbus::str(session), dbus::str(description)});
  }
  // The same signal from another connection on the bus, which owns no portal name: broadcast and
  // addressed to the portal's last client. `text` is the shortcut id of Activated and Deactivated,
  // the description of ShortcutsChanged. Returns once the bus has routed both, so that whatever
  // the fake sends next arrives after them.
  void forge(const std::string& member, const std::string& session, const std::string& text) {
    call("Forge", {dbus::str(member), dbus::str(session), dbus::str(text)});
  }
  std::string session() {
    auto r = call("Session", {});
    return r.empty() ? "" : r[0].as_string().value_or("");
  }
  // calls(): {"method", "session", "args"} each.
};

class FakeGnomeSettings {
 public:
  explicit FakeGnomeSettings(const std::string& address) {
    child_ = start_fake("fake_gnome_settings.py", {dir_.path().string()}, (dir_.path() / "ready").string(),
                        {{"DBUS_SESSION_BUS_ADDRESS", address}});
    EXPECT_GT(child_.pid(), 0) << "fake GNOME Settings did not start";
  }
  // Each Activate so far: {"action", "signature", "parameter"}.
  std::vector<nlohmann::json> activations() {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_.path() / "activations");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  TempDir dir_;
  ChildProcess child_;
};

}  // namespace vellamor::test
