// E-mail code sign-in against the fake service, with the world's real keyring.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "api.h"
#include "auth.h"
#include "fakes/fake_service.h"
#include "history.h"
#include "settings.h"

using namespace vellamor;
using fakes::FakeService;
using fakes::Reply;
namespace fs = std::filesystem;

namespace {


// Checks e-mail code sign-in from both ends: the request that reached the fake service, and the
// result or error the auth calls hand back. A case first queues a reply with next() or changes the
// fake's state, then calls auth and inspects fake.requests(). SetUp clears the stored session and
// the configuration directory and points the API base at this case's own fake. The client id it
// loads there is what the expected request bodies are built from. TearDown deletes the session
// again, since the keyring outlives the case.
class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come first: outside the world, the lines below would delete the session and
    // configuration of whoever runs the tests.
    if (!std::getenv("VELLAMOR_WORLD")) GTEST_SKIP() << "needs tests/harness/world --keyring";
    auth::delete_session();
    std::error_code ec;
    fs::remove_all(*config_dir(), ec);
    set_api_base_for_tests(fake.origin());
    // Loaded after the directory is removed, so that it is the id the requests will carry.
    client_id = load_client_id().value();
  }
  void TearDown() override {
    set_api_base_for_tests("");
    // googletest runs TearDown after a skipped SetUp too, so the world is checked again before the
    // keyring is touched.
    if (std::getenv("VELLAMOR_WORLD")) auth::delete_session();
  }
  FakeService fake;
  std::string client_id;
};

}  // namespace

TEST_F(SignIn, SendCodeRequestIsExact) {
  ASSERT_TRUE(auth::request_email_code("  me@example.org ", "en"));
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/auth/email/send-code");
  // Compared as text, so key order and spacing count too. The address keeps its spaces: it is sent
  // as typed.
  EXPECT_EQ(r.body, R"({"client_id":")" + client_id +
                        R"(","email":"  me@example.org ","locale":"en","platform":"linux"})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_FALSE(r.header("Authorization").has_value());
  EXPECT_FALSE(r.header("X-Client-ID").has_value());
  EXPECT_FALSE(r.header("Expect").has_value());
}

TEST_F(SignIn, SendCodeAnswers) {
  fake.next("/api/v1/auth/email/send-code", Reply::ok(nlohmann::json::object()));
  EXPECT_TRUE(auth::request_email_code("a@b.c", "zh-CN"));

  // Code 0 alone is not success: an empty object as data passes, null data is an error.
  fake.next("/api/v1/auth/email/send-code", Reply::envelope(0, "ok", nullptr));
  auto no_data = auth::request_email_code("a@b.c", "zh-CN");
  ASSERT_FALSE(no_data);
  EXPECT_EQ(no_data.error().message, "send code returned no data");

  // No reply is queued here, so the fake judges the address itself.
  auto refused = auth::request_email_code("not-an-address", "zh-CN");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 1040004);
  EXPECT_EQ(refused.error().status, 400);
  EXPECT_EQ(error_key(refused.error()), "error.correct_email");

  fake.next("/api/v1/auth/email/send-code", Reply::error(1042902, "too often", 429));
  EXPECT_EQ(error_key(auth::request_email_code("a@b.c", "en").error()), "error.wait_before_retry");

  // With no HTTP answer there is no service code to map; the message names the step and the key
  // falls to the network error.
  fake.next("/api/v1/auth/email/send-code", Reply::drop());
  auto dropped = auth::request_email_code("a@b.c", "en");
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().message.starts_with("send code: ")) << dropped.error().message;
  EXPECT_EQ(error_key(dropped.error()), "error.network");
}

TEST_F(SignIn, LoginRequestAndTheSessionItGives) {
  // Gives the account another address than the typed one, so the e-mail check below can tell which
  // was kept.
  fake.with_state([](FakeService::State& s) { s.session_email = "other@service.example"; });
  auto s = auth::email_login(" Me@Example.org", "246810");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->session_token, "tok-1");
  EXPECT_EQ(s->client_id, client_id);
  EXPECT_EQ(s->email, " Me@Example.org");  // the typed address, not the service's
  EXPECT_EQ(s->user_id, "user-42");
  auto r = fake.requests().at(0);
  EXPECT_EQ(r.target, "/api/v1/auth/email/login");
  EXPECT_EQ(r.body, R"({"client_id":")" + client_id +
                        R"(","email":" Me@Example.org","platform":"linux","verification_code":"246810"})");
  EXPECT_FALSE(r.header("Authorization").has_value());

  auto wrong = auth::email_login("me@example.org", "000000");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, 1040005);
  EXPECT_EQ(wrong.error().status, 400);
  EXPECT_EQ(error_key(wrong.error()), "error.request_new_code");
  EXPECT_EQ(auth::sign_in_failure_line(wrong.error()), "email sign-in failed: code 1040005 http 400 invalid code");
}

TEST_F(SignIn, LoginDataShapes) {
  // Goes through text, so each shape passes the program's own parser before login_data_from_json
  // sees it.
  auto with = [](nlohmann::json data) { return auth::login_data_from_json(json::parse(data.dump()).value()); };
  nlohmann::json session = {{"session_token", "t"}, {"client_id", "c"}, {"expires_at", 4102444800}};
  EXPECT_TRUE(with({{"session", session}}));
  EXPECT_TRUE(with({{"session", session}, {"user", nullptr}}));
  // A null e-mail counts as absent and the unknown key x is ignored; neither spoils the login.
  auto u = with({{"session", session}, {"user", {{"email", nullptr}, {"x", 1}}}});
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->user->email.has_value());
  EXPECT_EQ(with({{"session", session}, {"user", {{"email", "e@x"}}}})->user->email, "e@x");
  EXPECT_FALSE(with({{"user", {{"email", "e@x"}}}}));
  EXPECT_FALSE(with({{"session", session}, {"user", "e@x"}}));
  // Without expires_at the session is refused.
  EXPECT_FALSE(with({{"session", {{"session_token", "t"}, {"client_id", "c"}}}}));
}

TEST_F(SignIn, ExpiredOrEmptySessionIsRejectedBeforeAnythingIsStored) {
  // The first session is expired (1000), the second has an empty token; each is otherwise well
  // formed.
  for (nlohmann::json bad : {nlohmann::json{{"session_token", "t"}, {"client_id", "c"}, {"expires_at", 1000}},
                             nlohmann::json{{"session_token", ""}, {"client_id", "c"}, {"expires_at", 4102444800}}}) {
    fake.with_state([&](FakeService::State& s) { s.session_override = bad; });
    auto r = auth::email_login("me@example.org", "246810");
    ASSERT_FALSE(r);
    EXPECT_EQ(error_key(r.error()), "error.signin_rejected");
    // The service answered with success, so code 0 and status 200 show that the refusal is the
    // client's own.
    EXPECT_EQ(r.error().code, 0);
    EXPECT_EQ(r.error().status, 200);
    EXPECT_EQ(auth::sign_in_failure_line(r.error()).find("email sign-in failed: code 0 http 200 login returned"), 0u);
    EXPECT_EQ(auth::sign_in_failure_line(r.error()).find("\"t\""), std::string::npos);
  }
}

TEST_F(SignIn, NoClientIdMeansNoRequest) {
  // A configuration directory that cannot be created.
  std::ofstream(std::string(std::getenv("VELLAMOR_WORLD")) + "/blocker") << "x";
  std::string old = std::getenv("XDG_CONFIG_HOME");
  // The parent is a regular file, so no directory can be made below it. SetUp has already loaded
  // an id, so the calls must look it up anew to fail here.
  setenv("XDG_CONFIG_HOME", (std::string(std::getenv("VELLAMOR_WORLD")) + "/blocker/config").c_str(), 1);
  auto sent = auth::request_email_code("a@b.c", "en");
  auto login = auth::email_login("a@b.c", "246810");
  // Restored before the assertions, because a failing ASSERT returns at once and would leave later
  // cases with the unusable directory.
  setenv("XDG_CONFIG_HOME", old.c_str(), 1);
  ASSERT_FALSE(sent);
  ASSERT_FALSE(login);
  EXPECT_EQ(error_key(sent.error()), "error.network");
  EXPECT_EQ(sent.error().status, 0);
  EXPECT_TRUE(fake.requests().empty());
}
