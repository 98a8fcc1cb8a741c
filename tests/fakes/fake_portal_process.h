#pragma once
// What the fake portals (python3-dbus, in tests/fakes) share: the fake's process, started once the
// portal's name is free and waited for until the name is free again at the end, and its control
// object, which is told what to answer and asked for every call the fake received.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/bus_peer.h"
#include "platform/dbus.h"
#include "scoped_env.h"

namespace vellamor::test {

class FakePortalProcess {
 public:
  FakePortalProcess(const FakePortalProcess&) = delete;

  void configure(const nlohmann::json& config) { call("Configure", {dbus::str(config.dump())}); }

  // Every call the fake received, in order.
  std::vector<nlohmann::json> calls() {
    auto r = call("Calls", {});
    if (r.empty()) return {};
    return nlohmann::json::parse(r[0].as_string().value_or("[]")).get<std::vector<nlohmann::json>>();
  }

  // The calls of one method.
  std::vector<nlohmann::json> calls(const std::string& method) {
    std::vector<nlohmann::json> out;
    for (auto& c : calls())
      if (c["method"] == method) out.push_back(c);
    return out;
  }

 protected:
  // Starts `script` on the bus at `address` (the world's session bus when empty), its control at
  // /org/vellamor/<control> with the interface org.vellamor.<control>; a failure fails the test.
  FakePortalProcess(const std::string& script, const std::string& control, const std::string& what,
                    const std::string& address = "")
      : path_("/org/vellamor/" + control), interface_("org.vellamor." + control) {
    auto bus = address.empty() ? dbus::Connection::session() : dbus::Connection::open(address);
    if (!bus) {
      ADD_FAILURE() << "bus: " << bus.error();
      return;
    }
    control_.emplace(std::move(*bus));
    EXPECT_TRUE(eventually([&] { return !name_owned(); })) << "an earlier fake still owns the portal's name";
    std::map<std::string, std::string> env;
    if (!address.empty()) env["DBUS_SESSION_BUS_ADDRESS"] = address;
    child_ = start_fake(script, {dir_.path().string()}, (dir_.path() / "ready").string(), env);
    EXPECT_GT(child_.pid(), 0) << what << " did not start";
  }
  ~FakePortalProcess() {
    child_.stop();
    // A bus that the test took away owns nothing any more.
    if (control_) eventually([&] { return !name_owned(/*gone_means_free=*/true); });
  }

  dbus::Args call(const std::string& member, dbus::Args args) {
    if (!control_) return {};
    auto r = control_->call({"org.freedesktop.portal.Desktop", path_, interface_, member, std::move(args)},
                            std::chrono::seconds(20));
    if (!r) {
      ADD_FAILURE() << "fake portal " << member << ": " << r.error();
      return {};
    }
    return *r;
  }

 private:
  bool name_owned(bool gone_means_free = false) {
    auto r = control_->call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                             {dbus::str("org.freedesktop.portal.Desktop")}},
                            std::chrono::seconds(5));
    if (!r && gone_means_free && r.error() == dbus::kLostConnection) return false;
    return !r || r->empty() || r->front().as_bool().value_or(true);
  }

  std::string path_, interface_;
  TempDir dir_;
  std::optional<dbus::Connection> control_;
  ChildProcess child_;
};

}  // namespace vellamor::test
