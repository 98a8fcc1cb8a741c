// Session renewal against the fake service and the world's real keyring: the due rule, the
// outcomes of one renewal, and the renewal thread with shortened timings.
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "registrations.h"
#include "api.h"
#include "auth.h"
#include "renewal.h"
#include "commands.h"
#include "fakes/fake_service.h"
#include "lib.h"
#include "log.h"
#include "scoped_env.h"
#include "shell_fixture.h"

using namespace vellamor;
using namespace std::chrono_literals;
using fakes::FakeService;
using fakes::Reply;
using shelltest::app;
using shelltest::eventually;

namespace {

using test::log_text;

Phase phase() { return session_state(app())->lock()->phase; }

constexpr std::int64_t far = 4102444800;  // 2100-01-01

class Renewal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!session_state(app())) manage_session(app());
    set_phase(app(), Phase::Idle, "");
    auth::delete_session();
    set_api_base_for_tests(fake.origin());
    log_start = log_text().size();
  }
  void TearDown() override {
    // No token that the fake issued or accepted reaches the log.
    std::string log = new_log();
    fake.with_state([&](FakeService::State& s) {
      for (const auto& a : s.accounts) EXPECT_EQ(log.find(a.token), std::string::npos) << a.token;
    });
    set_api_base_for_tests("");
    auth::delete_session();
    if (auto w = app().window("signin")) (void)w->close();
  }
  std::string new_log() { return log_text().substr(std::min(log_start, log_text().size())); }
  // A stored record whose token the fake accepts.
  auth::Session sign_in_as(const std::string& token) {
    fake.accept_token(token, "cid");
    auth::Session s{token, "cid", far, "me@example.org", "user-7"};
    EXPECT_TRUE(auth::save_session(s));
    return s;
  }

  FakeService fake;
  std::size_t log_start = 0;
};

}  // namespace

TEST(RenewalDue, SixHoursOfWallClockOrAClockSetBack) {
  using std::chrono::system_clock;
  const auto last = system_clock::time_point(std::chrono::seconds(1'700'000'000));
  const std::pair<system_clock::duration, bool> cases[] = {
      {0s, false},
      {600s, false},
      {21599s, false},
      {21599s + 999ms, false},  // fractions are dropped
      {21600s, true},
      {21600s + 1ms, true},
      {90000s, true},
      {-60s, true},  // the clock was set back
      {-1ms, true},
  };
  for (const auto& [elapsed, due] : cases)
    EXPECT_EQ(auth::renewal_due(last, last + elapsed, 21600s), due) << elapsed.count();
  EXPECT_EQ(auth::kRenewalTiming.check, 600s);
  EXPECT_EQ(auth::kRenewalTiming.period, 21600s);
}

TEST_F(Renewal, ANewTokenIsStoredAndLogged) {
  auto old = sign_in_as("tok-a");
  auth::renew_session(app(), old);
  auto stored = auth::load_session();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->session_token, "tok-renewed");
  EXPECT_EQ(stored->email, "me@example.org");  // the fake renews with an empty e-mail
  EXPECT_EQ(stored->user_id, "user-42");
  EXPECT_NE(new_log().find("session renewed; now valid until " + std::to_string(stored->expires_at)), std::string::npos)
      << new_log();
  auto sent = fake.requests_to("/api/v1/auth/refresh");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-a");
  EXPECT_EQ(sent[0].header("X-Client-ID"), "cid");
  EXPECT_EQ(sent[0].body, "{}");
}

TEST_F(Renewal, AnswersThatStoreNothingNew) {
  // The same token with a later expiry: nothing is stored and nothing logged.
  auto old = sign_in_as("tok-same");
  fake.with_state([](FakeService::State& s) {
    s.refresh_override = nlohmann::json{{"session_token", "tok-same"}, {"client_id", "cid"}, {"expires_at", far + 99}};
  });
  auth::renew_session(app(), old);
  EXPECT_EQ(auth::load_session(), old);
  EXPECT_EQ(new_log().find("session renew"), std::string::npos);

  // Empty e-mail and user id: the old record's are kept; the rest is the new record's.
  fake.with_state([](FakeService::State& s) {
    s.refresh_override = nlohmann::json{
        {"session_token", "tok-new"}, {"client_id", "cid-2"}, {"expires_at", far + 5}, {"email", ""}, {"user_id", ""}};
  });
  auth::renew_session(app(), old);
  EXPECT_EQ(auth::load_session(), (auth::Session{"tok-new", "cid-2", far + 5, "me@example.org", "user-7"}));
}

TEST_F(Renewal, FailuresKeepTheRecordAndAreLoggedWithCodeAndStatus) {
  auto old = sign_in_as("tok-f");
  struct Case {
    Reply reply;
    const char* logged;
  };
  Case cases[] = {
      {Reply::error(3050001, "busy", 503), "session renewal failed, will retry: code 3050001 status 503"},
      {Reply::drop(), "session renewal failed, will retry: code 0 status 0"},
      {Reply::garbage(502), "session renewal failed, will retry: code 0 status 502"},
      {Reply::envelope(0, "ok", nullptr, 200, true), "session renewal failed, will retry: code 0 status 200"},
  };
  for (auto& c : cases) {
    fake.next("/api/v1/auth/refresh", std::move(c.reply));
    auth::renew_session(app(), old);
    EXPECT_NE(new_log().find(c.logged), std::string::npos) << c.logged;
    EXPECT_EQ(auth::load_session(), old);
  }
  EXPECT_EQ(phase(), Phase::Idle);
}

TEST_F(Renewal, ARefusedSessionEndsOnlyWhenItIsStillTheStoredOne) {
  // The service no longer knows the token: the record goes and the sign-in window opens.
  auth::Session gone{"tok-unknown", "cid", far, "me@example.org", "user-7"};
  ASSERT_TRUE(auth::save_session(gone));
  auth::renew_session(app(), gone);
  EXPECT_FALSE(auth::load_session());
  EXPECT_EQ(phase(), Phase::NotSignedIn);
  EXPECT_NE(new_log().find("session renewal: session ended (code 1040102)"), std::string::npos);
  EXPECT_TRUE(eventually([] { return app().window("signin").has_value(); }));
  (void)app().window("signin")->close();
  EXPECT_TRUE(eventually([] { return !app().window("signin").has_value(); }));

  // After a sign-in to another account: nothing deleted, logged or opened.
  set_phase(app(), Phase::Idle, "");
  auto other = sign_in_as("tok-other");
  log_start = log_text().size();
  auth::renew_session(app(), gone);
  EXPECT_EQ(auth::load_session(), other);
  EXPECT_EQ(phase(), Phase::Idle);
  EXPECT_EQ(new_log().find("session renewal"), std::string::npos);
  EXPECT_FALSE(app().window("signin").has_value());
}

TEST_F(Renewal, ASignOutWhileTheAnswerIsHeldBackStoresNothing) {
  auto old = sign_in_as("tok-held");
  std::promise<void> release;
  auto released = release.get_future().share();
  fake.route("POST", "/api/v1/auth/refresh", [released](const fakes::RecordedRequest&) {
    released.wait();
    return Reply::ok({{"session", {{"session_token", "tok-late"}, {"client_id", "cid"}, {"expires_at", far}}}});
  });
  std::thread renewal([&] { auth::renew_session(app(), old); });
  ASSERT_TRUE(fake.wait_for_requests("/api/v1/auth/refresh", 1, 30s));
  auth::sign_out_session();
  release.set_value();
  renewal.join();
  EXPECT_FALSE(auth::load_session());
  EXPECT_EQ(new_log().find("session renew"), std::string::npos);
}

TEST_F(Renewal, TheThreadRenewsAtOnceAndThenEachPeriod) {
  sign_in_as("tok-t1");
  fake.with_state([](FakeService::State& s) { s.refresh_token = ""; });  // the same token: stores nothing
  {
    // With an hour's period only the first attempt, made at once, can send anything.
    std::jthread hourly([](std::stop_token stop) { auth::run_session_renewal(app(), {100ms, 3600s}, stop); });
    ASSERT_TRUE(fake.wait_for_requests("/api/v1/auth/refresh", 1, 30s));
  }
  fake.clear_requests();
  std::jthread thread([](std::stop_token stop) { auth::run_session_renewal(app(), {100ms, 1s}, stop); });
  ASSERT_TRUE(fake.wait_for_requests("/api/v1/auth/refresh", 3, 30s));
  auto sent = fake.requests_to("/api/v1/auth/refresh");
  EXPECT_GE(sent[2].received_at - sent[1].received_at, 900ms);  // one period apart, not one check
  thread.request_stop();
}

TEST_F(Renewal, TheThreadDefersDuringARoundAndIsQuietWhileSignedOut) {
  sign_in_as("tok-t2");
  fake.with_state([](FakeService::State& s) { s.refresh_token = ""; });
  set_phase(app(), Phase::Listening, "");
  std::jthread thread([](std::stop_token stop) { auth::run_session_renewal(app(), {100ms, 1s}, stop); });
  ASSERT_TRUE(eventually([&] { return new_log().find("session renewal deferred: a round is in flight") != std::string::npos; }));
  EXPECT_TRUE(fake.requests_to("/api/v1/auth/refresh").empty());
  set_phase(app(), Phase::Working, "");
  ASSERT_TRUE(eventually([&] {
    auto log = new_log();
    auto first = log.find("session renewal deferred");
    return log.find("session renewal deferred", first + 1) != std::string::npos;
  }));
  EXPECT_TRUE(fake.requests_to("/api/v1/auth/refresh").empty());
  set_phase(app(), Phase::Idle, "");
  ASSERT_TRUE(fake.wait_for_requests("/api/v1/auth/refresh", 1, 30s));

  // Signed out: the due checks send nothing and log nothing; after a new sign-in they go on.
  auth::sign_out_session();
  fake.clear_requests();
  log_start = log_text().size();
  std::this_thread::sleep_for(2500ms);  // two due times pass; "nothing" has no event to wait for
  EXPECT_TRUE(fake.requests_to("/api/v1/auth/refresh").empty());
  EXPECT_EQ(new_log().find("session renewal"), std::string::npos);
  sign_in_as("tok-t3");
  ASSERT_TRUE(fake.wait_for_requests("/api/v1/auth/refresh", 1, 30s));
  EXPECT_EQ(fake.requests_to("/api/v1/auth/refresh")[0].header("Authorization"), "Bearer tok-t3");
  thread.request_stop();
}

int main(int argc, char** argv) {
  install_commands();
  return shelltest::run_tests(argc, argv, {.on_command = commands::dispatch_command});
}
