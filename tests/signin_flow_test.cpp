// send_code and sign_in end to end: a page calls them through the bridge and the dispatcher, the
// fake service answers, the record lands in the world's real keyring.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api.h"
#include "quota.h"
#include "auth.h"
#include "commands.h"
#include "fakes/fake_service.h"
#include "history.h"
#include "i18n.h"
#include "lib.h"
#include "log.h"
#include "registrations.h"
#include "settings.h"
#include "scoped_env.h"
#include "shell_fixture.h"

using namespace vellamor;
using namespace vellamor::shell;
using namespace std::chrono_literals;
using fakes::FakeService;
using fakes::Reply;
using shelltest::app;
using shelltest::eventually;
using shelltest::mailbox;
using shelltest::Report;
namespace fs = std::filesystem;

namespace {

using test::log_text;

// A window whose page calls commands and reports; "signin" stands in for the sign-in page.
Window open_page(const std::string& label = "signin") {
  // Labels tell the windows apart: a case may have several pages open at once, and TearDown closes
  // only the one labelled "signin", so a page opened under another label is closed by its own
  // case.
  auto w = app().build_window({.label = label, .url = page_url("bridge.html"), .title = label,
                               .inner_size = {400, 476}});
  EXPECT_TRUE(w) << (w ? "" : w.error());
  // Waits for this window's own "loaded" report, since another open page may report the same tag.
  // Without the wait, a script sent by call() could run before the page is ready for it.
  EXPECT_TRUE(mailbox().take([&](const Report& r) { return r.window == label && r.args.value("tag", "") == "loaded"; }));
  return *w;
}
Window open_signin() { return open_page("signin"); }

// Runs one command from the page and brings back its report, matched by tag. The arguments go into
// the script as JSON, which is also a valid script literal; the tag and the name are pasted
// between single quotes as they are, so neither may contain a quote. If no report comes within 60
// s, the failure is recorded and an empty Report is returned.
Report call(Window& w, const std::string& tag, const std::string& name, const json::Sorted& args) {
  EXPECT_TRUE(w.eval("run('" + tag + "', '" + name + "', " + json::dump(args) + ")"));
  auto r = mailbox().take_tag(tag, 60s);
  EXPECT_TRUE(r) << "no answer to " << name;
  return r ? *r : Report{};
}

// The lock lasts only for this expression: the phase is copied out before it is released, so a
// case can compare it without holding up the program.
Phase phase() { return session_state(app())->lock()->phase; }

class Flow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app outlives the single case, so its session state is set up only by the first case that
    // finds none.
    if (!session_state(app())) manage_session(app());
    auth::delete_session();
    std::error_code ec;
    // Clears the history and owner files an earlier case may have left. The error_code overload
    // reports a failure through ec instead of throwing, and ec is not looked at.
    fs::remove_all(*config_dir(), ec);
    set_api_base_for_tests(fake.origin());
    fake.with_state([](FakeService::State& s) { s.quota = {{"credits_remaining", 7}, {"credits_total", 10}}; });
  }
  void TearDown() override {
    // The address is reset here because the fake service is a member of the fixture and is
    // destroyed after TearDown; later calls must not go to its old origin.
    set_api_base_for_tests("");
    auth::delete_session();
    if (auto w = app().window("signin")) (void)w->close();
  }
  FakeService fake;
};

}  // namespace

TEST_F(Flow, SendCodeAnswersNullOrTheTranslatedText) {
  Window w = open_signin();
  Report ok = call(w, "s1", "send_code", {{"email", " me@example.org "}});
  // The default given to value() is the opposite of what is expected, here false, so a report
  // without an "ok" field fails the check instead of passing it.
  EXPECT_EQ(ok.args.value("ok", false), true);
  EXPECT_EQ(ok.args["value"], nullptr);
  auto sent = fake.requests_to("/api/v1/auth/email/send-code");
  ASSERT_EQ(sent.size(), 1u);
  // The command passes the address on with its spaces; trimming is done by the sign-in page before
  // it calls.
  EXPECT_EQ(sent[0].json()["email"], " me@example.org ");
  EXPECT_EQ(sent[0].json()["locale"], ui_locale());

  Report refused = call(w, "s2", "send_code", {{"email", "nobody"}});
  EXPECT_EQ(refused.args.value("ok", true), false);
  EXPECT_EQ(refused.args["error"], t("error.correct_email"));

  Report missing = call(w, "s3", "send_code", json::Sorted::object());
  EXPECT_EQ(missing.args["error"],
            "invalid args `email` for command `send_code`: command send_code missing required key email");
  // Two requests for three calls: the accepted address and "nobody" both reached the service,
  // while the call without an address was refused before anything was sent.
  EXPECT_EQ(fake.requests_to("/api/v1/auth/email/send-code").size(), 2u);
  EXPECT_EQ(log_text().find("send code"), std::string::npos);  // send_code writes no log line
}

TEST_F(Flow, SignInStoresTheRecordClosesTheWindowAndRefreshesTheQuota) {
  // Puts down a history file and a failed phase first, so that the missing file and the Idle phase
  // checked below can only come from the sign-in.
  test::write_bytes(*config_dir() / "history.json", "[]");
  set_phase(app(), Phase::Failed, "something");
  // The call comes from another page, so that its answer survives the sign-in window's closing.
  Window signin = open_signin();
  Window w = open_page("caller");
  Report r = call(w, "i1", "sign_in", {{"email", "me@example.org"}, {"code", "246810"}});
  EXPECT_EQ(r.args.value("ok", false), true) << r.args.dump();
  EXPECT_EQ(r.args["value"], nullptr);

  auto stored = auth::current_session();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->session_token, "tok-1");
  EXPECT_EQ(stored->email, "me@example.org");
  // Waited for, since the window may still be closing when the answer reaches the calling page.
  EXPECT_TRUE(eventually([] { return !app().window("signin").has_value(); }));
  EXPECT_EQ(phase(), Phase::Idle);
  // The new account's history starts empty and is owned by it.
  EXPECT_FALSE(fs::exists(*config_dir() / "history.json"));
  EXPECT_EQ(test::read_bytes(*history_owner_path()), history_owner_digest("user-42"));
  // The quota refresh ran with the new session.
  ASSERT_TRUE(fake.wait_for_requests("/api/v1/user/stats", 1, 30s));
  auto stats = fake.requests_to("/api/v1/user/stats").at(0);
  EXPECT_EQ(stats.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(stats.header("X-Client-ID"), load_client_id().value());
  // Read after the stats request has arrived, so the search for the token and the code covers the
  // sign-in and the start of the refresh.
  auto log = log_text();
  EXPECT_EQ(log.find("tok-1"), std::string::npos);
  EXPECT_EQ(log.find("246810"), std::string::npos);
  EXPECT_TRUE(w.close());

  // Signing in with the sign-in window already closed runs the rest all the same.
  fake.with_state([](FakeService::State& s) {
    // A second account with its own token and user id, so that the checks below cannot pass on
    // what the first sign-in left behind.
    s.next_token = "tok-2";
    s.user_id = "user-43";
  });
  set_phase(app(), Phase::NotSignedIn, "");
  Window again = open_page("caller2");
  Report r2 = call(again, "i2", "sign_in", {{"email", "other@example.org"}, {"code", "246810"}});
  EXPECT_EQ(r2.args.value("ok", false), true) << r2.args.dump();
  EXPECT_EQ(auth::current_session()->session_token, "tok-2");
  EXPECT_EQ(phase(), Phase::Idle);
  EXPECT_EQ(test::read_bytes(*history_owner_path()), history_owner_digest("user-43"));
  EXPECT_TRUE(again.close());
}

TEST_F(Flow, RefusedCodeIsLoggedAndAnsweredWithItsKey) {
  Window w = open_signin();
  Report r = call(w, "i2", "sign_in", {{"email", "me@example.org"}, {"code", "111111"}});
  EXPECT_EQ(r.args.value("ok", true), false);
  EXPECT_EQ(r.args["error"], t("error.request_new_code"));
  // The log gets the service's code, the HTTP status and its message; the page gets only the
  // translated text.
  EXPECT_NE(log_text().find("email sign-in failed: code 1040005 http 400 invalid code"), std::string::npos);
  EXPECT_FALSE(auth::load_session());
  EXPECT_TRUE(app().window("signin").has_value());

  Report missing = call(w, "i3", "sign_in", {{"email", "me@example.org"}});
  EXPECT_EQ(missing.args["error"],
            "invalid args `code` for command `sign_in`: command sign_in missing required key code");
  EXPECT_EQ(log_text().find("111111"), std::string::npos);
}

TEST_F(Flow, ExpiredOrEmptySessionIsRejectedAndNothingChanges) {
  struct Case {
    nlohmann::json session;
    const char* logged;
  };
  // Each session has a single defect. The first has a token but expires at 1000, long past; the
  // second expires at 4102444800, the start of 2100 in Unix seconds, but its token is empty. The
  // logged text shows which check refused it.
  for (const auto& c : {Case{{{"session_token", "t-old"}, {"client_id", "c"}, {"expires_at", 1000}, {"user_id", "u9"}},
                             "email sign-in failed: code 0 http 200 login returned an expired session"},
                        Case{{{"session_token", ""}, {"client_id", "c"}, {"expires_at", 4102444800}, {"user_id", "u9"}},
                             "email sign-in failed: code 0 http 200 login returned an empty session token"}}) {
    // An earlier account with its record, history and owner file is in place, so a rejected
    // sign-in that touched any of the three would show.
    auto previous = auth::Session{"tok-prev", "c", 4102444800, "prev@example.org", "user-prev"};
    ASSERT_TRUE(auth::save_session(previous));
    test::write_bytes(*config_dir() / "history.json", "[{\"id\":\"x\"}]");
    test::write_bytes(*history_owner_path(), history_owner_digest("user-prev"));
    fake.with_state([&](FakeService::State& s) { s.session_override = c.session; });

    Window w = open_signin();
    // The tag is built from the number of requests so far, which the first round's login raises,
    // so the two rounds do not share a tag.
    Report r = call(w, "x" + std::to_string(fake.requests().size()), "sign_in",
                    {{"email", "me@example.org"}, {"code", "246810"}});
    EXPECT_EQ(r.args.value("ok", true), false);
    EXPECT_EQ(r.args["error"], t("error.signin_rejected"));
    EXPECT_NE(log_text().find(c.logged), std::string::npos) << c.logged;
    EXPECT_EQ(auth::load_session(), previous);
    EXPECT_EQ(test::read_bytes(*config_dir() / "history.json"), "[{\"id\":\"x\"}]");
    EXPECT_EQ(test::read_bytes(*history_owner_path()), history_owner_digest("user-prev"));
    EXPECT_TRUE(app().window("signin").has_value());
    (void)w.close();
    // The next round opens a window with the same label, so this one must be gone first.
    EXPECT_TRUE(eventually([] { return !app().window("signin").has_value(); }));
  }
}

TEST_F(Flow, RefusedStatsEndsOnlyTheCurrentSession) {
  // The stored token is refused by the service: the record goes, the phase says so.
  ASSERT_TRUE(auth::save_session({"tok-gone", "c", 4102444800, "a@b.c", "u"}));
  // The fake was not told to accept this token, so it refuses it. The checks follow without
  // waiting, as the refresh has done its work on the record and the phase when it returns; only
  // the window is waited for.
  refresh_quota(app(), *auth::load_session());
  EXPECT_FALSE(auth::load_session());
  EXPECT_EQ(phase(), Phase::NotSignedIn);
  EXPECT_NE(log_text().find("stats: session ended (code 1040102)"), std::string::npos);
  EXPECT_TRUE(eventually([] { return app().window("signin").has_value(); }));
  if (auto w = app().window("signin")) (void)w->close();

  // A refusal of an older token leaves a newer record alone.
  set_phase(app(), Phase::Idle, "");
  ASSERT_TRUE(auth::save_session({"tok-new", "c", 4102444800, "a@b.c", "u"}));
  // The refused token is compared with the stored one: "tok-older" is not "tok-new", so neither
  // the record nor the phase changes.
  refresh_quota(app(), {"tok-older", "c", 4102444800, "a@b.c", "u"});
  EXPECT_EQ(auth::load_session()->session_token, "tok-new");
  EXPECT_EQ(phase(), Phase::Idle);

  // Sign-out deletes the record and forgets what was known about the credits.
  Quota spent;
  update_credit_cache(spent);
  mark_credits_exhausted();
  // Spent credits with no restore time give Redeem; with a restore time still ahead the answer
  // would be Wait, as the next case shows.
  EXPECT_EQ(credit_check(unix_now()).kind, CreditKind::Redeem);
  auth::sign_out_session();
  EXPECT_FALSE(auth::load_session());
  EXPECT_EQ(credit_check(unix_now()).kind, CreditKind::MayRecord);
  auth::sign_out_session();  // nothing stored: silently nothing
}

TEST_F(Flow, SuccessfulRefreshAppliesTheQuota) {
  fake.accept_token("tok-q", "c");
  fake.with_state([](FakeService::State& s) {
    s.quota = {{"credits_remaining", 0}, {"credits_total", 10}, {"credits_restore_at", "2099-01-01T00:00:00Z"},
               {"max_input_seconds", 90}, {"upload_audio_format", "ogg_opus"}, {"upload_streaming", true},
               {"user_id", "user-q"}};
  });
  // The session is handed over without being stored, so the refresh works from its argument and
  // not from the keyring.
  refresh_quota(app(), {"tok-q", "c", 4102444800, "a@b.c", "user-q"});
  EXPECT_TRUE(UPLOAD_OPUS.load());
  EXPECT_TRUE(UPLOAD_STREAMING.load());
  EXPECT_EQ(load_recording_limit(), (RecordingLimit{true, 90}));
  EXPECT_EQ(test::read_bytes(*history_owner_path()), history_owner_digest("user-q"));
  EXPECT_EQ(credit_check(unix_now()).kind, CreditKind::Wait);

  // An unreadable answer, a service error or no answer at all changes none of what was applied.
  fake.next("/api/v1/user/stats", Reply::error(3050001, "busy", 503));
  refresh_quota(app(), {"tok-q", "c", 4102444800, "a@b.c", "user-q"});
  fake.next("/api/v1/user/stats", Reply::drop());
  refresh_quota(app(), {"tok-q", "c", 4102444800, "a@b.c", "user-q"});
  // The total 1.5 makes the answer unreadable. It also says upload_streaming is false, yet the
  // flag stays true below: one bad field discards the whole answer, not just itself.
  fake.with_state([](FakeService::State& s) { s.quota = {{"credits_total", 1.5}, {"upload_streaming", false}}; });
  refresh_quota(app(), {"tok-q", "c", 4102444800, "a@b.c", "user-q"});
  EXPECT_TRUE(UPLOAD_OPUS.load());
  EXPECT_TRUE(UPLOAD_STREAMING.load());
  EXPECT_EQ(load_recording_limit(), (RecordingLimit{true, 90}));
  EXPECT_EQ(credit_check(unix_now()).kind, CreditKind::Wait);

  // A readable answer replaces the earlier one entirely: the format is matched by exact case, so
  // "OGG_OPUS" turns Opus off, and the absent upload_streaming counts as false.
  fake.with_state([](FakeService::State& s) { s.quota = {{"upload_audio_format", "OGG_OPUS"}}; });
  refresh_quota(app(), {"tok-q", "c", 4102444800, "a@b.c", "user-q"});
  EXPECT_FALSE(UPLOAD_OPUS.load());
  EXPECT_FALSE(UPLOAD_STREAMING.load());
  EXPECT_EQ(credit_check(unix_now()).kind, CreditKind::Redeem);  // spent, no restore time
}

TEST_F(Flow, NotifyTellsTheSettingsPageAndRefreshesOnlyWhenSignedIn) {
  Window settings = open_page("settings");
  ASSERT_TRUE(settings.eval("window.addEventListener('quota-changed', () => report({tag: 'qc'}))"));
  notify_quota_changed(app());
  EXPECT_TRUE(mailbox().take_tag("qc", 20s));
  // That no request is made cannot be waited for, so the refresh gets half a second in which it
  // would have shown up.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(fake.requests().empty());

  fake.accept_token("tok-n", "c");
  ASSERT_TRUE(auth::save_session({"tok-n", "c", 4102444800, "a@b.c", "u"}));
  notify_quota_changed(app());
  EXPECT_TRUE(mailbox().take_tag("qc", 20s));
  EXPECT_TRUE(fake.wait_for_requests("/api/v1/user/stats", 1, 30s));
  EXPECT_TRUE(settings.close());
}

TEST(QuotaRow, UnlimitedOrRemainingOfTotal) {
  Quota q;
  q.credits_unlimited = true;
  EXPECT_EQ(quota_row_text(q), t("tray.quota_unlimited"));
  q.credits_unlimited = false;
  // A negative remainder is shown as it stands, "-3" and not 0.
  q.credits_remaining = -3;
  q.credits_total = 100;
  std::string row = quota_row_text(q);
  EXPECT_NE(row.find("-3"), std::string::npos) << row;
  EXPECT_NE(row.find("100"), std::string::npos) << row;
  // A brace left in the row would mean a placeholder of the translated text was not filled in.
  EXPECT_EQ(row.find('{'), std::string::npos) << row;
}

int main(int argc, char** argv) {
  // The commands must be registered before the tests run, because dispatch_command receives each
  // call the pages make through the bridge.
  install_commands();
  return shelltest::run_tests(argc, argv, {.on_command = commands::dispatch_command});
}
