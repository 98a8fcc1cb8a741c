// The talk-key and typing route choices, each run in a fresh process (tests/route_probe.cpp) so
// that every detection is a first one, against a fake portal (tests/fakes/portal_introspect.py)
// on the world's private bus.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <sstream>

#include "fakes/bus_peer.h"
#include "platform/dbus.h"
#include "scoped_env.h"

using namespace vellamor;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::eventually;
using test::read_bytes;
using test::TempDir;

namespace {

enum class Bus { World, None, Silent };

struct Outcome {
  std::vector<std::string> hotkey, input;  // one per asking thread
  long hotkey_ms = -1, input_ms = -1;
  std::vector<std::string> fallback;       // the lines of the fallback mode
  int introspects = 0;                     // Introspect calls the fake portal saw
  std::vector<std::string> input_log;      // "input route: " lines
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool portal_name_free() {
  auto bus = dbus::Connection::session();
  if (!bus) return false;
  auto r = bus->call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                      {dbus::str("org.freedesktop.portal.Desktop")}},
                     5s);
  return r && !r->empty() && !(*r)[0].as_bool().value_or(true);
}

// A unix socket that takes connections and never says a word.
struct SilentBus {
  int fd = -1;
  std::string address;
  explicit SilentBus(const std::filesystem::path& path) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) ADD_FAILURE() << "silent bus";
    address = "unix:path=" + path.string();
  }
  ~SilentBus() { close(fd); }
};

// One probe run: `offer` names the fake portal's offer ("" for no portal on the bus).
Outcome run_probe(const std::vector<std::string>& args, std::optional<std::string> session_type,
                  const std::string& offer, Bus bus, int expect_introspects = -1) {
  TempDir dir;
  Outcome o;
  EXPECT_TRUE(eventually(portal_name_free)) << "a fake portal of an earlier case still owns the name";
  ChildProcess portal;
  if (!offer.empty()) {
    portal = test::start_fake("portal_introspect.py", {offer, dir.path().string()}, (dir.path() / "ready").string());
    EXPECT_GT(portal.pid(), 0) << "fake portal " << offer;
  }
  std::map<std::string, std::string> env{{"PROBE_OUT", (dir.path() / "out").string()},
                                         {"XDG_STATE_HOME", (dir.path() / "state").string()}};
  if (session_type) env["XDG_SESSION_TYPE"] = *session_type;
  std::optional<SilentBus> silent;
  if (bus == Bus::None) env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir.path() / "no-bus").string();
  if (bus == Bus::Silent) {
    silent.emplace(dir.path() / "silent-bus");
    env["DBUS_SESSION_BUS_ADDRESS"] = silent->address;
  }
  std::vector<std::string> argv{PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess probe(argv, env);
  EXPECT_EQ(probe.wait(), 0);

  for (const auto& l : lines(read_bytes(dir.path() / "out"))) {
    auto space = l.find(' ');
    std::string key = l.substr(0, space), value = l.substr(space + 1);
    if (key == "hotkey") o.hotkey.push_back(value);
    else if (key == "input") o.input.push_back(value);
    else if (key == "hotkey_ms") o.hotkey_ms = std::stol(value);
    else if (key == "input_ms") o.input_ms = std::stol(value);
    else o.fallback.push_back(l);
  }
  for (const auto& l : lines(read_bytes(dir.path() / "state/Vellamor/vellamor.log")))
    if (auto at = l.find("input route: "); at != std::string::npos) o.input_log.push_back(l.substr(at));
  // Calls that were sent reach the fake even when their caller stopped waiting.
  const auto calls = [&] { return static_cast<int>(lines(read_bytes(dir.path() / "calls")).size()); };
  if (expect_introspects > 0) eventually([&] { return calls() >= expect_introspects; }, 10s);
  o.introspects = calls();
  return o;
}

std::vector<std::string> times(int n, const std::string& s) { return std::vector<std::string>(n, s); }

TEST(RouteChoice, EachRouteFollowsTheSessionTypeAndWhatThePortalOffers) {
  struct Case {
    std::optional<std::string> session_type;
    std::string offer;
    Bus bus;
    std::string hotkey, input;
    int introspects;
  } cases[] = {
      {"X11", "all", Bus::World, "native", "X11", 0},
      {"x11", "all", Bus::World, "native", "X11", 0},
      {"x11 ", "all", Bus::World, "portal", "Portal", 2},
      {"wayland", "shortcuts", Bus::World, "portal", "X11", 2},
      {std::nullopt, "eis", Bus::World, "device", "Portal", 2},
      {"tty", "old-remote", Bus::World, "device", "X11", 2},
      {std::nullopt, "nothing", Bus::World, "device", "X11", 2},
      {"wayland", "", Bus::World, "device", "X11", 0},
      {"wayland", "", Bus::None, "device", "X11", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("XDG_SESSION_TYPE=" + c.session_type.value_or("(unset)") + " portal=" + c.offer +
                 (c.bus == Bus::None ? " no bus" : ""));
    // Four first callers of each route at once: one detection each, one log line.
    auto o = run_probe({"both", "4"}, c.session_type, c.offer, c.bus, c.introspects);
    EXPECT_EQ(o.hotkey, times(4, c.hotkey));
    EXPECT_EQ(o.input, times(4, c.input));
    EXPECT_EQ(o.introspects, c.introspects);
    EXPECT_EQ(o.input_log, std::vector<std::string>{"input route: " + c.input});
    // Nothing here waits for a timeout; generous bounds for a loaded machine.
    EXPECT_LT(o.hotkey_ms, 1400);
    EXPECT_LT(o.input_ms, 1400);
  }
}

TEST(RouteChoice, APortalThatAnswersTooLateGivesTheFallbackRoutesWithinTheirLimits) {
  auto o = run_probe({"both", "4"}, std::nullopt, "slow", Bus::World, 2);
  EXPECT_EQ(o.hotkey, times(4, "device"));
  EXPECT_EQ(o.input, times(4, "X11"));
  EXPECT_EQ(o.introspects, 2);
  EXPECT_EQ(o.input_log, std::vector<std::string>{"input route: X11"});
  // The Introspect reply timeout is 1.5 s; the talk key never waits past 2 s; the fake answers
  // only at 3 s.
  EXPECT_GE(o.hotkey_ms, 1400);
  EXPECT_LT(o.hotkey_ms, 2700);
  EXPECT_GE(o.input_ms, 1400);
  EXPECT_LT(o.input_ms, 2900);
}

TEST(RouteChoice, ABusThatNeverAnswersCostsTheTalkKeyAtMostItsWait) {
  auto o = run_probe({"hotkey", "3"}, "wayland", "", Bus::Silent);
  EXPECT_EQ(o.hotkey, times(3, "device"));
  EXPECT_GE(o.hotkey_ms, 1900);
  EXPECT_LT(o.hotkey_ms, 2700);
}

TEST(RouteChoice, ThePortalFallbackOverridesTheRouteButNotTheDetectedOne) {
  auto o = run_probe({"fallback"}, "wayland", "shortcuts", Bus::World, 1);
  EXPECT_EQ(o.fallback, (std::vector<std::string>{"current portal", "changed 1", "changed 0", "current manual",
                                                  "detected portal"}));
}

}  // namespace
