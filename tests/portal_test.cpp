// The talk key through the GlobalShortcuts portal, on the real shell: the fake portal
// (python3-dbus) on the world's session bus, where the route choice finds it, and on buses of
// the tests' own that they take away to end a bound session; real rounds with the world's keyring,
// the paced PulseAudio capture and the fake service; the tray over the fake StatusNotifierWatcher.
//
// The cases run in order in one process: the route, its fallback and the configure slot are the
// process's own, as in the program. The case with the real round comes last: its session stays
// bound on the world's bus for the rest of the process.
//
// Run with PORTAL_TEST_TYPING=ei, the world's bus has the RemoteDesktop portal instead, so that the
// keys of the pastes go out over EI to a fake EIS server; the shortcuts portal is then on a bus of
// the case's own.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "api.h"
#include "auth.h"
#include "build_config.h"
#include "fakes/fake_service.h"
#include "fakes/fake_shortcuts.h"
#include "history.h"
#include "hotkey_commands.h"
#include "hotkey_route.h"
#include "hotkey_start.h"
#include "i18n.h"
#include "input_route.h"
#include "lib.h"
#include "log.h"
#include "paste.h"
#include "phase.h"
#include "platform/runtime.h"
#include "portal.h"
#include "quota.h"
#include "registrations.h"
#include "round.h"
#include "round_fixture.h"
#include "scoped_env.h"
#include "settings.h"
#include "settings_window.h"
#include "shell_fixture.h"
#include "talk_key.h"
#include "tray.h"

using namespace vellamor;
using namespace std::chrono_literals;
using namespace shelltest;
using test::FakeGnomeSettings;
using test::FakeShortcuts;
using test::PrivateBus;
using test::log_text;
using Json = nlohmann::json;

namespace {

constexpr const char* kAppId = "app.vellamor.PortalTest";
const char* const kTyping = std::getenv("PORTAL_TEST_TYPING");
const bool kTypingOverEi = kTyping && std::string_view(kTyping) == "ei";

// The portal on the world's bus for the whole process: the route choice asks it on first use.
FakeShortcuts& world_portal() {
  static FakeShortcuts portal;
  return portal;
}

// With PORTAL_TEST_TYPING=ei, the desktop the keys go to, on the world's bus in the portal's stead.
test::EiDesktop& ei_desktop() {
  static test::EiDesktop desktop;
  return desktop;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

Phase phase() { return session_state(app())->lock()->phase; }

shell::Window open_settings_page() {
  if (auto w = app().window(kSettingsLabel)) return *w;
  auto w = app().build_window({.label = kSettingsLabel, .url = shell::page_url("bridge.html"), .title = "settings",
                               .inner_size = {320, 240}});
  EXPECT_TRUE(w) << (w ? "" : w.error());
  EXPECT_TRUE(mailbox().take([](const Report& r) { return r.window == kSettingsLabel && r.args.value("tag", "") == "loaded"; }));
  return *w;
}

// The settings page reports each hotkey-changed event.
void listen_for_changes() {
  auto w = open_settings_page();
  ASSERT_TRUE(w.eval("if (!window.heard) { window.heard = true;"
                     " window.addEventListener('hotkey-changed', () => run('hotkey-changed', 'nothing')); }"
                     "run('listening', 'nothing');"));
  ASSERT_TRUE(mailbox().take_tag("listening"));
  while (mailbox().take_tag("hotkey-changed", 0ms)) {
  }
}

bool page_told(std::chrono::milliseconds limit = 20s) { return mailbox().take_tag("hotkey-changed", limit).has_value(); }

std::string status_display() { return hotkey_status()["display"]; }

// A portal session run on a bus of the test's own, on a thread, with its own edge channel.
class BusSession {
 public:
  explicit BusSession(PortalTiming timing = kPortalTiming) : timing_(timing) {}
  ~BusSession() { end(); }

  PrivateBus& bus() { return bus_; }
  FakeShortcuts& portal() { return portal_; }

  void start(std::string trigger = "<Ctrl><Alt>space") {
    auto [tx, rx] = rt::unbounded<HotkeyEdge>();
    edges_ = std::move(rx);
    ended_ = std::async(std::launch::async, [address = bus_.address(), trigger, tx = std::move(tx), timing = timing_]() mutable {
      auto c = dbus::Connection::open(address);
      if (!c) return "connect: " + c.error();
      return run_shortcuts_session_on(*c, trigger, std::move(tx), app(), timing);
    });
  }
  // The session's end text, waited for.
  std::string result(std::chrono::seconds limit = 60s) {
    if (!ended_.valid()) return "<not started>";
    if (ended_.wait_for(limit) != std::future_status::ready) return "<still running>";
    return ended_.get();
  }
  bool bound() { return eventually([] { return configure_sender().has_value(); }); }
  // The next edge within `limit`, or nothing.
  std::optional<HotkeyEdge> edge(std::chrono::milliseconds limit = 20s) {
    auto e = edges_.recv_blocking(limit);
    return e ? std::optional<HotkeyEdge>(*e) : std::nullopt;
  }
  rt::Recv<HotkeyEdge> raw_edge(std::chrono::milliseconds limit) { return edges_.recv_blocking(limit); }
  // The edges for a router of rounds; edge() has none after this.
  rt::Receiver<HotkeyEdge> take_edges() { return std::move(edges_); }
  // Takes the bus away: a bound session ends.
  void end() {
    bus_.kill();
    if (ended_.valid()) ended_.wait();
  }

 private:
  PortalTiming timing_;
  PrivateBus bus_;
  FakeShortcuts portal_{bus_.address()};
  rt::Receiver<HotkeyEdge> edges_;
  std::future<std::string> ended_;
};

// The rounds' session and the status window, once per process.
void prepare_shell() {
  static bool once = [] {
    manage_session(app());
    EXPECT_TRUE(app().build_window({.label = "hud", .url = shell::page_url("bridge.html"), .title = "hud",
                                    .inner_size = {480, 148}, .visible = false}));
    return true;
  }();
  (void)once;
}

class PortalRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    prepare_shell();
    world_portal().reset();
    set_route_override_for_tests(std::nullopt);
    ASSERT_EQ(current_hotkey_route(), HotkeyRoute::Portal);
    Settings s;
    s.hotkey = "Ctrl+Alt+Space";
    ASSERT_TRUE(write_settings(s));
    mark_ = log_text().size();
  }
  void TearDown() override { set_route_override_for_tests(std::nullopt); }
  std::string log() const { return log_text().substr(mark_); }
  bool logged(const std::string& what, std::chrono::milliseconds limit = 20s) const {
    return eventually([&] { return log().find(what) != std::string::npos; }, limit);
  }
  std::size_t mark_ = 0;
};

}  // namespace

TEST(PortalTrigger, TheTalkKeyTextInThePortalsNotation) {
  struct Case {
    std::string text, trigger;
  };
  for (const Case& c : std::vector<Case>{
           {"Ctrl+Alt+Space", "<Ctrl><Alt>space"},
           {"Ctrl+Shift+KeyD", "<Ctrl><Shift>d"},
           {"Super+F9", "<Super>F9"},
           {"Alt+Digit1", "<Alt>1"},
           {"Ctrl+Enter", "<Ctrl>Return"},
           {"Fn+KeyA", "<fn>a"},
           {" ctrl + shift + KeyD ", "<Ctrl><Shift>d"},
           {"CTRL+ALT+x", "<Ctrl><Alt>x"},
           {"Ctrl++KeyA", "<Ctrl>a"},
           {"KeyA", "a"},
           {"", ""},
           {"+", ""},
           {"Ctrl+Key", "<Ctrl>"},
           {"Ctrl+Digit", "<Ctrl>"},
           {"Ctrl+Dig", "<Ctrl>Dig"},
           {"Ctrl+keyA", "<Ctrl>keyA"},
           {"Ctrl+F1", "<Ctrl>F1"},
           {"Shift+Backspace", "<Shift>BackSpace"},
           {"Win+KeyA", "<win>a"},
           {"Control+Option+Command+Meta+ArrowUp", "<Ctrl><Alt><Super><Super>Up"},
           {"Cmd+ArrowDown", "<Super>Down"},
           {"Alt+ArrowLeft", "<Alt>Left"},
           {"Alt+ArrowRight", "<Alt>Right"},
           {"Ctrl+Slash", "<Ctrl>Slash"},
           {"Ctrl+Digit12", "<Ctrl>12"},
       }) {
    EXPECT_EQ(to_portal_trigger(c.text), c.trigger) << '"' << c.text << '"';
  }
}

TEST_F(PortalRoute, ABindingAsksForTheTalkKeyPublishesTheDesktopsDescriptionAndFollowsItsChanges) {
  listen_for_changes();
  set_portal_trigger_description("");
  BusSession s;
  // A Response for another request before each right one; CreateSession's before its reply.
  s.portal().configure({{"stray", {"CreateSession", "BindShortcuts"}}});
  s.start();
  ASSERT_TRUE(s.bound());
  EXPECT_EQ(portal_trigger_description(), "Press <Ctrl><Alt>space");
  EXPECT_EQ(status_display(), "Press <Ctrl><Alt>space");
  EXPECT_EQ(hotkey_label(), "Press <Ctrl><Alt>space");
  EXPECT_TRUE(page_told());

  auto created = s.portal().calls("CreateSession");
  ASSERT_EQ(created.size(), 1u);
  const Json options = created[0]["args"][0];
  const std::string token = options.value("handle_token", "");
  EXPECT_TRUE(std::regex_match(token, std::regex("vellamor_[0-9a-f]{32}"))) << token;
  EXPECT_EQ(options.value("session_handle_token", ""), token);
  EXPECT_EQ(options.value("app_id", ""), build::kAppId);
  auto bound = s.portal().calls("BindShortcuts");
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0]["session"], s.portal().session());
  const std::string description = lookup_string(resolve_ui_locale(load_settings().ui_locale), "portal.shortcut_description");
  EXPECT_EQ(bound[0]["args"], Json::parse(R"([[["push-to-talk", {"description": ")" + description +
                                          R"(", "preferred_trigger": "<Ctrl><Alt>space"}]], "", {}])"));

  // A change for another session is not ours; one for ours replaces the description.
  s.portal().changed("/org/freedesktop/portal/desktop/session/other/x", "Press F12");
  EXPECT_FALSE(page_told(1500ms));
  EXPECT_EQ(portal_trigger_description(), "Press <Ctrl><Alt>space");
  s.portal().changed("", "Press Super+D");
  EXPECT_TRUE(page_told());
  EXPECT_EQ(portal_trigger_description(), "Press Super+D");
  EXPECT_EQ(status_display(), "Press Super+D");

  // The bus goes away: the loop ends, the description and the configure slot are emptied and the
  // page is told.
  s.end();
  EXPECT_EQ(s.result(), "portal message loop: " + std::string(dbus::kLostConnection));
  EXPECT_EQ(portal_trigger_description(), "");
  EXPECT_FALSE(configure_sender());
  EXPECT_TRUE(page_told());
  EXPECT_EQ(hotkey_label(), t("hotkey.not_bound"));
}

TEST_F(PortalRoute, ASessionHandleAsTextBindsAndAMissingDescriptionLeavesTheSlotEmpty) {
  set_portal_trigger_description("stale");
  BusSession s;
  s.portal().configure({{"handle", "s"}, {"bind_results", "no_description"}});
  s.start("<Super>F9");
  ASSERT_TRUE(s.bound());
  EXPECT_EQ(portal_trigger_description(), "");
  EXPECT_EQ(status_display(), "");
  auto bound = s.portal().calls("BindShortcuts");
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0]["session"], s.portal().session());
  EXPECT_EQ(bound[0]["args"][0][0][1]["preferred_trigger"], "<Super>F9");
}

TEST_F(PortalRoute, MalformedOrRefusedAnswersEndTheSessionWithTheirTexts) {
  BusSession s;
  struct Case {
    Json config;
    std::string text;  // the whole text, or its start when it ends with "*"
  };
  for (const Case& c : std::vector<Case>{
           {{{"handle", "missing"}}, "missing shortcuts session"},
           {{{"handle", "invalid"}}, "missing shortcuts session"},
           {{{"handle", "number"}}, "missing shortcuts session"},
           {{{"bind_results", "empty"}}, "BindShortcuts response has no shortcuts"},
           {{{"bind_results", "not_list"}}, "BindShortcuts response has no shortcuts"},
           {{{"bind_results", "not_struct"}}, "invalid shortcut entry"},
           {{{"bind_results", "no_id"}}, "missing shortcut id"},
           {{{"bind_results", "no_props"}}, "missing shortcut properties"},
           {{{"fail", {"CreateSession"}}}, "CreateSession: org.freedesktop.portal.Error.Failed: CreateSession refused"},
           {{{"fail", {"BindShortcuts"}}}, "BindShortcuts: org.freedesktop.portal.Error.Failed: BindShortcuts refused"},
           {{{"codes", {{"CreateSession", 2}}}}, "CreateSession: " + t("hotkey.cancelled")},
           {{{"codes", {{"BindShortcuts", 1}}}}, "BindShortcuts: " + t("hotkey.cancelled")},
       }) {
    SCOPED_TRACE(c.config.dump());
    s.portal().reset();
    s.portal().configure(c.config);
    set_portal_trigger_description("");
    s.start();
    EXPECT_EQ(s.result(), c.text);
    // Failures before the binding touch neither the description nor the configure slot.
    EXPECT_EQ(portal_trigger_description(), "");
    EXPECT_FALSE(configure_sender());
  }
}

TEST_F(PortalRoute, ARequestWithoutAResponseTimesOutAndIsClosed) {
  PortalTiming quick;
  quick.response_wait = 1s;
  BusSession s(quick);
  for (std::string method : {"CreateSession", "BindShortcuts"}) {
    SCOPED_TRACE(method);
    s.portal().reset();
    s.portal().configure({{"delays_ms", {{method, -1}}}});
    s.start();
    EXPECT_EQ(s.result(), method + ": timed out");
    auto closes = s.portal().calls("Close");
    ASSERT_EQ(closes.size(), 1u);
    const std::string path = closes[0]["args"][0];
    EXPECT_EQ(path.rfind("/org/freedesktop/portal/desktop/request/", 0), 0u) << path;
  }
}

TEST_F(PortalRoute, ACancelFallsBackToTheManualRouteOnceAndTheRouterEnds) {
  listen_for_changes();
  for (std::string method : {"CreateSession", "BindShortcuts"}) {
    SCOPED_TRACE(method);
    set_route_override_for_tests(std::nullopt);
    world_portal().reset();
    world_portal().configure({{"codes", {{method, 1}}}});
    const std::size_t mark = log_text().size();
    set_phase(app(), Phase::Failed, "before");
    auto [tx, rx] = rt::unbounded<HotkeyEdge>();
    auto router = std::async(std::launch::async, [rx = std::move(rx)]() mutable { route_hotkey_edges(std::move(rx), app()); });
    run_portal_shortcuts("Ctrl+Alt+Space", std::move(tx), app());
    const std::string text = log_text().substr(mark);
    EXPECT_NE(text.find("portal shortcuts: " + method + ": " + t("hotkey.cancelled")), std::string::npos) << text;
    EXPECT_EQ(count(text, "portal route failed; falling back to manual binding"), 1u) << text;
    EXPECT_EQ(current_hotkey_route(), HotkeyRoute::Manual);
    EXPECT_EQ(detected_hotkey_route(), HotkeyRoute::Portal);
    EXPECT_EQ(hotkey_status()["route"], "manual");
    EXPECT_EQ(phase(), Phase::Idle);
    EXPECT_TRUE(page_told());
    EXPECT_EQ(router.wait_for(20s), std::future_status::ready) << "the router did not end";

    // A second failure while already manual: logged and told, but no second fallback.
    world_portal().reset();
    world_portal().configure({{"codes", {{method, 1}}}});
    set_phase(app(), Phase::Failed, "still");
    auto [tx2, rx2] = rt::unbounded<HotkeyEdge>();
    run_portal_shortcuts("Ctrl+Alt+Space", std::move(tx2), app());
    const std::string again = log_text().substr(mark);
    EXPECT_EQ(count(again, "portal shortcuts: " + method), 2u) << again;
    EXPECT_EQ(count(again, "portal route failed; falling back to manual binding"), 1u) << again;
    EXPECT_EQ(phase(), Phase::Failed);
    EXPECT_TRUE(page_told());
  }
  set_phase(app(), Phase::Idle, "");
}

TEST_F(PortalRoute, ActivatedAndDeactivatedBecomeOnePressAndOneReleasePerHold) {
  PortalTiming timing;
  // Longer than the shipped 700 ms, so that a loaded machine pacing our repeats does not end a
  // hold by the watchdog; the rule is the same.
  timing.release_after = 2000ms;
  BusSession s(timing);
  s.start();
  ASSERT_TRUE(s.bound());

  // One Activated alone: the press, then the watchdog's release, never before release_after.
  auto sent = std::chrono::steady_clock::now();
  s.portal().activate();
  EXPECT_EQ(s.edge(), HotkeyEdge::Press);
  EXPECT_EQ(s.edge(), HotkeyEdge::Release);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, timing.release_after);
  // A Deactivated after the watchdog's release, and one without a press, send nothing.
  s.portal().deactivate();
  s.portal().deactivate();
  EXPECT_FALSE(s.edge(1s));

  // Repeats every 300 ms keep one press; Deactivated ends it.
  s.portal().activate();
  EXPECT_EQ(s.edge(), HotkeyEdge::Press);
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(300ms);
    s.portal().activate();
  }
  s.portal().deactivate();
  EXPECT_EQ(s.edge(), HotkeyEdge::Release);
  EXPECT_FALSE(s.edge(2s)) << "more than one press and one release";

  // Other shortcuts and other sessions are ignored, also by the watchdog's clock.
  s.portal().activate("something-else");
  s.portal().activate("push-to-talk", "/org/freedesktop/portal/desktop/session/other/x");
  EXPECT_FALSE(s.edge(1s));
  sent = std::chrono::steady_clock::now();
  s.portal().activate();
  EXPECT_EQ(s.edge(), HotkeyEdge::Press);
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(300ms);
    s.portal().activate("something-else");
    s.portal().deactivate("push-to-talk", "/org/freedesktop/portal/desktop/session/other/x");
  }
  EXPECT_EQ(s.edge(), HotkeyEdge::Release);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, timing.release_after);

  // The bus goes away while the key is held: the loop ends with its text and no release.
  s.portal().activate();
  EXPECT_EQ(s.edge(), HotkeyEdge::Press);
  s.end();
  EXPECT_EQ(s.result(), "portal message loop: " + std::string(dbus::kLostConnection));
  auto last = s.raw_edge(5s);
  EXPECT_FALSE(last) << "an edge after the end";
  if (!last) {
    EXPECT_EQ(last.error(), rt::RecvError::closed);
  }
}

// Only the portal speaks for the portal: its signals sent by another connection on the bus,
// broadcast or addressed to us, answer no request, press and release nothing and describe nothing.
// Each forged signal is followed by a genuine one whose effect shows that the forged one has been
// dispatched already.
TEST_F(PortalRoute, ThePortalsSignalsFromAnyOtherConnectionAreIgnored) {
  PortalTiming timing;
  timing.release_after = 120s;  // only Deactivated ends a press here
  BusSession s(timing);
  // A refusing Response from elsewhere goes ahead of each genuine one.
  s.portal().configure({{"forge", {"CreateSession", "BindShortcuts"}}});
  s.start();
  ASSERT_TRUE(s.bound()) << "a forged Response was taken for the portal's: " << s.result(1s);
  EXPECT_EQ(portal_trigger_description(), "Press <Ctrl><Alt>space");

  s.portal().forge("Activated", "", "push-to-talk");
  s.portal().changed("", "Press mark 1");
  ASSERT_TRUE(eventually([] { return portal_trigger_description() == "Press mark 1"; }));
  EXPECT_FALSE(s.edge(0ms)) << "a forged Activated pressed the talk key";

  s.portal().forge("ShortcutsChanged", "", "Press forged");
  s.portal().activate();
  EXPECT_EQ(s.edge(), HotkeyEdge::Press);
  EXPECT_EQ(portal_trigger_description(), "Press mark 1");

  s.portal().forge("Deactivated", "", "push-to-talk");
  s.portal().changed("", "Press mark 2");
  ASSERT_TRUE(eventually([] { return portal_trigger_description() == "Press mark 2"; }));
  EXPECT_FALSE(s.edge(0ms)) << "a forged Deactivated released the talk key";
  s.portal().deactivate();
  EXPECT_EQ(s.edge(), HotkeyEdge::Release);
  EXPECT_FALSE(s.edge(0ms));
  s.end();
}

TEST_F(PortalRoute, ConfigureOffThePortalRouteAnswersTheSystemHintAndSendsNothing) {
  for (HotkeyRoute route : {HotkeyRoute::Native, HotkeyRoute::Device, HotkeyRoute::Manual}) {
    SCOPED_TRACE(route_name(route));
    set_route_override_for_tests(route);
    auto r = rt::block_on(configure_hotkey());
    ASSERT_FALSE(r.has_value() && r->has_value());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->error(), t("hotkey.system_hint"));
  }
  EXPECT_EQ(log(), "") << "nothing is logged";
  EXPECT_TRUE(world_portal().calls().empty());
}

TEST_F(PortalRoute, ConfigureBeforeTheBindingFailsNamingTheUnboundKey) {
  ASSERT_FALSE(configure_sender());
  auto r = rt::block_on(configure_hotkey());
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error(), t("hotkey.failed"));
  EXPECT_TRUE(logged("hotkey.failed: " + t("hotkey.not_bound")));
}

TEST_F(PortalRoute, ConfigureAsksThePortalOrGnomeSettingsAndAnswersInOrder) {
  BusSession s;
  FakeGnomeSettings gnome(s.bus().address());
  s.start();
  ASSERT_TRUE(s.bound());
  const std::string session = s.portal().session();

  // Version 2: the portal's own dialog. Two requests queued at once are answered in order.
  s.portal().configure({{"configure_delay_ms", 500}});
  auto sender = configure_sender();
  ASSERT_TRUE(sender);
  auto [tx1, rx1] = rt::oneshot<Result<void>>();
  auto [tx2, rx2] = rt::oneshot<Result<void>>();
  ASSERT_TRUE(sender->send(ConfigureRequest{std::move(tx1)}));
  ASSERT_TRUE(sender->send(ConfigureRequest{std::move(tx2)}));
  auto first = rx1.recv_blocking(20s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first) << first->error();
  EXPECT_FALSE(rx2.recv_blocking(200ms)) << "the second answer came with the first";
  auto second = rx2.recv_blocking(20s);
  ASSERT_TRUE(second);
  EXPECT_TRUE(*second) << second->error();
  auto configured = s.portal().calls("ConfigureShortcuts");
  ASSERT_EQ(configured.size(), 2u);
  EXPECT_EQ(configured[0]["session"], session);
  EXPECT_EQ(configured[0]["args"], Json::parse(R"(["", {}])"));
  // The command as the settings page calls it: null on success.
  s.portal().configure({{"configure_delay_ms", 0}});
  auto page = open_settings_page();
  ASSERT_TRUE(page.eval("run('configured', 'configure_hotkey', {})"));
  auto answered = mailbox().take_tag("configured");
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->args.value("ok", false)) << answered->args.dump();
  EXPECT_TRUE(answered->args["value"].is_null()) << answered->args.dump();

  // Version 1: GNOME Settings' applications panel on a GNOME desktop, else the text that the
  // desktop cannot do it.
  s.portal().configure({{"version", 1}});
  struct Case {
    std::optional<std::string> desktop;
    bool gnome;
  };
  std::size_t activations = 0;
  for (const Case& c : std::vector<Case>{{"ubuntu:GNOME", true}, {"gnome", true}, {"KDE", false},
                                         {" GNOME", false}, {std::nullopt, false}, {"GNOME-Flashback:GNOME", true}}) {
    SCOPED_TRACE(c.desktop.value_or("<unset>"));
    test::ScopedEnv env;
    env.put("XDG_CURRENT_DESKTOP", c.desktop);
    auto r = request_portal_configuration();
    if (c.gnome) {
      EXPECT_TRUE(r) << r.error();
      ++activations;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), t("hotkey.system_unavailable"));
    }
    EXPECT_EQ(gnome.activations().size(), activations);
  }
  auto asked = gnome.activations();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0]["action"], "launch-panel");
  EXPECT_EQ(asked[0]["signature"], "(sav)");
  EXPECT_EQ(asked[0]["parameter"], Json::parse(std::string(R"([["applications", [")") + build::kAppId + R"("]]])"));
  EXPECT_EQ(s.portal().calls("ConfigureShortcuts").size(), 3u) << "version 1 does not call ConfigureShortcuts";

  // A version that is not an unsigned number, and a refused ConfigureShortcuts, are the replies.
  s.portal().configure({{"version", "2"}});
  auto odd = request_portal_configuration();
  ASSERT_FALSE(odd);
  EXPECT_NE(odd.error().find("unexpected type"), std::string::npos) << odd.error();
  s.portal().configure({{"version", 2}, {"fail", {"ConfigureShortcuts"}}});
  auto refused = request_portal_configuration();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "org.freedesktop.portal.Error.Failed: ConfigureShortcuts refused");
  auto via_command = rt::block_on(configure_hotkey());
  ASSERT_TRUE(via_command.has_value() && !via_command->has_value());
  EXPECT_EQ(via_command->error(), t("hotkey.failed"));
  EXPECT_TRUE(logged("hotkey.failed: org.freedesktop.portal.Error.Failed: ConfigureShortcuts refused"));
}

TEST_F(PortalRoute, ConfigureGivesUpOnALoopThatDoesNotAnswerAndTheLoopGoesOn) {
  PortalTiming timing;
  timing.configure_call = 10s;  // the loop's own call waits longer than the command
  BusSession s(timing);
  s.start();
  ASSERT_TRUE(s.bound());
  s.portal().configure({{"configure_delay_ms", 3000}});
  PortalTiming impatient;
  impatient.configure_wait = 1s;
  auto r = rt::block_on(configure_hotkey(impatient));
  ASSERT_TRUE(r.has_value() && !r->has_value());
  EXPECT_EQ(r->error(), t("hotkey.failed"));
  EXPECT_TRUE(logged("hotkey.failed: no answer from the portal shortcuts loop: timed out"));
  // The late reply is dropped; the loop serves the next request and still turns signals into edges.
  s.portal().configure({{"configure_delay_ms", 0}});
  auto next = request_portal_configuration();
  EXPECT_TRUE(next) << next.error();
  s.portal().activate();
  EXPECT_EQ(s.edge(), HotkeyEdge::Press);
  s.portal().deactivate();
  EXPECT_EQ(s.edge(), HotkeyEdge::Release);
}

// ----- The program's start on the portal route, with a real round -----------------------------

namespace {

fakes::FakeService& service() {
  static fakes::FakeService f;
  return f;
}

std::string sni_script() { return std::string(std::getenv("VELLAMOR_SOURCE_DIR")) + "/tests/fakes/sni_watcher.py"; }

// The tray built over the fake watcher; its exported root labels.
std::vector<std::string> tray_labels() {
  static std::string item = [] {
    const std::string state = std::string(std::getenv("VELLAMOR_WORLD") ? std::getenv("VELLAMOR_WORLD") : "/tmp") + "/sni-items";
    sh("python3 '" + sni_script() + "' watch '" + state + "' >/dev/null 2>&1 &");
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(state + ".ready"); })) << "watcher did not start";
    auto built = build_tray(app());
    EXPECT_TRUE(built) << (built ? "" : built.error());
    std::string line;
    EXPECT_TRUE(eventually([&] {
      std::ifstream in(state);
      return static_cast<bool>(std::getline(in, line));
    })) << "the tray never registered";
    return line;
  }();
  auto parsed = Json::parse(sh("python3 '" + sni_script() + "' menu " + item), nullptr, false);
  std::vector<std::string> out;
  if (parsed.is_discarded()) return out;
  for (const auto& c : parsed["menu"]["children"]) out.push_back(c.value("label", ""));
  return out;
}

struct Snapshot {
  std::uint64_t round;
  bool capture;
};
Snapshot snap() {
  auto h = session_state(app())->lock();
  return {h->round, h->capture.has_value()};
}

}  // namespace

TEST_F(PortalRoute, TheStartBindsTellsThePagesAndTheTrayAndAPressRunsARealRound) {
  ASSERT_NO_FATAL_FAILURE(test::sign_in_for_rounds(service(), "tok-P"));
  set_portal_trigger_description("");
  ASSERT_FALSE(tray_labels().empty());
  listen_for_changes();

  ASSERT_TRUE(app().run_on_main_and_wait([] { start_talk_key(app()); }));
  ASSERT_TRUE(eventually([] { return portal_trigger_description() == "Press <Ctrl><Alt>space"; }));
  EXPECT_TRUE(page_told());
  const std::string hint = t_with("tray.hold_to_talk", "hotkey", "Press <Ctrl><Alt>space");
  EXPECT_TRUE(eventually([&] {
    auto labels = tray_labels();
    return !labels.empty() && labels[0] == hint;
  })) << hint;

  // A hold at the portal is one round: the press starts it through the router, the release ends
  // it. (Which release, Deactivated or the watchdog's on a slow machine, is the loop's business.)
  const auto before = snap().round;
  world_portal().activate();
  EXPECT_TRUE(eventually([] { return snap().capture; })) << "no round started";
  world_portal().deactivate();
  EXPECT_TRUE(eventually([] { return !snap().capture; })) << "the round did not end";
  EXPECT_EQ(snap().round, before + 1);
  // Leave no round to the end of the process.
  test::leave_no_round();
}

// ----- The portal route with its keys typed over EI (PORTAL_TEST_TYPING=ei) ---------------------

namespace {

class PortalRouteOverEi : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kTypingOverEi) GTEST_SKIP() << "needs the world with the RemoteDesktop portal (PORTAL_TEST_TYPING=ei)";
    prepare_shell();
    set_route_override_for_tests(HotkeyRoute::Portal);
    ASSERT_NO_FATAL_FAILURE(test::sign_in_for_rounds(service(), "tok-E"));
    mark_ = log_text().size();
  }
  void TearDown() override {
    if (!kTypingOverEi) return;
    test::leave_no_round();
    set_phase(app(), Phase::Idle, "");
    set_route_override_for_tests(std::nullopt);
    test::EiDesktop::close_session();
  }
  std::string log() const { return log_text().substr(mark_); }
  bool logged(const std::string& what, std::chrono::milliseconds limit = 20s) const {
    return eventually([&] { return log().find(what) != std::string::npos; }, limit);
  }
  std::size_t mark_ = 0;
};

}  // namespace

// EI types beside the user's keys, so the shortcut activated for a newer round right as an older
// text's keys are about to go out would combine with them. The keys are held back: the text waits
// for that round's release and goes out then, once, and that round's own text after it.
TEST_F(PortalRouteOverEi, AShortcutActivatedRightBeforeTheKeysMakesThePasteWaitForThatRound) {
  ASSERT_EQ(current_input_route(), InputRoute::Portal);
  if (auto h = history_path()) std::filesystem::remove(*h);
  // The fake sends no repeats while the shortcut is held, only Deactivated at its release.
  PortalTiming held_until_deactivated;
  held_until_deactivated.release_after = 60s;
  BusSession session(held_until_deactivated);
  session.start();
  ASSERT_TRUE(session.bound());
  // The edges start and end rounds as the program's router makes them; it ends with the session.
  std::thread router([edges = session.take_edges()]() mutable { route_hotkey_edges(std::move(edges), app()); });
  struct EndSession {
    BusSession& session;
    std::thread& router;
    ~EndSession() {
      session.end();
      router.join();
    }
  } end_session{session, router};

  test::ScriptedPolish answers(service(), {{"First sentence.", false}, {" Second sentence.", false}});
  const auto typed_before = ei_desktop().keys().size();
  const auto first = snap().round;
  std::atomic<bool> activated{false};
  set_before_keys_hook_for_tests([&] {
    if (activated.exchange(true)) return;
    session.portal().activate();
    EXPECT_TRUE(eventually([&] { return snap().capture && snap().round == first + 2; })) << "no newer round";
  });
  struct NoHook {
    ~NoHook() { set_before_keys_hook_for_tests({}); }
  } no_hook;

  {
    test::Speech speech;
    session.portal().activate();
    ASSERT_TRUE(eventually([] { return snap().capture; })) << "no round started";
    std::this_thread::sleep_for(1500ms);
    session.portal().deactivate();
    ASSERT_TRUE(eventually([] { return !snap().capture; }));
  }
  ASSERT_TRUE(eventually([&] { return activated.load(); }, 30s)) << log();
  ASSERT_TRUE(eventually([&] { return snap().capture && snap().round == first + 2; })) << log();
  std::optional<test::Speech> speech(std::in_place);
  EXPECT_TRUE(logged("the text waits for that round")) << log();
  std::this_thread::sleep_for(1000ms);
  // No key went out while the newer round's shortcut was held, and nothing is written yet.
  EXPECT_EQ(ei_desktop().keys().size(), typed_before) << log();
  auto records = load_history();
  ASSERT_EQ(records.size(), 1u) << log();
  EXPECT_FALSE(records[0].written);
  EXPECT_EQ(log().find("injection ok"), std::string::npos) << log();

  session.portal().deactivate();
  speech.reset();
  EXPECT_TRUE(eventually([&] { return count(log(), "injection ok") == 2; }, 40s)) << log();
  EXPECT_TRUE(eventually([] { return phase() == Phase::Idle; }, 30s)) << log();
  // Each text once: one Shift+Insert each.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ei_desktop().keys_since(typed_before), test::EiDesktop::shift_inserts(2));
  records = load_history();
  ASSERT_EQ(records.size(), 2u) << log();
  EXPECT_EQ(records[0].text, " Second sentence.");
  EXPECT_EQ(records[1].text, "First sentence.");
  EXPECT_TRUE(records[0].written && records[1].written);
  EXPECT_EQ(log().find(t("error.write_failed")), std::string::npos) << log();
}

int main(int argc, char** argv) {
  if (kTypingOverEi) (void)ei_desktop();
  else (void)world_portal();
  install_commands();
  return shelltest::run_tests(argc, argv, {.app_id = kAppId, .on_command = commands::dispatch_command});
}
