// The talk-key commands off the native route: a session whose desktop portal offers
// GlobalShortcuts (a fake portal on the world's bus, XDG_SESSION_TYPE=wayland) is on the portal
// route; there, and after its fall-back to the manual route, the desktop owns the binding.
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/bus_peer.h"
#include "hotkey_commands.h"
#include "hotkey_route.h"
#include "i18n.h"
#include "launcher_path.h"
#include "log.h"
#include "scoped_env.h"
#include "settings.h"
#include "talk_key.h"

using namespace vellamor;
namespace fs = std::filesystem;

namespace {

using test::log_text;

// GoogleTest runs SetUp once before the first test and TearDown after the last, so a single fake
// portal serves the whole process and the tests here share the route that it leads to.
class FakePortal : public ::testing::Environment {
 public:
  void SetUp() override {
    portal_ = test::start_fake("portal_introspect.py", {"shortcuts", dir_.path().string()},
                               (dir_.path() / "ready").string());
    ASSERT_GT(portal_.pid(), 0);
  }
  void TearDown() override { portal_.stop(); }

 private:
  test::TempDir dir_;
  test::ChildProcess portal_;
};

// Registered during static initialisation, which is before RUN_ALL_TESTS. GoogleTest takes
// ownership of the object, so nothing here deletes it.
const auto* const kPortal = ::testing::AddGlobalTestEnvironment(new FakePortal);

shell::App no_app;

// Raw bytes, not parsed settings, so that a mere change of formatting also counts as a change to
// the file.
std::string settings_bytes() { return test::read_bytes(*settings_path()); }

struct Status {
  std::string route, display, detail, command;
  bool keyboard_help;
};

// Uses EXPECT for the key check because ASSERT needs a function that returns void.
Status status() {
  json::Ordered s = hotkey_status();
  // Exactly these keys, in byte order.
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"command", "detail", "display", "keyboard_help", "route"}));
  return {s["route"], s["display"], s["detail"], s["command"], s["keyboard_help"]};
}

// An accepted key has no error to read, so it is recorded as a failure and gives "".
std::string refusal(const std::string& raw) {
  auto r = set_hotkey(no_app, raw);
  EXPECT_FALSE(r) << raw << " was accepted";
  return r ? "" : r.error();
}

class HotkeyRoutes : public ::testing::Test {
 protected:
  // The settings file is shared by the tests, so each one starts from a known stored key.
  void SetUp() override {
    Settings s;
    s.hotkey = "Ctrl+Alt+Space";
    ASSERT_TRUE(write_settings(s));
  }
};

}  // namespace

TEST_F(HotkeyRoutes, OnThePortalRouteTheDesktopOwnsTheKeyButProtectionAndParsingComeFirst) {
  ASSERT_EQ(current_hotkey_route(), HotkeyRoute::Portal);
  const std::string before = settings_bytes();
  const auto log_before = log_text().size();
  struct Case {
    std::string raw, answer;
  };
  // Ctrl+KeyV gets the protected answer although the desktop owns the binding; Ctrl+KeyB parses
  // and is not protected, so it reaches the hint about the desktop.
  for (const Case& c : std::vector<Case>{
           {"Ctrl+KeyV", t("hotkey.protected")},
           {"Ctrl+Shift+KeyS", t("hotkey.protected")},
           {"Ctrl+KeyB", t("hotkey.system_hint")},
           {"Alt+F9", t("hotkey.system_hint")},
           {"Meta+KeyA", t_with("error.hotkey_unparsable", "raw", "Meta+KeyA")},
           {"Ctrl+", t_with("error.hotkey_unparsable", "raw", "Ctrl+")},
       }) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(refusal(c.raw), c.answer);
  }
  EXPECT_EQ(settings_bytes(), before);
  EXPECT_EQ(log_text().size(), log_before) << "refusals write no log line";
  // The key held in memory must survive the refusals too, not just the file.
  EXPECT_EQ(*configured_hotkey().lock(), (ParsedHotkey{kModControl | kModAlt, "Space"}));

  // The status shows the desktop's trigger, "" until the desktop reported one.
  set_portal_trigger_description("");
  Status s = status();
  EXPECT_EQ(s.route, "portal");
  EXPECT_EQ(s.display, "");
  EXPECT_EQ(s.detail, "");
  EXPECT_EQ(s.command, "");
  EXPECT_FALSE(s.keyboard_help);
  set_portal_trigger_description("Press Ctrl+Alt+D");
  EXPECT_EQ(status().display, "Press Ctrl+Alt+D");
  // The description outlives the test, so it is emptied again here.
  set_portal_trigger_description("");
}

TEST_F(HotkeyRoutes, OnTheManualRouteTheStatusGivesTheCommandToBindQuotedForTheShell) {
  ASSERT_EQ(current_hotkey_route(), HotkeyRoute::Portal);
  fall_back_to_manual_route();
  ASSERT_EQ(current_hotkey_route(), HotkeyRoute::Manual);
  EXPECT_EQ(refusal("Ctrl+KeyB"), t("hotkey.system_hint"));
  EXPECT_EQ(refusal("Ctrl+KeyV"), t("hotkey.protected"));

  struct Case {
    std::string exe, command;
  };
  // Inside single quotes the shell takes a quote only by leaving them: o'neil becomes 'o'\''neil',
  // which closes, adds an escaped quote and reopens. A path that ends in a quote therefore ends in
  // '\'''. The lone byte E9 turns into the three bytes EF BF BD.
  for (const Case& c : std::vector<Case>{
           {"/opt/dictation/app.AppImage", "'/opt/dictation/app.AppImage' toggle"},
           {"/home/o'neil/app", "'/home/o'\\''neil/app' toggle"},
           {"/tmp/two words/it's 'x'", "'/tmp/two words/it'\\''s '\\''x'\\''' toggle"},
           // Bytes that are not UTF-8 become the replacement character.
           {"/tmp/caf\xE9/app", "'/tmp/caf\xEF\xBF\xBD/app' toggle"},
       }) {
    SCOPED_TRACE(c.exe);
    override_current_exe_for_tests(fs::path(c.exe));
    Status s = status();
    EXPECT_EQ(s.route, "manual");
    EXPECT_EQ(s.display, t("hotkey.system_managed"));
    EXPECT_EQ(s.detail, t("hotkey.manual_banner"));
    EXPECT_EQ(s.command, c.command);
    EXPECT_FALSE(s.keyboard_help);
  }
  override_current_exe_for_tests(std::nullopt);
  // Leaves no override behind for tests that run later in this process.
  set_route_override_for_tests(std::nullopt);
}

TEST_F(HotkeyRoutes, OffTheNativeRouteTheStatusShowsTheStoredTextEvenWhenItDoesNotParse) {
  Settings s;
  s.hotkey = "Ctrl+IntlBackslash";
  ASSERT_TRUE(write_settings(s));
  // This route has to show the stored text itself, not the default key that stands in when the
  // text does not parse.
  set_route_override_for_tests(HotkeyRoute::Device);
  EXPECT_EQ(status().display, "Ctrl+IntlBackslash");
  EXPECT_EQ(status().route, "device");
  set_route_override_for_tests(std::nullopt);
}
