// The talk-key label and the trigger description, on routes reached through the test override
// (no detection runs in this process).
#include <gtest/gtest.h>

#include "hotkey_route.h"
#include "i18n.h"
#include "scoped_env.h"

using namespace vellamor;
using test::ScopedEnv;
using test::TempDir;
using test::write_bytes;

namespace {

class HotkeyLabel : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("XDG_CONFIG_HOME", tmp.path().string());
    env.set("HOME", tmp.path().string());
  }
  void TearDown() override {
    set_route_override_for_tests(std::nullopt);
    set_portal_trigger_description("");
  }
  void store_hotkey(const std::string& text) {
    write_bytes(tmp.path() / "Vellamor/settings.json", "{\"hotkey\": \"" + text + "\"}");
  }
  TempDir tmp;
  ScopedEnv env;
};

TEST_F(HotkeyLabel, EveryRouteButPortalShowsTheStoredTextAsItStands) {
  for (HotkeyRoute route : {HotkeyRoute::Native, HotkeyRoute::Device, HotkeyRoute::Manual}) {
    SCOPED_TRACE(std::string(route_name(route)));
    set_route_override_for_tests(route);
    set_portal_trigger_description("<Super>F9");  // the portal's description is not theirs
    EXPECT_EQ(hotkey_label(), "Ctrl+Alt+Space") << "no settings file: the default";
    store_hotkey("Ctrl+Bogus+");  // does not parse, shown anyway
    EXPECT_EQ(hotkey_label(), "Ctrl+Bogus+");
    store_hotkey("Super+KeyK");  // read afresh on every call
    EXPECT_EQ(hotkey_label(), "Super+KeyK");
    std::filesystem::remove(tmp.path() / "Vellamor/settings.json");
  }
}

TEST_F(HotkeyLabel, PortalShowsTheTriggerDescriptionOrNotBound) {
  set_route_override_for_tests(HotkeyRoute::Portal);
  store_hotkey("Ctrl+Alt+Space");
  const std::string not_bound = t("hotkey.not_bound");
  ASSERT_NE(not_bound, "hotkey.not_bound") << "the key has a translation";
  EXPECT_EQ(portal_trigger_description(), "");
  EXPECT_EQ(hotkey_label(), not_bound);
  set_portal_trigger_description("Press Ctrl+Alt+T");
  EXPECT_EQ(portal_trigger_description(), "Press Ctrl+Alt+T");
  EXPECT_EQ(hotkey_label(), "Press Ctrl+Alt+T");
  set_portal_trigger_description("");  // the portal session ended
  EXPECT_EQ(hotkey_label(), not_bound);
}

}  // namespace
