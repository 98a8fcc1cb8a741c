// What the rest of the program asks of the injection thread, on the real shell: the phases that
// start and end a round, and the input configuration after a sign-in. The typing route is fixed
// once per process, so ctest runs this program twice: with XDG_SESSION_TYPE=wayland and the
// fake RemoteDesktop portal (the PortalRoute cases), and on X11 (the X11Route cases).
#include <fstream>
#include <sstream>

#include "auth.h"
#include "ei_fixture.h"
#include "fakes/fake_portal.h"
#include "input_session_injector.h"
#include "lib.h"
#include "linux_launch.h"
#include "log.h"
#include "scoped_env.h"
#include "shell_fixture.h"

using namespace vellamor;
using namespace std::chrono_literals;
using shelltest::app;
using test::eventually;

namespace {

using test::log_text;

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class PortalRoute : public ::testing::Test {
 protected:
  test::FakePortal portal;
  std::unique_ptr<fakes::FakeEis> eis;

  void SetUp() override {
    if (!session_state(app())) manage_session(app());
    eis = portal.serve_eis({.keymap = test::keymap_file("us", test::us_keymap())});
  }
  void TearDown() override {
    forget_injector();
    EXPECT_TRUE(eventually([] { return injection_threads_for_tests() == 0; }, 30s));
  }
};

// First of its suite: no injection thread has run in this process yet.
TEST_F(PortalRoute, ListeningGetsTheSessionReadyAndTheHideTimersIdleLetsItGo) {
  ASSERT_FALSE(injector_present());
  ASSERT_EQ(injection_threads_for_tests(), 0);
  set_phase(app(), Phase::Listening, "");
  EXPECT_TRUE(injector_present());
  ASSERT_TRUE(eventually([&] { return count(log_text(), "input connection open in") == 1; }));
  EXPECT_EQ(portal.calls("CreateSession").size(), 1u);

  // A failed round returns to Idle through the hide timer alone; its Relax lets the session go
  // a few seconds later instead of keeping it for the rest of Prepare's two minutes.
  set_phase(app(), Phase::Failed, "x");
  arm_hide_timer(app(), 0s);
  ASSERT_TRUE(eventually([&] { return portal.calls("Close").size() == 1; }, 30s));
  EXPECT_EQ(session_state(app())->lock()->phase, Phase::Idle);
  EXPECT_EQ(count(log_text(), "input connection idle; closing"), 1);
}

TEST_F(PortalRoute, ASignInStartsTheInputConfiguration) {
  const auto before = log_text().size();
  auth::complete_sign_in(app());
  ASSERT_TRUE(eventually([&] { return count(log_text().substr(before), "input connection ready\n") == 1; }));
  EXPECT_EQ(portal.calls("ConnectToEIS").size(), 1u);
}

TEST(X11Route, NothingReachesAnInjectionThread) {
  if (!session_state(app())) manage_session(app());
  const auto before = log_text().size();
  set_phase(app(), Phase::Listening, "");
  set_phase(app(), Phase::Idle, "");
  warm_input_session();
  auth::complete_sign_in(app());
  EXPECT_TRUE(eventually([&] {
    return count(log_text().substr(before), "input route: x11, no permission needed\n") == 2;
  }));
  EXPECT_FALSE(injector_present());
  EXPECT_EQ(injection_threads_for_tests(), 0);
}

}  // namespace

int main(int argc, char** argv) {
  // An installed program logs into the world's private state directory.
  override_current_exe_for_tests(std::filesystem::path("/usr/bin/vellamor"));
  return shelltest::run_tests(argc, argv, {});
}
