#pragma once
// Test helper: the fake RemoteDesktop portal (tests/fakes/fake_remote_desktop.py) on the world's
// session bus, told what to answer and asked what it saw over its control object, with fake EIS
// servers (fake_eis.h) queued behind its ConnectToEIS.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/bus_peer.h"
#include "fakes/fake_eis.h"
#include "platform/dbus.h"
#include "scoped_env.h"

namespace vellamor::test {

class FakePortal {
 public:
  // Starts the fake and waits until it owns the portal's name; a failure fails the test.
  FakePortal() {
    auto bus = dbus::Connection::session();
    if (!bus) {
      ADD_FAILURE() << "session bus: " << bus.error();
      return;
    }
    control_.emplace(std::move(*bus));
    EXPECT_TRUE(eventually([&] { return !name_owned(); })) << "a fake portal of an earlier case still owns the name";
    child_ = start_fake("fake_remote_desktop.py", {dir_.path().string()}, (dir_.path() / "ready").string());
    EXPECT_GT(child_.pid(), 0) << "fake portal did not start";
  }
  ~FakePortal() {
    child_.stop();
    if (control_) eventually([&] { return !name_owned(); });
  }

  void configure(const nlohmann::json& config) { call("Configure", {dbus::str(config.dump())}); }

  // Starts a fake EIS server and queues our end of its socketpair for the next ConnectToEIS.
  std::unique_ptr<fakes::FakeEis> serve_eis(fakes::FakeEisOptions options) {
    auto eis = fakes::FakeEis::start(options);
    if (!eis) {
      ADD_FAILURE() << eis.error();
      return nullptr;
    }
    serve_fd((*eis)->take_client());
    return std::move(*eis);
  }

  // Queues a descriptor for the next ConnectToEIS.
  void serve_fd(UniqueFd fd) { call("AddEis", {dbus::fd(dbus::UnixFd(fd.release()))}); }

  // Sends the held Responses of `method`; how many there were.
  std::uint32_t release(const std::string& method) {
    auto r = call("Release", {dbus::str(method)});
    return r.empty() ? 0 : r[0].as_u32().value_or(0);
  }

  // Every call the fake received, in order: {"method", "session", "options"}.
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

 private:
  dbus::Args call(const std::string& member, dbus::Args args) {
    if (!control_) return {};
    auto r = control_->call({"org.freedesktop.portal.Desktop", "/org/vellamor/FakePortal", "org.vellamor.FakePortal",
                             member, std::move(args)},
                            std::chrono::seconds(20));
    if (!r) {
      ADD_FAILURE() << "fake portal " << member << ": " << r.error();
      return {};
    }
    return *r;
  }

  bool name_owned() {
    auto r = control_->call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                             {dbus::str("org.freedesktop.portal.Desktop")}},
                            std::chrono::seconds(5));
    return !r || r->empty() || r->front().as_bool().value_or(true);
  }

  TempDir dir_;
  std::optional<dbus::Connection> control_;
  ChildProcess child_;
};

}  // namespace vellamor::test
