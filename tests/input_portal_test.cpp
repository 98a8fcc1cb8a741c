// Typing through the desktop portal against fakes that are real peers: the RemoteDesktop portal
// (tests/fakes/fake_remote_desktop.py) on the world's private bus, handing out one end of a
// socketpair whose other end a fake EIS server (tests/fakes/fake_eis.py) serves.
//
// The portal session and its restore token; the input session's open, its limits and its close;
// the injection thread with its requests, timeouts and idle close.
//
// The run's "a session was ever opened" flag only ever goes up, so the case that needs it down
// comes first in this file (GoogleTest keeps the order of definition).

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "ei_fixture.h"
#include "scoped_env.h"
#include "fakes/fake_portal.h"
#include "input_session_injector.h"
#include "linux_launch.h"
#include "log.h"

namespace vellamor::test {
namespace {

using test::log_text;

using namespace std::chrono_literals;
using nlohmann::json;
using Kind = InjectionAnswer::Kind;

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string describe(const InjectionAnswer& a) {
  static const char* names[] = {"NeedsPermission", "Reconnecting", "WriteFailed", "Done"};
  return std::string(names[static_cast<int>(a.kind)]) + (a.text.empty() ? "" : ": " + a.text);
}

// The key events a fake EIS server received, code and state, once it has read `n` of them.
std::vector<std::pair<std::uint64_t, std::uint64_t>> keys_at(fakes::FakeEis& eis, int n = 4) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> keys;
  if (!eis.wait_for("key", n)) ADD_FAILURE() << "the fake EIS never got " << n << " keys";
  auto r = eis.command({{"cmd", "records"}, {"since", 0}});
  if (!r) return keys;
  for (auto& rec : (*r)["records"])
    if (rec["request"] == "key") keys.emplace_back(rec["args"][0].get<std::uint64_t>(), rec["args"][1].get<std::uint64_t>());
  return keys;
}

const std::vector<std::pair<std::uint64_t, std::uint64_t>> kShiftInsert = {
    {kEvdevLeftShift, 1}, {kEvdevInsert, 1}, {kEvdevInsert, 0}, {kEvdevLeftShift, 0}};

class PortalTyping : public ::testing::Test {
 protected:
  std::size_t log_at = 0;
  std::optional<FakePortal> portal;

  void SetUp() override {
    // An installed program logs into the world's private state directory, not beside the test
    // programs where every suite of the build writes.
    override_current_exe_for_tests(std::filesystem::path("/usr/bin/vellamor"));
    log_at = log_text().size();
    if (auto path = token_path()) std::filesystem::remove_all(*path);
    portal.emplace();
  }

  void TearDown() override {
    // The thread of this case ends (closing its session) before its portal goes.
    forget_injector();
    EXPECT_TRUE(eventually([] { return injection_threads_for_tests() == 0; }, 30s)) << "the injection thread lives on";
    portal.reset();
  }

  std::string new_log() { return log_text().substr(log_at); }

  fakes::FakeEisOptions eis_options(fakes::FakeEisOptions o = {}) {
    if (o.keymap.empty()) o.keymap = keymap_file("us", us_keymap());
    return o;
  }
  std::unique_ptr<fakes::FakeEis> serve(fakes::FakeEisOptions o = {}) { return portal->serve_eis(eis_options(o)); }

  // One end of a socketpair behind ConnectToEIS, for opens that never speak EI.
  void serve_silent_socket() {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    kept_.emplace_back(pair[0]);
    portal->serve_fd(UniqueFd(pair[1]));
  }

  Result<RemoteDesktop> open_portal(RemoteDesktopTiming timing = {}) {
    auto runtime = input_runtime();
    if (!runtime) return fail(runtime.error());
    auto r = (*runtime)->block_on(open_remote_desktop(timing));
    if (!r) return fail(r.error().text);
    return std::move(*r);
  }
  void close_portal(PortalSession s, RemoteDesktopTiming timing = {}) {
    (void)(*input_runtime())->block_on(close_remote_desktop(std::move(s), timing));
  }

  // The restore_token that each SelectDevices carried ("" for none).
  std::vector<std::string> tokens_sent() {
    std::vector<std::string> out;
    for (auto& c : portal->calls("SelectDevices")) out.push_back(c["options"].value("restore_token", ""));
    return out;
  }

  std::vector<UniqueFd> kept_;
};

// Opens the portal and lets go of the session again, as a successful caller would.
#define OPEN_AND_CLOSE()                                      \
  do {                                                        \
    serve_silent_socket();                                    \
    auto opened = open_portal();                              \
    ASSERT_TRUE(opened) << opened.error();                    \
    close_portal(std::move(opened->session));                 \
  } while (0)

// ---- the injection thread's timeout, before and after a first open ----

TEST_F(PortalTyping, ATimeoutBeforeAnyOpenAsksForPermissionAndAfterOneMeansReconnecting) {
  InjectionTiming t;
  t.answer_wait = 1s;
  t.done_keep = 200ms;
  portal->configure({{"delays_ms", {{"Start", -1}}}});
  auto eis = serve();

  EXPECT_EQ(describe(send_injection_request(InjectionKind::Open, t)),
            "NeedsPermission: no answer from the desktop within 1s");
  // The queued Open is still carried out once the desktop answers; nobody waits for it any more.
  EXPECT_EQ(portal->release("Start"), 1u);
  ASSERT_TRUE(eventually([&] { return count(new_log(), "input connection idle; closing") == 1; }));

  auto second = serve();
  EXPECT_EQ(describe(send_injection_request(InjectionKind::Open, t)),
            "Reconnecting: no answer from the desktop within 1s");
  EXPECT_EQ(portal->release("Start"), 1u);
}

// ---- the portal session and its restore token ----

TEST_F(PortalTyping, SelectDevicesAsksForTheKeyboardAndSendsOnlyARealToken) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // content; none: no file
    bool no_config_dir;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"blanks and a newline around it", "  tok-1 \n", false, "tok-1"},
      {"no file", std::nullopt, false, ""},
      {"an empty file", "", false, ""},
      {"a blank file", " \t\n", false, ""},
      {"not UTF-8", "\xff\xfetok", false, ""},
      {"no configuration directory", "tok-2", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env;
    if (c.file) write_bytes(*token_path(), *c.file);
    if (c.no_config_dir) {
      env.unset("XDG_CONFIG_HOME");
      env.unset("HOME");
    }
    const auto before = new_log();
    OPEN_AND_CLOSE();
    auto select = portal->calls("SelectDevices").back();
    EXPECT_EQ(select["options"].value("restore_token", ""), c.sent);
    EXPECT_EQ(select["options"]["types"], 1);
    EXPECT_EQ(select["options"]["persist_mode"], 2);
    // Nothing but the close is logged.
    EXPECT_EQ(new_log().substr(before.size()).find("token"), std::string::npos);
    if (auto path = token_path()) std::filesystem::remove(*path);
  }
  // Every open followed the portal's order, with an empty parent window for Start.
  std::vector<std::string> order;
  for (auto& c : portal->calls()) order.push_back(c["method"]);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 5),
            (std::vector<std::string>{"CreateSession", "SelectDevices", "Start", "ConnectToEIS", "Close"}));
  EXPECT_EQ(portal->calls("Start").front()["options"]["parent_window"], "");
}

TEST_F(PortalTyping, TheTokenFileFollowsWhatTheDesktopGrants) {
  const auto path = *token_path();
  // A grant with a token keeps it exactly, without a line end.
  portal->configure({{"restore_token", "granted-1"}});
  OPEN_AND_CLOSE();
  EXPECT_EQ(read_bytes(path), "granted-1");
  // A grant without one leaves the file alone.
  portal->configure({{"restore_token", nullptr}});
  OPEN_AND_CLOSE();
  EXPECT_EQ(read_bytes(path), "granted-1");
  // The user cancels after the token was sent: the file goes, and the next open sends none.
  portal->configure({{"codes", {{"Start", 1}}}});
  auto refused = open_portal();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the desktop did not grant input access: the user cancelled (response 1)");
  EXPECT_FALSE(std::filesystem::exists(path));
  // A cancel when no token was sent does not touch the file.
  write_bytes(path, "  \n");
  EXPECT_FALSE(open_portal());
  EXPECT_EQ(read_bytes(path), "  \n");
  EXPECT_EQ(tokens_sent(), (std::vector<std::string>{"", "granted-1", "granted-1", ""}));
}

TEST_F(PortalTyping, ATokenThatCannotBeKeptIsLoggedOnceWithoutTheTokenAndTheOpenGoesOn) {
  std::filesystem::create_directories(*token_path());  // a directory where the file belongs
  portal->configure({{"restore_token", "secret-token-value"}});
  OPEN_AND_CLOSE();
  const auto log = new_log();
  EXPECT_EQ(count(log, "could not keep the input token: "), 1) << log;
  EXPECT_EQ(log.find("secret-token-value"), std::string::npos);
  std::filesystem::remove_all(*token_path());
}

TEST_F(PortalTyping, EveryFailedOpenClosesTheSessionItCreated) {
  struct Case {
    const char* what;
    json config;
    bool queue_socket;
    std::string error;
    bool created;  // a session existed, so it must be closed
    bool asked;    // Start was called: the user may have been asked
  };
  const std::vector<Case> cases = {
      {"CreateSession ended", {{"codes", {{"CreateSession", 2}}}}, true,
       "the desktop refused an input session: the desktop ended the request (response 2)", false, false},
      {"CreateSession refused", {{"fail", {"CreateSession"}}}, true,
       "the desktop refused an input session: org.freedesktop.portal.Error.Failed: CreateSession refused", false, false},
      {"SelectDevices refused", {{"fail", {"SelectDevices"}}}, true,
       "selecting a keyboard: org.freedesktop.portal.Error.Failed: SelectDevices refused", true, false},
      {"Start refused", {{"fail", {"Start"}}}, true,
       "starting the input session: org.freedesktop.portal.Error.Failed: Start refused", true, true},
      {"Start answered with another code", {{"codes", {{"Start", 2}}}}, true,
       "the desktop did not grant input access: the desktop ended the request (response 2)", true, true},
      {"interface version 1", {{"version", 1}}, true,
       "connecting to the input server: the portal's RemoteDesktop interface is version 1, ConnectToEIS needs 2", true,
       true},
      {"no EIS server", json::object(), false,
       "connecting to the input server: org.freedesktop.portal.Error.Failed: no EIS server queued", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    portal.emplace();  // a fresh fake per case
    portal->configure(c.config);
    if (c.queue_socket) serve_silent_socket();
    const auto before = new_log().size();
    auto opened = open_portal();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error);
    EXPECT_EQ(portal->calls("Start").size(), c.asked ? 1u : 0u);
    auto closes = portal->calls("Close");
    if (c.created) {
      ASSERT_EQ(closes.size(), 1u);
      EXPECT_EQ(closes[0]["session"], portal->calls("SelectDevices").at(0)["session"]);
      EXPECT_EQ(count(new_log().substr(before), "input session closed"), 1);
    } else {
      EXPECT_EQ(closes.size(), 0u);
    }
  }
}

TEST_F(PortalTyping, AnUnansweredDialogFailsAtTheDeadlineAndClosesTheSession) {
  portal->configure({{"delays_ms", {{"Start", -1}}}});
  auto opened = open_portal({.open_deadline = 1s});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "the desktop never answered the request for an input session (1s)");
  EXPECT_EQ(portal->calls("Close").size(), 1u);
  // The dialog's late answer changes nothing.
  EXPECT_EQ(portal->release("Start"), 1u);
  EXPECT_FALSE(std::filesystem::exists(*token_path()));
}

TEST_F(PortalTyping, NoPortalOnTheBus) {
  portal.reset();
  auto opened = open_portal();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().rfind("no remote desktop portal: org.freedesktop.DBus.Error.ServiceUnknown", 0), 0u)
      << opened.error();
  portal.emplace();
}

TEST_F(PortalTyping, CloseOutcomesAreLogged) {
  struct Case {
    const char* mode;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"answer", "input session closed"},
      {"fail", "input session close: org.freedesktop.portal.Error.Failed: closing refused"},
      {"never", "input session close: no answer within 1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    portal->configure({{"close", c.mode}});
    serve_silent_socket();
    auto opened = open_portal();
    ASSERT_TRUE(opened) << opened.error();
    const auto before = new_log().size();
    close_portal(std::move(opened->session), {.close_deadline = 1s});
    EXPECT_NE(new_log().substr(before).find(c.line + "\n"), std::string::npos) << new_log().substr(before);
  }
}

// ---- the input session: open, limits, close ----

TEST_F(PortalTyping, AnOpenLogsHowLongItTookAndWhetherTheDeviceIsLive) {
  for (bool resumed : {true, false}) {
    SCOPED_TRACE(resumed ? "live" : "suspended");
    auto eis = serve({.resumed = resumed});
    std::optional<InputSession> slot;
    const auto before = new_log().size();
    EXPECT_EQ(describe(open_input_session(slot)), "Done");
    ASSERT_TRUE(slot && slot->portal);
    // The fake announces the device, its keymap and (when live) its resume in one write, so the
    // open that has the keymap has the device's state too; the line names the state it holds.
    EXPECT_EQ(slot->resumed, resumed);
    const auto log = new_log().substr(before);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(log, m, std::regex(std::string("input connection open in [0-9]+ ms \\(device ") +
                                                      (resumed ? "live" : "suspended") + "\\)\n")))
        << log;
    // Asked again while open: done at once, nothing asked of the portal, nothing logged.
    const auto creates = portal->calls("CreateSession").size();
    const auto quiet = new_log().size();
    EXPECT_EQ(describe(open_input_session(slot)), "Done");
    EXPECT_EQ(portal->calls("CreateSession").size(), creates);
    EXPECT_EQ(new_log().size(), quiet);
    drop_input_session(slot);
    EXPECT_FALSE(slot);
  }
  EXPECT_EQ(portal->calls("Close").size(), 2u);
}

TEST_F(PortalTyping, AConnectionThatNeverOffersAKeyboardFailsAndClosesThePortalSession) {
  InjectionTiming t;
  t.keyboard_wait = 1s;
  struct Case {
    const char* what;
    fakes::FakeEisOptions eis;
    bool eof;
    std::string error;
  };
  const std::string never = "the desktop opened an input connection but never offered a keyboard";
  const std::vector<Case> cases = {
      {"no keyboard", {.keyboard = false}, false, never},
      {"no keymap", {.send_keymap = false}, false, never},
      {"the socket ends", {}, true, "input connection lost: unexpected EOF reading ei socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto eis = serve(c.eis);
    if (c.eof) {
      ASSERT_TRUE(eis->command({{"cmd", "eof"}}));
    }
    const auto closes = portal->calls("Close").size();
    const auto before = new_log().size();
    std::optional<InputSession> slot;
    EXPECT_EQ(describe(open_input_session(slot, t)), "NeedsPermission: " + c.error);
    EXPECT_FALSE(slot);
    EXPECT_EQ(portal->calls("Close").size(), closes + 1);
    EXPECT_EQ(count(new_log().substr(before), "input session closed"), 1);
  }
}

// ---- the injection thread ----

TEST_F(PortalTyping, TwoPastesAtOnceAreBothTypedOneAfterTheOther) {
  auto eis = serve();
  auto first = std::async(std::launch::async, [] { return send_injection_request(InjectionKind::Paste); });
  auto second = std::async(std::launch::async, [] { return send_injection_request(InjectionKind::Paste); });
  EXPECT_EQ(describe(first.get()), "Done");
  EXPECT_EQ(describe(second.get()), "Done");
  auto twice = kShiftInsert;
  twice.insert(twice.end(), kShiftInsert.begin(), kShiftInsert.end());
  EXPECT_EQ(keys_at(*eis, 8), twice);
  EXPECT_EQ(portal->calls("CreateSession").size(), 1u);
}

TEST_F(PortalTyping, ADisconnectFailsThePasteThatMeetsItAndTheNextPasteOpensAgain) {
  InjectionTiming t;
  t.service_every = 60s;  // nothing reads the connection between the pastes
  auto eis = serve();
  auto next = serve();
  ASSERT_EQ(describe(send_injection_request(InjectionKind::Paste, t)), "Done");
  ASSERT_TRUE(eis->command({{"cmd", "disconnect"}, {"reason", 1}, {"explanation", "bye"}}));
  EXPECT_EQ(describe(send_injection_request(InjectionKind::Paste, t)), "WriteFailed: input connection closed: Error");
  EXPECT_EQ(keys_at(*eis), kShiftInsert);
  // The answer goes out first, then the session is closed.
  EXPECT_TRUE(eventually([&] { return portal->calls("Close").size() == 1; }));
  EXPECT_EQ(describe(send_injection_request(InjectionKind::Paste, t)), "Done");
  EXPECT_EQ(keys_at(*next), kShiftInsert);
  EXPECT_EQ(portal->calls("CreateSession").size(), 2u);
}

TEST_F(PortalTyping, AConnectionThatBreaksWhileIdleIsClosedAndTheNextRequestOpensAgain) {
  InjectionTiming t;
  t.service_every = 200ms;
  t.done_keep = 60s;
  auto eis = serve();
  auto next = serve();
  ASSERT_EQ(describe(send_injection_request(InjectionKind::Open, t)), "Done");
  ASSERT_TRUE(eis->command({{"cmd", "disconnect"}, {"reason", 0}, {"explanation", nullptr}, {"close", true}}));
  ASSERT_TRUE(eventually([&] { return portal->calls("Close").size() == 1; }));
  EXPECT_EQ(count(new_log(), "input connection dropped: input connection closed: Disconnected"), 1) << new_log();
  EXPECT_EQ(describe(send_injection_request(InjectionKind::Paste, t)), "Done");
  EXPECT_EQ(keys_at(*next), kShiftInsert);
}

TEST_F(PortalTyping, RelaxOpensNothingAndLetsAnOpenSessionGoSoon) {
  InjectionTiming t;
  t.done_keep = 300ms;
  t.prepare_keep = 60s;
  auto sender = injection_sender(t);
  ASSERT_TRUE(sender);
  ASSERT_TRUE(sender->send({InjectionKind::Relax, std::nullopt, nullptr}));
  sender.reset();
  // Requests are served in order: when the Open is answered the Relax has been handled.
  auto eis = serve();
  ASSERT_EQ(describe(send_injection_request(InjectionKind::Open, t)), "Done");
  EXPECT_EQ(portal->calls("CreateSession").size(), 1u);

  // Prepare keeps the session for long; Relax lets it close after the short keep.
  post_injection_request(InjectionKind::Prepare);
  post_injection_request(InjectionKind::Relax);
  ASSERT_TRUE(eventually([&] { return portal->calls("Close").size() == 1; }));
  EXPECT_EQ(count(new_log(), "input connection idle; closing"), 1);
  EXPECT_EQ(portal->calls("CreateSession").size(), 1u);
}

TEST_F(PortalTyping, APasteWhoseRequesterGaveUpIsNeverTyped) {
  InjectionTiming t;
  t.answer_wait = 1s;
  portal->configure({{"delays_ms", {{"Start", -1}}}});
  auto eis = serve();
  // (Reconnecting or NeedsPermission by whether an earlier case of the run opened a session.)
  EXPECT_NE(describe(send_injection_request(InjectionKind::Paste, t)).find(": no answer from the desktop within 1s"),
            std::string::npos);
  ASSERT_EQ(portal->release("Start"), 1u);
  ASSERT_TRUE(eventually([&] { return count(new_log(), "paste dropped: its requester stopped waiting") == 1; }));
  // The session did open: the next paste uses it and is the only one typed.
  EXPECT_EQ(describe(send_injection_request(InjectionKind::Paste, t)), "Done");
  EXPECT_EQ(keys_at(*eis), kShiftInsert);
  EXPECT_EQ(portal->calls("CreateSession").size(), 1u);
}

TEST_F(PortalTyping, AForgottenThreadClosesItsSessionAndANewOneTakesOver) {
  auto eis = serve();
  ASSERT_EQ(describe(send_injection_request(InjectionKind::Open)), "Done");
  ASSERT_TRUE(injector_present());
  forget_injector();
  EXPECT_FALSE(injector_present());
  ASSERT_TRUE(eventually([] { return injection_threads_for_tests() == 0; }));
  EXPECT_EQ(portal->calls("Close").size(), 1u);
  auto next = serve();
  EXPECT_EQ(describe(send_injection_request(InjectionKind::Paste)), "Done");
  EXPECT_EQ(keys_at(*next), kShiftInsert);
}

TEST_F(PortalTyping, TheInputConfigurationOpensOnceAndSaysSo) {
  portal->configure({{"restore_token", "from-the-dialog"}});
  auto eis = serve();
  warm_input_session();
  EXPECT_EQ(count(new_log(), "input connection ready\n"), 1);
  EXPECT_EQ(read_bytes(*token_path()), "from-the-dialog");

  // A refusal is said as well; the session is gone for the next request to try again.
  forget_injector();
  ASSERT_TRUE(eventually([] { return injection_threads_for_tests() == 0; }));
  portal->configure({{"codes", {{"Start", 1}}}});
  warm_input_session();
  EXPECT_EQ(count(new_log(),
                  "input connection not ready: the desktop did not grant input access: the user cancelled (response 1)\n"),
            1);
}

}  // namespace
}  // namespace vellamor::test
