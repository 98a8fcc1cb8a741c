#pragma once
// A session bus of the test's own (dbus-daemon), which the test can kill.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "fakes/bus_peer.h"
#include "platform/dbus.h"
#include "scoped_env.h"

namespace vellamor::test {

class PrivateBus {
 public:
  PrivateBus() {
    address_ = "unix:path=" + (dir_.path() / "bus").string();
    write_bytes(dir_.path() / "bus.conf",
                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>session</type><listen>" + address_ + "</listen><auth>EXTERNAL</auth>"
                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    daemon_ = ChildProcess({"/usr/bin/dbus-daemon", "--nofork", "--nopidfile",
                            "--config-file=" + (dir_.path() / "bus.conf").string()});
    // The socket's file appears at bind(), before the daemon listens on it: a connection made in
    // between is refused. Only a connection that opens says the bus is up.
    EXPECT_TRUE(eventually([&] { return dbus::Connection::open(address_).has_value(); }))
        << "the private bus did not start";
  }
  const std::string& address() const { return address_; }
  // A new private connection to this bus.
  dbus::Connection connect() const {
    auto c = dbus::Connection::open(address_);
    if (!c) throw std::runtime_error("private bus: " + c.error());
    return std::move(*c);
  }
  void kill() { daemon_.kill_now(); }

 private:
  TempDir dir_;
  std::string address_;
  ChildProcess daemon_;
};

}  // namespace vellamor::test
