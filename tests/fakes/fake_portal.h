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
#include "fakes/fake_portal_process.h"
#include "platform/dbus.h"
#include "scoped_env.h"

namespace vellamor::test {

class FakePortal : public FakePortalProcess {
 public:
  // Starts the fake and waits until it owns the portal's name; a failure fails the test.
  // calls(): {"method", "session", "options"} each.
  FakePortal() : FakePortalProcess("fake_remote_desktop.py", "FakePortal", "fake RemoteDesktop portal") {}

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
};

}  // namespace vellamor::test
