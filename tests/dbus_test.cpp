// The D-Bus layer against a fake service (tests/fakes/dbus_peer.py) on the world's private bus.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "fakes/bus_peer.h"
#include "fakes/private_bus.h"
#include "platform/dbus.h"
#include "scoped_env.h"

using namespace vellamor;
using namespace vellamor::dbus;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::eventually;
using test::read_bytes;
using test::TempDir;

namespace {

// The fake is given this name when it is started, so the calls below and the peer cannot disagree
// about it.
const std::string kPeer = "org.vellamor.TestPeer";
const std::string kPath = "/org/vellamor/Peer";
const std::string kIface = "org.vellamor.Peer";

Call peer_call(std::string member, Args args = {}) { return {kPeer, kPath, kIface, std::move(member), std::move(args)}; }

// One peer process serves the whole suite, while each test has a connection of its own. Late
// replies, queued signals and watches of one test therefore end with its connection and cannot
// reach the next.
class DbusLayer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    ready = (dir->path() / "peer-ready").string();
    // The same path goes to the script and to the helper that starts it. Next to it the peer keeps
    // a log of calls, with ".calls" added to the name, which some tests read to learn how far the
    // peer has come.
    peer = new ChildProcess(test::start_fake("dbus_peer.py", {kPeer, ready}, ready));
  }
  static void TearDownTestSuite() {
    // The peer goes first, since its files are in the directory removed next.
    delete peer;
    delete dir;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test waits on a peer that
    // is not there.
    ASSERT_GT(peer->pid(), 0) << "the fake peer did not start";
    auto c = Connection::session();
    ASSERT_TRUE(c) << c.error();
    bus.emplace(std::move(*c));
  }

  // Runs dispatch until `done` or 20 s pass.
  bool dispatch_until(const std::function<bool()>& done) {
    // Dispatch is given slices of 100 ms, so `done` is looked at often even when no signal
    // arrives. A dispatch error ends the wait at once with false; at the time limit the condition
    // is asked one last time.
    const auto end = Clock::now() + 20s;
    while (!done() && Clock::now() < end) {
      auto r = bus->dispatch(100ms);
      if (!r) return false;
    }
    return done();
  }

  static inline TempDir* dir = nullptr;
  static inline std::string ready;
  static inline ChildProcess* peer = nullptr;
  std::optional<Connection> bus;
};

TEST_F(DbusLayer, CallsGiveTheReplyOrTheErrorsNameAndMessage) {
  auto pong = bus->call(peer_call("Ping"), 5s);
  ASSERT_TRUE(pong) << pong.error();
  ASSERT_EQ(pong->size(), 1u);
  EXPECT_EQ((*pong)[0].as_string().value_or(""), "pong");

  // Three origins of an error: the peer refuses, the peer lacks the method, and the bus finds no
  // owner for the name. For the first, both the error's name and its message must survive in the
  // text.
  struct Case {
    Call call;
    std::vector<std::string> in_error;
  } cases[] = {
      {peer_call("Fail"), {"org.vellamor.Peer.Error.Refused", "no thanks"}},
      {peer_call("NoSuchMethod"), {"org.freedesktop.DBus.Error.UnknownMethod"}},
      {{"org.vellamor.Nobody", kPath, kIface, "Ping", {}}, {"org.freedesktop.DBus.Error.ServiceUnknown"}},
  };
  for (const auto& c : cases) {
    auto r = bus->call(c.call, 5s);
    ASSERT_FALSE(r) << c.call.destination << " " << c.call.member;
    for (const auto& part : c.in_error) EXPECT_NE(r.error().find(part), std::string::npos) << r.error();
  }
}

TEST_F(DbusLayer, ACallWithoutAnswerEndsAtItsTimeoutAndTheLateReplyIsDropped) {
  const auto start = Clock::now();
  // The answer is due after 1500 ms and the call gives up after 300. The upper bound of 1400 ms
  // lies below the answer, so it shows that the call did not simply wait for it.
  auto r = bus->call(peer_call("Sleep", {u32(1500)}), 300ms);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("NoReply"), std::string::npos) << r.error();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1400ms);
  // The reply that comes after the timeout is not taken for the answer of a later call.
  auto slow = bus->call(peer_call("Sleep", {u32(2000)}), 10s);
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ((*slow)[0].as_string().value_or(""), "awake");
  auto pong = bus->call(peer_call("Ping"), 5s);
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_EQ((*pong)[0].as_string().value_or(""), "pong");
}

TEST_F(DbusLayer, APendingCallIsWaitedForInStepsOrAbandoned) {
  auto pending = bus->start_call(peer_call("Sleep", {u32(400)}), 10s);
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_FALSE(pending->poll().has_value());
  // The deadline of a wait limits only this step. When it passes, the result is empty and the call
  // stays open under its own timeout of 10 s.
  EXPECT_FALSE(pending->wait(Clock::now() + 50ms).has_value()) << "a 400 ms sleep answered within 50 ms";
  // Polled without ever blocking, as a single-threaded runtime drives it between its tasks.
  ASSERT_TRUE(eventually([&] { return pending->poll().has_value(); }, 10000ms));
  // There are two layers to open: the optional says whether the call has ended, and the result
  // inside holds either the reply or an error text.
  auto answer = pending->poll();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(*answer) << answer->error();
  EXPECT_EQ((**answer)[0].as_string().value_or(""), "awake");
  EXPECT_EQ(pending->poll(), answer) << "the result is kept";

  auto dropped = bus->start_call(peer_call("Sleep", {u32(100)}), 10s);
  ASSERT_TRUE(dropped);
  // The peer will still answer this call. The Ping that follows must not receive that reply.
  dropped->abandon();
  auto pong = bus->call(peer_call("Ping"), 5s);
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_EQ((*pong)[0].as_string().value_or(""), "pong");
}

// A loaded machine can keep the waiting thread off the processor until past the call's deadline
// while the reply already waits in the socket: that reply is the answer, not a missing one (logind
// answering on time must not count as silent). The reader here is held away until then.
TEST_F(DbusLayer, AReplyThatArrivedWhileTheReaderWasHeldPastTheDeadlineIsTheAnswer) {
  // Counts the replies noted in the peer's log; a log that does not exist yet counts as none.
  // Comparing with the count taken before the call makes earlier entries harmless.
  auto replied = [&] {
    const std::string calls = std::filesystem::exists(ready + ".calls") ? read_bytes(ready + ".calls") : "";
    std::size_t n = 0;
    for (auto at = calls.find("Replied\n"); at != std::string::npos; at = calls.find("Replied\n", at + 1)) ++n;
    return n;
  };
  // With 0 ms the deadline has passed as soon as the call is made; with 100 ms it passes while the
  // reader is held away.
  for (const auto timeout : {0ms, 100ms}) {
    SCOPED_TRACE("timeout " + std::to_string(timeout.count()) + " ms");
    const auto before = replied();
    auto pending = bus->start_call(peer_call("PingNoted"), timeout);
    ASSERT_TRUE(pending) << pending.error();
    // Taken after the call was started, so it is no earlier than the call's own deadline, and
    // sleeping past it is certain to be past both.
    const auto deadline = Clock::now() + timeout;
    ASSERT_TRUE(eventually([&] { return replied() > before; }, 10000ms)) << "the peer never answered";
    // Nothing polls the call between its start and this point, so the reply lies unread in the
    // socket when the deadline passes. Code that looked at the clock before the socket would
    // report a timeout here.
    std::this_thread::sleep_until(deadline + 1ms);
    // The 5 s limit this step only; the call's own deadline is already over.
    auto answer = pending->wait(Clock::now() + 5s);
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(*answer) << answer->error();
    EXPECT_EQ((**answer)[0].as_string().value_or(""), "pong");
  }
}

TEST_F(DbusLayer, NestedTypesReadBackAsSent) {
  // An array of structures, each a text and a dictionary, one with entries and one empty, so an
  // empty container deep inside is covered too.
  const Args shortcuts{array("(sa{sv})", {structure({str("push-to-talk"),
                                                     vardict({{"description", str("Hold to talk")},
                                                              {"preferred_trigger", str("<Ctrl><Alt>space")}})}),
                                          structure({str("other"), vardict({})})})};
  // Variants within a structure within a variant: the type of the inner values is known only when
  // each wrapper is opened.
  const Args action{str("launch-panel"),
                    array("v", {variant(structure({str("applications"),
                                                   array("v", {variant(str("app.vellamor.Vellamor"))})}))})};
  // The last array has no elements, so its element type cannot be worked out from its contents and
  // must travel with the value.
  const Args unit{str("app-app.vellamor.Vellamor-0123.scope"), str("fail"),
                  array("(sv)", {structure({str("PIDs"), variant(array("u", {u32(4242)}))}),
                                 structure({str("Slice"), variant(str("app.slice"))}),
                                 structure({str("CollectMode"), variant(str("inactive-or-failed"))})}),
                  array("(sa(sv))", {})};
  // The largest unsigned and the smallest signed numbers would change if a value were narrowed or
  // its sign lost on the way; the first text has letters beyond ASCII.
  const Args basics{str("grüße ✓"),
                    object_path("/org/freedesktop/portal/desktop/request/1_42/vellamor_ab"),
                    u32(UINT32_MAX),
                    u64(UINT64_MAX),
                    boolean(true),
                    i64(INT64_MIN),
                    i32(-7),
                    vardict({{"types", u32(1)}, {"nested", variant(vardict({{"deep", boolean(false)}}))}})};
  for (const auto& [member, args] : {std::pair{"EchoShortcuts", shortcuts}, std::pair{"EchoAction", action},
                                     std::pair{"EchoUnit", unit}, std::pair{"EchoBasics", basics}}) {
    auto back = bus->call(peer_call(member, args), 5s);
    ASSERT_TRUE(back) << member << ": " << back.error();
    // The comparison covers types as well as contents, and a failure prints the signature, since
    // two values can look alike and differ only in type.
    EXPECT_EQ(*back, args) << member << " came back as '" << signature(*back) << "'";
  }

  // Reading the structures the way the portal code does.
  auto back = bus->call(peer_call("EchoShortcuts", shortcuts), 5s).value();
  // items() opens an array and members() a structure. Each accepts only its own kind, so a reader
  // has to follow the signature step by step.
  auto first = back[0].items().value()[0].members().value();
  EXPECT_EQ(first[0].as_string().value_or(""), "push-to-talk");
  auto props = first[1].as_vardict().value();
  ASSERT_NE(find(props, "preferred_trigger"), nullptr);
  EXPECT_EQ(find(props, "preferred_trigger")->as_string().value_or(""), "<Ctrl><Alt>space");
  EXPECT_EQ(find(props, "absent"), nullptr);
}

TEST_F(DbusLayer, RepliesAndValuesOfAnotherTypeAreErrorsNotCrashes) {
  auto seven = bus->call(peer_call("WrongType"), 5s);
  ASSERT_TRUE(seven) << seven.error();
  // Receiving a reply of an unexpected type is not itself an error; the caller must check the
  // signature before it uses the values. The same reply passes for "u" and fails for "s".
  EXPECT_TRUE(expect_signature(*seven, "u"));
  auto wrong = expect_signature(*seven, "s");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "unexpected arguments: 'u', expected 's'");
  // Every accessor for another type gives an error and leaves the value as it was, so the number
  // can still be read at the end.
  const Value& v = (*seven)[0];
  EXPECT_FALSE(v.as_string());
  EXPECT_FALSE(v.as_object_path());
  EXPECT_FALSE(v.as_variant());
  EXPECT_FALSE(v.as_vardict());
  EXPECT_FALSE(v.items());
  EXPECT_FALSE(v.members());
  EXPECT_FALSE(v.as_fd());
  EXPECT_EQ(v.as_u32().value_or(0), 7u);

  // Introspect whose reply is not a text.
  auto odd = introspect(make_proxy(*bus, kPeer, "/org/vellamor/Odd", 5s));
  ASSERT_FALSE(odd);
  EXPECT_NE(odd.error().find("Introspect"), std::string::npos) << odd.error();
  auto xml = introspect(make_proxy(*bus, kPeer, kPath, 5s));
  ASSERT_TRUE(xml) << xml.error();
  EXPECT_NE(xml->find("org.vellamor.Peer"), std::string::npos);

  // Values that cannot be sent as their type fail the call before anything is sent.
  struct Case {
    // A Value pairs a type with contents and can be built with the two in conflict, so the check
    // has to come when the call is sent. For example, 1 << 40 fits the 64 bits that hold it, but
    // not a "u", which ends at 4294967295. The text with a NUL is given its length, because it
    // would otherwise end at "a".
    const char* what;
    Call call;
  } cases[] = {
      {"array element of another type", peer_call("EchoAction", {str("x"), array("v", {str("not a variant")})})},
      {"object path without a slash", peer_call("EchoBasics", {object_path("relative/path")})},
      {"text that is not UTF-8", peer_call("Emit", {str("\xff\xfe")})},
      {"text with a NUL", peer_call("Emit", {str(std::string("a\0b", 3))})},
      {"number beyond its type", peer_call("Sleep", {Value{"u", std::uint64_t{1} << 40}})},
      {"structure whose type lies", peer_call("Emit", {Value{"(su)", std::vector<Value>{str("only")}}})},
      {"contents of another kind", peer_call("Emit", {Value{"s", std::uint64_t{3}}})},
      {"broken type", peer_call("Emit", {Value{"a{", std::vector<Value>{}}})},
      {"invalid member name", peer_call("no-such member")},
      {"invalid destination", {"not a name", kPath, kIface, "Ping", {}}},
  };
  for (const auto& c : cases) {
    auto r = bus->call(c.call, 5s);
    EXPECT_FALSE(r) << c.what;
  }
  auto pong = bus->call(peer_call("Ping"), 5s);
  EXPECT_TRUE(pong) << "the connection survives refused values";
}

TEST_F(DbusLayer, GetReadsAProperty) {
  auto version = bus->get_property(kPeer, kPath, kIface, "Version", 5s);
  // The value comes without the variant that the Properties interface wraps around it, so it can
  // be read directly as its own type.
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(version->as_u32().value_or(0), 3u);
  auto name = make_proxy(*bus, kPeer, kPath, 5s).get(kIface, "Name");
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(name->as_string().value_or(""), "peer");
  auto missing = bus->get_property(kPeer, kPath, kIface, "Missing", 5s);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("UnknownProperty"), std::string::npos) << missing.error();
}

TEST_F(DbusLayer, ASignalSentBeforeTheReplyReachesItsHandlerAfterTheCall) {
  // Declared before the watch, so it outlives the handler that writes into it.
  std::vector<std::string> notes;
  auto watch = bus->watch({kPeer, kIface, "Note", kPath}, [&](const Signal& s) {
    EXPECT_EQ(s.path, kPath);
    notes.push_back(s.args.empty() ? "?" : s.args[0].as_string().value_or("?"));
  });
  ASSERT_TRUE(watch) << watch.error();

  // The signal arrives first, while the call is still waiting for its reply. It must be put aside
  // for dispatch: dropping it would lose it, and running the handler now would call back into the
  // caller in the middle of its call.
  auto r = bus->call(peer_call("Emit", {str("before the reply")}), 5s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(notes.empty()) << "handlers run only inside dispatch";
  auto handled = bus->dispatch(5s);
  ASSERT_TRUE(handled) << handled.error();
  EXPECT_TRUE(*handled);
  EXPECT_EQ(notes, std::vector<std::string>{"before the reply"});

  // The same through a pending call.
  auto pending = bus->start_call(peer_call("Emit", {str("second")}), 5s);
  ASSERT_TRUE(pending);
  // Waiting on a pending call reads from the same connection, so it too has to keep the signals it
  // meets.
  auto answer = pending->wait(Clock::now() + 5s);
  ASSERT_TRUE(answer && *answer);
  ASSERT_TRUE(dispatch_until([&] { return notes.size() == 2; }));
  EXPECT_EQ(notes.back(), "second");
}

TEST_F(DbusLayer, ADroppedWatchDeliversNothing) {
  int calls = 0;
  // The empty path matches signals from any object.
  auto watch = bus->watch({kPeer, kIface, "Note", ""}, [&](const Signal&) { ++calls; });
  ASSERT_TRUE(watch) << watch.error();
  ASSERT_TRUE(bus->call(peer_call("Emit", {str("one")}), 5s));
  ASSERT_TRUE(dispatch_until([&] { return calls == 1; }));

  *watch = Watch();
  // The reply comes after the signal, so any signal of that Emit is already here.
  ASSERT_TRUE(bus->call(peer_call("Emit", {str("two")}), 5s));
  // With 0 ms only what has already arrived is looked at. False means that no handler had anything
  // to do, which is not an error.
  auto r = bus->dispatch(0ms);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_EQ(calls, 1);
}

TEST_F(DbusLayer, AWatchOnAServiceNameIgnoresOtherSendersOfTheSameSignal) {
  std::vector<std::string> from_service, from_anyone;
  // A signal carries its sender's unique name and not the service name, so the watch has to know
  // which connection owns kPeer to turn others away.
  auto named = bus->watch({kPeer, kIface, "Note", kPath}, [&](const Signal& s) {
    from_service.push_back(s.args[0].as_string().value_or("?"));
  });
  // The empty sender accepts anyone. This watch proves that the forged signals did arrive, so
  // their absence from the other list is the work of the sender check.
  auto open = bus->watch({"", kIface, "Note", kPath}, [&](const Signal& s) {
    from_anyone.push_back(s.args[0].as_string().value_or("?"));
  });
  ASSERT_TRUE(named && open);
  // The impostor sends one broadcast and one signal addressed to us, both before its reply.
  ASSERT_TRUE(bus->call(peer_call("EmitFromImpostor", {str("forged"), str(bus->unique_name())}), 5s));
  ASSERT_TRUE(bus->call(peer_call("Emit", {str("genuine")}), 5s));
  // Two forged signals and one genuine one. The genuine one is sent last, so once it is here the
  // other two have been through both watches.
  ASSERT_TRUE(dispatch_until([&] { return from_anyone.size() == 3; })) << from_anyone.size();
  EXPECT_EQ(from_anyone, (std::vector<std::string>{"forged", "forged", "genuine"}));
  EXPECT_EQ(from_service, std::vector<std::string>{"genuine"});
}

// The bus hands the connection every signal that any of its rules wants; which watch gets it is
// then ours to decide, and a watch on one object must not hear another's.
TEST_F(DbusLayer, TwoWatchesThatDifferOnlyByPathEachGetTheirOwnPathsSignals) {
  const std::string first = kPath + "/first", second = kPath + "/second";
  std::vector<std::string> heard_first, heard_second;
  auto text = [](const Signal& s) { return s.args.empty() ? "?" : s.args[0].as_string().value_or("?"); };
  auto a = bus->watch({"", kIface, "Note", first}, [&](const Signal& s) { heard_first.push_back(text(s)); });
  auto b = bus->watch({"", kIface, "Note", second}, [&](const Signal& s) { heard_second.push_back(text(s)); });
  ASSERT_TRUE(a && b);
  // Sent by another process, one signal on each path.
  for (const auto& [path, word] : {std::pair{first, "one"}, std::pair{second, "two"}})
    ASSERT_EQ(std::system(("dbus-send --session --type=signal " + path + " " + kIface + ".Note string:" + word).c_str()), 0);
  auto has = [](const std::vector<std::string>& v, const std::string& w) { return std::ranges::find(v, w) != v.end(); };
  // Both words are awaited before the lists are compared whole: a signal given to the wrong watch
  // would leave a second word in its list.
  ASSERT_TRUE(dispatch_until([&] { return has(heard_first, "one") && has(heard_second, "two"); }));
  EXPECT_EQ(heard_first, std::vector<std::string>{"one"});
  EXPECT_EQ(heard_second, std::vector<std::string>{"two"});
}

TEST_F(DbusLayer, DispatchWithNothingToDoEndsAtItsDeadline) {
  ASSERT_TRUE(bus->watch({kPeer, kIface, "Note", ""}, [](const Signal&) {}));
  const auto start = Clock::now();
  auto r = bus->dispatch(300ms);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(r) << r.error();
  // Running out of time is a normal result, false, and not an error. The lower bound on the time
  // shows that dispatch waited instead of returning at once.
  EXPECT_FALSE(*r);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

TEST_F(DbusLayer, AReceivedFdCarriesBytesAndIsClosedUnlessTaken) {
  ASSERT_TRUE(bus->can_pass_fds());
  int seen = -1;
  {
    auto r = bus->call(peer_call("Socket"), 5s);
    ASSERT_TRUE(r) << r.error();
    auto f = (*r)[0].as_fd();
    // The descriptor remains owned by the reply and its copies. `seen` keeps just the number, to
    // look at after they are gone.
    ASSERT_TRUE(f) << f.error();
    seen = f->get();
    ASSERT_GE(seen, 0);
    // Close-on-exec keeps programs started by this process from inheriting the descriptor; an
    // inherited copy would hold the stream open after our end is closed.
    EXPECT_TRUE(fcntl(seen, F_GETFD) & FD_CLOEXEC);
    // The peer keeps the other end of the socket, and ReadKept reads from it, so the bytes prove
    // that the descriptor works and is not just a valid number.
    ASSERT_EQ(write(seen, "hello", 5), 5);
    auto got = bus->call(peer_call("ReadKept", {u32(5000)}), 10s);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)[0].as_string().value_or(""), "hello");
  }
  // Nobody took it: our end is closed, the peer reads the end of the stream.
  EXPECT_EQ(fcntl(seen, F_GETFD), -1);
  auto eof = bus->call(peer_call("ReadKept", {u32(5000)}), 10s);
  ASSERT_TRUE(eof) << eof.error();
  EXPECT_EQ((*eof)[0].as_string().value_or(""), "<eof>");

  int taken = -1;
  {
    auto r = bus->call(peer_call("Socket"), 5s);
    ASSERT_TRUE(r) << r.error();
    auto f = (*r)[0].as_fd().value();
    // Taking hands the descriptor to the caller for all copies at once, the one inside the reply
    // included. The reply's end therefore no longer closes it, and the test has to do so itself.
    taken = f.take();
    EXPECT_EQ(f.get(), -1);
    EXPECT_EQ((*r)[0].as_fd().value().get(), -1) << "every copy lets go";
  }
  ASSERT_GE(taken, 0);
  ASSERT_EQ(write(taken, "kept", 4), 4);
  auto got = bus->call(peer_call("ReadKept", {u32(5000)}), 10s);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)[0].as_string().value_or(""), "kept");
  close(taken);
}

TEST_F(DbusLayer, TheSystemBusConnectionReachesAFakeThere) {
  // A connection separate from the fixture's; the same name must have an owner on this bus as
  // well.
  auto system = Connection::system();
  ASSERT_TRUE(system) << system.error();
  auto pong = system->call(peer_call("Ping"), 5s);
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_EQ((*pong)[0].as_string().value_or(""), "pong");
}

// (libdbus reads the bus addresses once per process; the session bus that is not there is
// covered by the route tests, each in a process of its own.)
TEST(DbusConnect, NoBusIsAnErrorText) {
  auto o = Connection::open("unix:path=/nonexistent/vellamor-bus");
  ASSERT_FALSE(o);
  // The text must name the address, so that a log shows which bus could not be reached.
  EXPECT_NE(o.error().find("/nonexistent/vellamor-bus"), std::string::npos) << o.error();
}

// A second bus that the test starts and kills while a call waits on it.
TEST(DbusLostBus, ACallWaitingOnABusThatGoesAwayFailsAndTheProcessLivesOn) {
  TempDir dir;
  // A daemon of its own, because killing the shared one would take the bus from every later test.
  test::PrivateBus daemon;
  const std::string address = daemon.address();
  const std::string ready = (dir.path() / "peer-ready").string();
  // The changed environment sends this fake to the second bus; by default it would join the one
  // that the other tests use.
  ChildProcess peer = test::start_fake("dbus_peer.py", {kPeer, ready}, ready, {{"DBUS_SESSION_BUS_ADDRESS", address}});
  ASSERT_GT(peer.pid(), 0);

  auto bus = Connection::open(address);
  ASSERT_TRUE(bus) << bus.error();
  ASSERT_TRUE(bus->watch({kPeer, kIface, "Note", ""}, [](const Signal&) {}));
  // Waits until the peer has noted the call, so the bus dies while the reply is outstanding and
  // not before the call is sent. The thread uses locals by reference and must end before they do.
  std::thread killer([&] {
    // Once the peer has the call, the bus goes away under it.
    if (eventually([&] { return read_bytes(ready + ".calls").find("Sleep") != std::string::npos; })) daemon.kill();
  });
  const auto start = Clock::now();
  // The sleep of 60 s and the timeout of 30 s both lie beyond the 25 s allowed below, so an
  // earlier return can come only from the lost bus.
  auto r = bus->call(peer_call("Sleep", {u32(60000)}), 30s);
  const auto took = Clock::now() - start;
  // Joined before the first fatal check: an ASSERT that returned with the thread still joinable
  // would end the whole process.
  killer.join();
  ASSERT_FALSE(r);
  // The loss has a fixed text of its own, so callers can tell it from a timeout.
  EXPECT_EQ(r.error(), kLostConnection);
  EXPECT_LT(took, 25s);

  // The loss is permanent for this connection: dispatch, calls and new pending calls all fail, and
  // nothing reconnects behind the caller's back.
  auto d = bus->dispatch(1s);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), kLostConnection);
  EXPECT_FALSE(bus->connected());
  EXPECT_FALSE(bus->call(peer_call("Ping"), 1s));
  EXPECT_FALSE(bus->start_call(peer_call("Ping"), 1s));
}

}  // namespace
