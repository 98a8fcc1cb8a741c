// A desktop without any handler for https registered with GIO: the URL goes to `xdg-open` when
// PATH has one; without it the browser sign-ins and the reopen command fail with
// `error.no_browser`, and the log says why.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
using shelltest::eventually;
using shelltest::mailbox;
using shelltest::Report;

namespace {

using test::log_text;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The sign-in window that parents the launch: a plain page of the test set.
shell::Window open_signin_window() {
  auto w = app().build_window({.label = "signin", .url = shell::page_url("bridge.html"), .title = "signin"});
  EXPECT_TRUE(w) << w.error();
  EXPECT_TRUE(mailbox().take([](const Report& rep) { return rep.args.value("tag", "") == "loaded"; }));
  return *w;
}

// A fake `xdg-open` first on PATH. Each run writes its arguments, one per line after their
// count, to launch.<n>, then stays until the test writes into the pipe `release` (a minute at
// most), then leaves finished.<n>.
class FakeXdgOpen {
 public:
  FakeXdgOpen() {
    const auto dir = tmp_.path();
    EXPECT_EQ(::mkfifo((dir / "release").c_str(), 0600), 0);
    test::write_bytes(dir / "xdg-open",
                      "#!/bin/sh\n"
                      "n=$(ls '" + dir.string() + "' | grep -c '^launch\\.')\n"
                      "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" + dir.string() + "/part'\n"
                      "mv '" + dir.string() + "/part' '" + dir.string() + "/launch.'$n\n"
                      "timeout 60 head -n 1 '" + dir.string() + "/release' > /dev/null\n"
                      "touch '" + dir.string() + "/finished.'$n\n");
    std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    env_.set("PATH", dir.string() + ":" + (path ? path : "/usr/bin:/bin"));
  }
  // What run n got: its argument count, then each argument.
  std::string launch(int n) const { return test::read_bytes(tmp_.path() / ("launch." + std::to_string(n))); }
  bool finished(int n) const { return std::filesystem::exists(tmp_.path() / ("finished." + std::to_string(n))); }
  // Lets the waiting run go, once it is reading the pipe.
  void release() {
    int fd = -1;
    EXPECT_TRUE(eventually([&] { return (fd = ::open((tmp_.path() / "release").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
    if (fd < 0) return;
    EXPECT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
  }

 private:
  test::TempDir tmp_;
  test::ScopedEnv env_;
};

}  // namespace

TEST(NoBrowser, XdgOpenOnPathShowsTheUrlWholeWithoutBeingWaitedFor) {
  FakeXdgOpen opener;
  auto w = open_signin_window();
  const std::size_t start = log_text().size();
  // Characters a shell would act on, and blanks: the opener must get them as they stand, as one
  // argument.
  const std::string url = "https://accounts.example/auth?state=a b&x=$(touch pwned);'\"`id`*";
  auto shown = rt::block_on(oauth::open_signin_url(app(), url));
  ASSERT_TRUE(shown);
  EXPECT_TRUE(*shown) << shown->error().message;
  // Answered while the opener still runs.
  EXPECT_FALSE(opener.finished(0));
  EXPECT_TRUE(eventually([&] { return !opener.launch(0).empty(); }));
  EXPECT_EQ(opener.launch(0), "1\n" + url + "\n");
  std::string log = log_text().substr(start);
  EXPECT_EQ(count(log, "sign-in: browser opened by xdg-open (the default handler failed: "), 1u) << log;
  EXPECT_EQ(log.find("accounts.example"), std::string::npos);
  opener.release();
  EXPECT_TRUE(eventually([&] { return opener.finished(0); }));

  // The reopen link takes the same way.
  auto reopened = rt::block_on(oauth::reopen_signin_browser(app()));
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(*reopened) << reopened->error();
  EXPECT_TRUE(eventually([&] { return !opener.launch(1).empty(); }));
  EXPECT_EQ(opener.launch(1), "1\n" + url + "\n");
  opener.release();
  EXPECT_TRUE(eventually([&] { return opener.finished(1); }));

  // Text that xdg-open would take for an option never reaches it.
  shown = rt::block_on(oauth::open_signin_url(app(), "--version"));
  ASSERT_TRUE(shown);
  ASSERT_FALSE(*shown);
  EXPECT_EQ(shown->error().message, "error.no_browser");
  EXPECT_NE(log_text().find("sign-in: browser launch failed: "), std::string::npos);
  EXPECT_EQ(opener.launch(2), "");
  oauth::clear_pending_signin();
  (void)w.close();
  EXPECT_TRUE(eventually([] { return !app().window("signin"); }));
}

TEST(NoBrowser, SignInFailsWithTheLaunchLineAndTheSlotIsEmptied) {
  // Neither a default handler nor xdg-open: PATH leads nowhere.
  test::TempDir empty;
  test::ScopedEnv env;
  env.set("PATH", empty.path().string());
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

  auto w = open_signin_window();
  r = rt::block_on(oauth::sign_in_with_apple(app(), {30s}));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), t("error.no_browser"));
  log = log_text().substr(start);
  // The launch line comes first, then the flow's one failure line.
  auto launch = log.find("sign-in: browser launch failed: ");
  EXPECT_NE(log.find("; xdg-open: ", launch), std::string::npos) << log;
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
  (void)w.close();
  EXPECT_TRUE(eventually([] { return !app().window("signin"); }));
  set_api_base_for_tests("");
}

TEST(NoBrowser, XdgOpenIsTakenOnlyFromAnAbsoluteDirectoryOfPath) {
  // An empty element and a relative one name places in the working directory, where anyone may
  // have put an `xdg-open`: planted there (and in `relbin`), it must never run.
  test::TempDir work;
  const auto dir = work.path();
  auto plant = [&](const std::filesystem::path& where, const std::string& name) {
    test::write_bytes(where / "xdg-open",
                      "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (dir / ("ran." + name)).string() + "'\n");
    std::filesystem::permissions(where / "xdg-open", std::filesystem::perms::owner_all);
  };
  plant(dir, "cwd");
  plant(dir / "relbin", "relbin");
  plant(dir / "abs", "abs");
  std::filesystem::create_directories(dir / "none");
  const std::string abs = (dir / "abs").string(), none = (dir / "none").string();

  struct Cwd {
    std::filesystem::path before = std::filesystem::current_path();
    ~Cwd() { std::filesystem::current_path(before); }
  } restore;
  std::filesystem::current_path(dir);
  auto w = open_signin_window();
  struct Case {
    std::string path;
    bool shown;  // by the xdg-open in `abs`
  };
  const Case cases[] = {
      {":relbin:" + none, false},
      {"relbin:" + none + ":", false},
      {"./relbin:.:" + none, false},
      {":relbin::" + abs, true},
      {"relbin:" + abs + ":", true},
  };
  int runs = 0;
  for (const auto& c : cases) {
    test::ScopedEnv env;
    env.set("PATH", c.path);
    const std::string url = "https://accounts.example/auth?case=" + std::to_string(&c - cases);
    auto shown = rt::block_on(oauth::open_signin_url(app(), url));
    ASSERT_TRUE(shown);
    EXPECT_EQ(bool(*shown), c.shown) << c.path;
    if (!c.shown) {
      EXPECT_EQ(shown->error().message, "error.no_browser") << c.path;
      continue;
    }
    ++runs;
    EXPECT_TRUE(eventually([&] {
      return test::read_bytes(dir / "ran.abs").find(url + "\n") != std::string::npos;
    })) << c.path;
  }
  oauth::clear_pending_signin();
  // The last launch's opener has run, so one started by any launch before it would have left
  // its mark by now.
  EXPECT_EQ(std::ranges::count(test::read_bytes(dir / "ran.abs"), '\n'), runs);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran.cwd"));
  EXPECT_FALSE(std::filesystem::exists(dir / "ran.relbin"));
  (void)w.close();
  EXPECT_TRUE(eventually([] { return !app().window("signin"); }));
}

int main(int argc, char** argv) {
  install_commands();
  return shelltest::run_tests(argc, argv, {.on_command = commands::dispatch_command});
}
