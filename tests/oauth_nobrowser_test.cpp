// A desktop without any handler for https: the browser sign-ins and the reopen command fail with
// `error.no_browser`, and the log says why.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "registrations.h"
#include "api.h"
#include "auth.h"
#include "commands.h"
#include "fakes/fake_service.h"
#include "i18n.h"
#include "log.h"
#include "oauth.h"
#include "platform/runtime.h"
#include "scoped_env.h"
#include "shell_fixture.h"

using namespace vellamor;
using namespace std::chrono_literals;
using shelltest::app;
using shelltest::mailbox;
using shelltest::Report;

namespace {

using test::log_text;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(NoBrowser, SignInFailsWithTheLaunchLineAndTheSlotIsEmptied) {
  fakes::FakeService fake;
  set_api_base_for_tests(fake.origin());
  const std::size_t start = log_text().size();

  // (The log lies beside the test program, shared with the suites that run alongside: only lines
  // that no other suite writes are counted.)
  // Without a sign-in window there is no parent: no launch and no launch line.
  auto r = rt::block_on(oauth::sign_in_with_google(app(), {30s}));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), t("error.no_browser"));
  std::string log = log_text().substr(start);
  EXPECT_EQ(count(log, "sign-in: browser launch failed: "), 0u) << log;
  EXPECT_EQ(count(log, "google sign-in failed: error.no_browser"), 1u) << log;

  auto w = app().build_window({.label = "signin", .url = shell::page_url("bridge.html"), .title = "signin"});
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(mailbox().take([](const Report& rep) { return rep.args.value("tag", "") == "loaded"; }));
  r = rt::block_on(oauth::sign_in_with_apple(app(), {30s}));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), t("error.no_browser"));
  log = log_text().substr(start);
  // The launch line comes first, then the flow's one failure line.
  auto launch = log.find("sign-in: browser launch failed: ");
  auto failed = log.find("apple sign-in failed: error.no_browser");
  ASSERT_NE(launch, std::string::npos) << log;
  EXPECT_LT(launch, failed);
  EXPECT_EQ(count(log, "apple sign-in failed: error.no_browser"), 1u);
  // The URL shown would have carried the ticket: it is not in the log.
  EXPECT_EQ(log.find("apple-ticket"), std::string::npos);
  EXPECT_FALSE(oauth::pending_signin_url());

  // Reopen: the remembered URL cannot be shown either; the launch line and the reopen line.
  auto shown = rt::block_on(oauth::open_signin_url(app(), "https://accounts.example/again"));
  ASSERT_TRUE(shown);
  EXPECT_FALSE(*shown);
  EXPECT_EQ(oauth::pending_signin_url(), "https://accounts.example/again");  // kept until the flow ends
  const std::size_t before = log_text().size();
  auto reopened = rt::block_on(oauth::reopen_signin_browser(app()));
  ASSERT_TRUE(reopened);
  ASSERT_FALSE(*reopened);
  EXPECT_EQ(reopened->error(), t("error.no_browser"));
  log = log_text().substr(before);
  launch = log.find("sign-in: browser launch failed: ");
  auto reopen = log.find("sign-in reopen failed: error.no_browser");
  ASSERT_NE(launch, std::string::npos) << log;
  ASSERT_NE(reopen, std::string::npos) << log;
  EXPECT_LT(launch, reopen);
  EXPECT_EQ(log.find("accounts.example"), std::string::npos);
  oauth::clear_pending_signin();
  (void)w->close();
  set_api_base_for_tests("");
}

int main(int argc, char** argv) {
  install_commands();
  return shelltest::run_tests(argc, argv, {.on_command = commands::dispatch_command});
}
