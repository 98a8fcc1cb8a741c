// Promotion codes against the fake service and the world's real keyring: the checks of an offer,
// the codes refused before any request, the ticket and its redemption, the failure texts, and a
// session that the service ended.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "api.h"
#include "auth.h"
#include "build_config.h"
#include "commands.h"
#include "fakes/fake_service.h"
#include "i18n.h"
#include "lib.h"
#include "log.h"
#include "promotion.h"
#include "registrations.h"
#include "scoped_env.h"
#include "shell_fixture.h"

using namespace vellamor;
using namespace std::chrono_literals;
using fakes::FakeService;
using fakes::Reply;
using shelltest::app;
using shelltest::eventually;
using shelltest::mailbox;
using shelltest::Report;

namespace {

using test::log_text;

// Every session stored by these tests carries this Unix time in seconds, so none of them runs out
// during a test and a lost session comes from what the test did.
constexpr std::int64_t far = 4102444800;  // 2100-01-01
const std::string kPreview = "/api/v1/billing/promotion-codes/preview";
const std::string kRedeem = "/api/v1/billing/promotion-codes/redeem";

// Reads the phase under the lock, which lasts until the return expression ends. The state must
// exist by then; SetUp sees to that.
Phase phase() { return session_state(app())->lock()->phase; }

// nlohmann::json keeps object keys sorted, so this object holds credits, expires_after_days, kind.
// The order kind, credits, expires_after_days expected in the command's answer is therefore made
// by the command, not copied from here.
nlohmann::json bonus(std::int64_t credits, std::int64_t days) {
  return {{"kind", "bonus_credits"}, {"credits", credits}, {"expires_after_days", days}};
}
// Effects has to be a JSON array. The braces in offer({bonus(100, 30)}) rely on the list
// constructor of nlohmann::json to make an array of one effect. The defaults give an offer that a
// preview accepts.
nlohmann::json offer(nlohmann::json effects, bool applicable = true, std::string next = "ss_redeem") {
  return {{"applicable", applicable}, {"effects", std::move(effects)}, {"next_action", std::move(next)}};
}

// The text a failed command answers, or a marker when it succeeded.
std::string error_text(const Result<json::Ordered>& r) { return r ? "<success " + r->dump() + ">" : r.error(); }

// Each test gets its own fake service, so request counts start at zero, while the app, the stored
// session and the log outlive a test and have to be reset around it.
class Promotion : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app is shared by all tests of the process, so its session state is set up by the first
    // one and found by the later ones.
    if (!session_state(app())) manage_session(app());
    set_phase(app(), Phase::Idle, "");
    auth::delete_session();
    set_api_base_for_tests(fake.origin());
    // Taken before the test body runs, so that text logged by earlier tests is not searched in
    // TearDown.
    log_start = log_text().size();
    // The balance of 5 and the 100 credits of this code give the 105 checked after a redemption.
    // The code is entered in its normalised form; a preview of "ab-12-cd" finds this entry too.
    fake.with_state([](FakeService::State& s) {
      s.quota = {{"credits_remaining", 5}, {"credits_total", 10}};
      s.promotion_codes["AB12CD"] = {offer({bonus(100, 30)}), "applied", 100};
    });
  }
  void TearDown() override {
    // Nothing on the promotion paths logs, and no token or ticket reaches the log in any case.
    std::string log = new_log();
    // Tickets collected from previews are joined with the account tokens and the idempotency keys
    // the fake has seen, so a ticket that was previewed but not redeemed is searched for as well.
    std::vector<std::string> secrets = tickets;
    fake.with_state([&](FakeService::State& s) {
      for (const auto& a : s.accounts) secrets.push_back(a.token);
      for (const auto& r : s.promotion_redemptions) secrets.push_back(r.idempotency_key);
    });
    // An empty secret would be found at position 0 of any log and fail the test, so only tickets
    // of successful previews may be added to the list.
    for (const auto& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << "leaked into the log";
    set_api_base_for_tests("");
    auth::delete_session();
    if (auto w = app().window("signin")) (void)w->close();
  }
  // substr throws when the start lies past the end, so the start is capped: with log_start 500 and
  // a log of 200 characters the result is empty.
  std::string new_log() { return log_text().substr(std::min(log_start, log_text().size())); }
  // Makes the token known to the fake before storing the session, with the same client id on both
  // sides. Calls with different tokens keep the same user and address, so what sets two such
  // sessions apart is the token and its client id.
  auth::Session sign_in_as(const std::string& token) {
    fake.accept_token(token, "cid-" + token);
    auth::Session s{token, "cid-" + token, far, "me@example.org", "user-7"};
    EXPECT_TRUE(auth::save_session(s));
    return s;
  }
  // A successful preview's ticket (remembered for the log check).
  std::string preview_ticket(std::string_view code) {
    auto r = promotion::preview_promotion(app(), code);
    EXPECT_TRUE(r) << error_text(r);
    // EXPECT_TRUE does not stop the function, and ASSERT cannot be used in one that returns a
    // value, so a failed result must leave here before it is dereferenced.
    if (!r) return "";
    tickets.push_back((*r)["ticket"].get<std::string>());
    return tickets.back();
  }

  FakeService fake;
  // Length of the log when the test began; new_log cuts there.
  std::size_t log_start = 0;
  // Filled by preview_ticket and by tests that read a ticket themselves; TearDown searches the log
  // for each entry.
  std::vector<std::string> tickets;
};

}  // namespace

// Runs without the fixture, so nothing resets the API base afterwards; the test itself ends with
// the base set back to empty.
TEST(PromotionPieces, NormalisationAndChannel) {
  // Hyphens are dropped wherever they stand and ASCII letters are raised, so "--x--" becomes "X"
  // and a lone hyphen leaves an empty string.
  const std::pair<std::string, std::string> codes[] = {
      {"ab-12-cd", "AB12CD"},   {"AB-12-CD", "AB12CD"}, {"--x--", "X"},
      {"ß-é-z", "ßéZ"},         // only ASCII letters change
      {"a b\tc", "A B\tC"},     // inner blanks stay
      {"-", ""},
  };
  for (const auto& [in, out] : codes) EXPECT_EQ(promotion::normalize_code(in), out) << in;

  // The channel follows the API base in use at the moment of the call: the production origin gives
  // "vellamor", a local address gives "test".
  set_api_base_for_tests(build::kProductionOrigin);
  EXPECT_EQ(promotion::distribution_channel(), "vellamor");
  set_api_base_for_tests("http://127.0.0.1:9");
  EXPECT_EQ(promotion::distribution_channel(), "test");
  set_api_base_for_tests("");
  // An empty override falls back to the base built into the program, so the expected channel
  // depends on the build configuration.
  EXPECT_EQ(promotion::distribution_channel(), std::string(build::API_BASE) == build::kProductionOrigin ? "vellamor" : "test");
  EXPECT_EQ(promotion::kPromotionTiming.request_limit, 20s);
}

TEST_F(Promotion, TheOfferIsCheckedBeforeATicketIsMade) {
  sign_in_as("tok-offer");
  // One reply of the service and what the preview must make of it.
  struct Case {
    const char* what;
    Reply reply;
    std::string answer;  // the key of the failure; empty: accepted
  };
  // The cases fix the order of the checks. An offer that is not applicable is unavailable even
  // with no effects and another next action; then comes the next action, then the kinds of all
  // effects, and last the amounts. In the kind case the first effect has 0 credits, yet the
  // unknown kind of the second decides. Amounts are checked for each effect, so a good first one
  // does not cover 0 days in the second. A reply whose structure is wrong gives the generic error
  // instead.
  Case cases[] = {
      {"accepted", Reply::ok(offer({bonus(100, 30)})), ""},
      {"not applicable, whatever else", Reply::ok(offer(nlohmann::json::array(), false, "buy")), "promotion.unavailable"},
      {"another next action", Reply::ok(offer({bonus(100, 30)}, true, "purchase")), "promotion.unsupported"},
      {"a kind is checked before any amount",
       Reply::ok(offer({bonus(0, 30), {{"kind", "discount"}, {"credits", 5}, {"expires_after_days", 5}}})),
       "promotion.unsupported"},
      {"no effects", Reply::ok(offer(nlohmann::json::array())), "promotion.unexpected"},
      {"credits missing", Reply::ok(offer({{{"kind", "bonus_credits"}, {"expires_after_days", 30}}})),
       "promotion.unexpected"},
      {"no days", Reply::ok(offer({bonus(100, 30), bonus(100, 0)})), "promotion.unexpected"},
      {"negative credits", Reply::ok(offer({bonus(-5, 30)})), "promotion.unexpected"},
      {"200 without applicable",
       Reply::ok({{"effects", nlohmann::json::array({bonus(1, 1)})}, {"next_action", "ss_redeem"}}), "error.generic"},
      {"a member given twice",
       Reply::raw(200,
                  R"({"code":0,"message":"ok","data":{"applicable":true,"applicable":true,"effects":[],"next_action":"ss_redeem"}})",
                  "application/json"),
       "error.generic"},
      {"200 without data", Reply::envelope(0, "ok", nullptr, 200, true), "error.generic"},
  };
  std::size_t sent = 0;
  for (auto& c : cases) {
    // Queues the reply for the next preview and moves it out of the table, so a case can be run
    // once.
    fake.next(kPreview, std::move(c.reply));
    auto r = promotion::preview_promotion(app(), "ab12cd");
    // The running count shows that each case went to the service once; an offer kept from the
    // accepted case would not raise it.
    EXPECT_EQ(fake.requests_to(kPreview).size(), ++sent) << c.what;
    if (c.answer.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << error_text(r);
      tickets.push_back((*r)["ticket"].get<std::string>());
      // Exactly the ticket and the effect as received, in this order.
      EXPECT_EQ(r->dump(), R"({"ticket":")" + tickets.back() +
                               R"(","effects":[{"kind":"bonus_credits","credits":100,"expires_after_days":30}]})");
      // A random UUID of version 4: the third group starts with 4, and the fourth with 8, 9, a or
      // b.
      EXPECT_TRUE(std::regex_match(tickets.back(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
          << tickets.back();
    } else {
      // Failures reach the caller as translated text, so the expected key goes through the same
      // translation before the comparison.
      EXPECT_EQ(error_text(r), t(c.answer)) << c.what;
    }
  }
}

TEST_F(Promotion, BadCodesAreRefusedWithoutARequest) {
  std::string euro43;
  for (int i = 0; i < 43; ++i) euro43 += "\u20ac";  // 3 bytes each: 129
  // The third entry consists of Unicode spaces, which are trimmed like ASCII blanks and leave
  // nothing. The last is 131 bytes long and still has 129 after trimming, one over the limit.
  const std::string refused[] = {"", "   \t  ", "\u3000\n\u00a0", std::string(129, 'A'), euro43,
                                 " " + std::string(129, 'b') + " "};
  // Signed out, a good code is refused for that reason, also without a request.
  EXPECT_EQ(error_text(promotion::preview_promotion(app(), "ab12cd")), t("error.not_signed_in"));
  // From here on a refusal is due to the code itself, since the missing session is no longer a
  // reason.
  sign_in_as("tok-bad");
  for (const auto& code : refused)
    EXPECT_EQ(error_text(promotion::preview_promotion(app(), code)), t("error.fix_request")) << code.size();
  EXPECT_TRUE(fake.requests_to(kPreview).empty());

  // Bytes count, not characters: 127 + 2 bytes are one too many, 126 + 2 are not.
  EXPECT_EQ(error_text(promotion::preview_promotion(app(), std::string(127, 'c') + "\u00e9")), t("error.fix_request"));
  EXPECT_TRUE(fake.requests_to(kPreview).empty());

  // 128 bytes after trimming are sent; the fake does not know these codes.
  const std::string ascii128(128, 'c'), mixed128 = std::string(126, 'c') + "\u00e9";
  // The tab and the newline bring this to 130 bytes, but the limit applies after trimming. The
  // unavailable text is the service's verdict, which shows that the code was sent.
  EXPECT_EQ(error_text(promotion::preview_promotion(app(), "\t" + ascii128 + "\n")), t("promotion.unavailable"));
  EXPECT_EQ(error_text(promotion::preview_promotion(app(), mixed128)), t("promotion.unavailable"));
  auto sent = fake.requests_to(kPreview);
  // Stops the test before the two entries are indexed.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json()["code"], ascii128);
  EXPECT_EQ(sent[1].json()["code"], mixed128);
}

TEST_F(Promotion, TheTrimmedCodeIsPreviewedAndItsTicketRedeemsTheNormalisedCode) {
  auto s = sign_in_as("tok-redeem");
  // The preview sends the code trimmed but with its case and hyphens, "ab-12-cd"; the redemption
  // further down sends "AB12CD".
  std::string ticket = preview_ticket("  ab-12-cd \n");
  auto preview = fake.requests_to(kPreview).at(0);
  EXPECT_EQ(preview.method, "POST");
  // Compared as text, so the order of the members and the absence of further ones are checked too.
  // The channel is "test" because the base is the fake's origin.
  EXPECT_EQ(preview.body, R"({"code":"ab-12-cd","distribution_channel":"test","platform":"linux"})");
  EXPECT_EQ(preview.header("Authorization"), "Bearer tok-redeem");
  EXPECT_EQ(preview.header("X-Client-ID"), s.client_id);
  // A preview changes nothing to be guarded against repetition, so it carries no key; the ticket
  // goes out as the key of the redemption.
  EXPECT_EQ(preview.header("Idempotency-Key"), std::nullopt);

  // The same code in other spellings under the same session: the same ticket.
  EXPECT_EQ(preview_ticket("ab12cd"), ticket);
  EXPECT_EQ(preview_ticket("AB-12-CD"), ticket);

  auto r = promotion::redeem_promotion(app(), ticket);
  ASSERT_TRUE(r) << error_text(r);
  // A successful redemption answers null; the new balance comes by a separate request.
  EXPECT_EQ(*r, nullptr);
  auto redeem = fake.requests_to(kRedeem).at(0);
  EXPECT_EQ(redeem.body, R"({"code":"AB12CD","distribution_channel":"test","platform":"linux"})");
  EXPECT_EQ(redeem.header("Idempotency-Key"), ticket);
  EXPECT_EQ(redeem.header("Authorization"), "Bearer tok-redeem");
  EXPECT_EQ(redeem.header("X-Client-ID"), s.client_id);
  // The credit balance is fetched anew.
  ASSERT_TRUE(fake.wait_for_requests("/api/v1/user/stats", 1, 30s));

  // A repeat sends the same key, and the service counts one redemption.
  ASSERT_TRUE(promotion::redeem_promotion(app(), ticket));
  auto repeats = fake.requests_to(kRedeem);
  ASSERT_EQ(repeats.size(), 2u);
  EXPECT_EQ(repeats[1].header("Idempotency-Key"), ticket);
  EXPECT_EQ(repeats[1].body, redeem.body);
  fake.with_state([](FakeService::State& st) {
    EXPECT_EQ(st.promotion_redemptions.size(), 1u);
    // 5 credits plus 100 once; a second grant for the repeated key would make it 205.
    EXPECT_EQ(st.quota["credits_remaining"], 105);
  });

  // Under a new sign-in the old ticket is refused without a request, and a preview makes a new one.
  sign_in_as("tok-redeem-2");
  // The user is the same as before and only the sign-in differs, so the ticket is bound to the
  // session and not to the user.
  EXPECT_EQ(error_text(promotion::redeem_promotion(app(), ticket)), t("error.reauthenticate"));
  EXPECT_EQ(fake.requests_to(kRedeem).size(), 2u);
  EXPECT_NE(preview_ticket("ab12cd"), ticket);
  // Signed out: the same refusal.
  auth::delete_session();
  EXPECT_EQ(error_text(promotion::redeem_promotion(app(), ticket)), t("error.reauthenticate"));
  EXPECT_EQ(fake.requests_to(kRedeem).size(), 2u);
}

TEST_F(Promotion, UnconfirmedStatesKeepTheTicketAndUnknownTicketsConflict) {
  sign_in_as("tok-state");
  // This code can be previewed like any other, but its redemption is answered with "pending"
  // instead of "applied".
  fake.with_state([](FakeService::State& s) { s.promotion_codes["PENDING1"] = {offer({bonus(10, 7)}), "pending", 10}; });
  std::string ticket = preview_ticket("pending1");
  // A state other than applied is reported as a failure although the service answered without an
  // error.
  EXPECT_EQ(error_text(promotion::redeem_promotion(app(), ticket)), t("promotion.unexpected"));
  // The ticket stays: the next attempt goes to the service again, with the same key.
  fake.next(kRedeem, Reply::error(5050301, "busy", 503));
  EXPECT_EQ(error_text(promotion::redeem_promotion(app(), ticket)), t("error.retry_later"));
  auto sent = fake.requests_to(kRedeem);
  // The first is the pending answer, the second the 503.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("Idempotency-Key"), ticket);

  // A ticket this run never issued (as after a restart).
  EXPECT_EQ(error_text(promotion::redeem_promotion(app(), "00000000-0000-4000-8000-000000000000")),
            t("promotion.conflict"));
  EXPECT_EQ(error_text(promotion::redeem_promotion(app(), "")), t("promotion.conflict"));
  // Still the two from before: the unknown ticket and the empty one were both refused locally.
  EXPECT_EQ(fake.requests_to(kRedeem).size(), 2u);

  // The service's conflict on redemption.
  fake.next(kRedeem, Reply::error(5040901, "state changed", 409));
  EXPECT_EQ(error_text(promotion::redeem_promotion(app(), ticket)), t("promotion.conflict"));

  // Only the one applied redemption below refreshes the balance.
  std::string applied = preview_ticket("ab12cd");
  ASSERT_TRUE(promotion::redeem_promotion(app(), applied));
  ASSERT_TRUE(fake.wait_for_requests("/api/v1/user/stats", 1, 30s));
  // The pending answer, the 503 and the conflict before it must not have asked for the balance, or
  // the count would be higher.
  EXPECT_EQ(fake.requests_to("/api/v1/user/stats").size(), 1u);
}

TEST_F(Promotion, ServiceCodesChooseTheMessage) {
  struct Case {
    std::int32_t code;
    std::uint16_t status;
    const char* key;
  };
  // The specific code wins over the HTTP status: 1042902 and 6042901 both come with 429, yet one
  // asks the user to wait and the other reports a used-up quota. For the unknown 9999999 the
  // status decides, and status 0 means the network text.
  const Case cases[] = {
      {5040001, 400, "error.fix_request"},       {5040901, 409, "promotion.conflict"},
      {5042201, 422, "promotion.unavailable"},   {5042202, 422, "promotion.unsupported"},
      {5042901, 429, "error.wait_before_retry"}, {5050001, 500, "error.retry_later"},
      {5050301, 503, "error.retry_later"},
      // Codes of the general table keep its keys; unknown codes go by the HTTP status.
      {1042902, 429, "error.wait_before_retry"}, {6042901, 429, "error.quota_exhausted"},
      {1040001, 400, "error.fix_request"},       {9999999, 0, "error.network"},
      {0, 200, "error.generic"},
  };
  for (const auto& c : cases) {
    // Built by hand to test the mapping alone, with no request; the kind is derived from the code
    // by the shared table.
    ApiError e{"service message", std::nullopt, c.code, c.status, server_error_kind(c.code)};
    EXPECT_EQ(promotion::promotion_error_text(app(), "tok-none", e), t(c.key)) << c.code;
  }
  // The same through the wire, on both calls.
  sign_in_as("tok-codes");
  // Fetched before any failure is queued, since the next preview would otherwise use up the queued
  // reply.
  std::string ticket = preview_ticket("ab12cd");
  fake.next(kPreview, Reply::error(5042202, "needs a purchase", 422));
  EXPECT_EQ(error_text(promotion::preview_promotion(app(), "ab12cd")), t("promotion.unsupported"));
  fake.next(kRedeem, Reply::error(5042901, "slow down", 429));
  EXPECT_EQ(error_text(promotion::redeem_promotion(app(), ticket)), t("error.wait_before_retry"));
  // A 502 whose body is not the service's envelope has no code to go by and gives the upstream
  // text.
  fake.next(kRedeem, Reply::garbage(502));
  EXPECT_EQ(error_text(promotion::redeem_promotion(app(), ticket)), t("error.upstream"));
  // None of these failures concerns the session, so both the phase and the stored sign-in must be
  // untouched.
  EXPECT_EQ(phase(), Phase::Idle);
  EXPECT_TRUE(auth::current_session());
}

TEST_F(Promotion, ARefusedSessionSignsOutOnlyWhileItIsStored) {
  // The service does not know this token: the preview signs out and opens the sign-in window.
  auth::Session gone{"tok-gone", "cid", far, "me@example.org", "user-7"};
  // Stored directly and not through sign_in_as, which would make the token known to the fake.
  ASSERT_TRUE(auth::save_session(gone));
  EXPECT_EQ(error_text(promotion::preview_promotion(app(), "ab12cd")), t("error.reauthenticate"));
  EXPECT_FALSE(auth::load_session());
  EXPECT_EQ(phase(), Phase::NotSignedIn);
  // The window need not be open yet when the command returns, so the test polls for it.
  EXPECT_TRUE(eventually([] { return app().window("signin").has_value(); }));
  (void)app().window("signin")->close();
  // It must be gone before the next part, which checks that no sign-in window opens.
  EXPECT_TRUE(eventually([] { return !app().window("signin").has_value(); }));

  // The same refusal of the redemption, arriving after the user signed in anew: nothing changes.
  set_phase(app(), Phase::Idle, "");
  auto now = sign_in_as("tok-now");
  std::string ticket = preview_ticket("ab12cd");
  // The token given is that of the request, "tok-gone", while "tok-now" is stored. The text is the
  // same as for a real sign-out, but because the tokens differ the newer session is left alone.
  EXPECT_EQ(promotion::promotion_error_text(
                app(), "tok-gone", ApiError{"session expired", std::nullopt, 1040102, 401, ErrorKind::Reauthenticate}),
            t("error.reauthenticate"));
  EXPECT_EQ(auth::load_session(), now);
  EXPECT_EQ(phase(), Phase::Idle);
  EXPECT_FALSE(app().window("signin").has_value());

  // A redemption that the service refuses for the stored session ends it.
  fake.next(kRedeem, Reply::error(1040104, "session revoked", 401));
  // Here the refused token is the stored one, so the session is deleted, the phase changes and the
  // window opens.
  EXPECT_EQ(error_text(promotion::redeem_promotion(app(), ticket)), t("error.reauthenticate"));
  EXPECT_FALSE(auth::load_session());
  EXPECT_EQ(phase(), Phase::NotSignedIn);
  EXPECT_TRUE(eventually([] { return app().window("signin").has_value(); }));
}

TEST_F(Promotion, NoNetworkAndNoAnswer) {
  sign_in_as("tok-net");
  // Needs the fake to be reachable, so the ticket is made before the base is changed.
  std::string ticket = preview_ticket("ab12cd");
  // Nothing listens there.
  set_api_base_for_tests("http://127.0.0.1:9");
  EXPECT_EQ(error_text(promotion::preview_promotion(app(), "ab12cd")), t("error.network"));
  EXPECT_EQ(error_text(promotion::redeem_promotion(app(), ticket)), t("error.network"));
  // The service takes the request and never answers: the whole-request limit ends it.
  set_api_base_for_tests(fake.origin());
  fake.next(kPreview, Reply::silent());
  fake.next(kRedeem, Reply::silent());
  // Replaces the default limit of 20 seconds, so the two unanswered requests take about 0.6
  // seconds together.
  const promotion::PromotionTiming quick{300ms};
  EXPECT_EQ(error_text(promotion::preview_promotion(app(), "ab12cd", quick)), t("error.network"));
  EXPECT_EQ(error_text(promotion::redeem_promotion(app(), ticket, quick)), t("error.network"));
  // Lets go of the two requests the fake still holds, before the fixture is taken down.
  fake.release_stalls();
  // No answer says nothing about the session, so the user stays signed in.
  EXPECT_TRUE(auth::current_session());
}

TEST_F(Promotion, ThePageCallsBothCommands) {
  sign_in_as("tok-page");
  auto w = app().build_window({.label = "settings", .url = shell::page_url("bridge.html"), .title = "settings",
                               .inner_size = {400, 300}});
  ASSERT_TRUE(w) << w.error();
  // The page reports once it has loaded; calling run() before that could find no such function.
  ASSERT_TRUE(mailbox().take([](const Report& r) { return r.window == "settings" && r.args.value("tag", "") == "loaded"; }));
  // Runs a command from the page and waits for the report with the same tag. Each call needs a tag
  // of its own, or an answer could be taken for that of another call.
  auto call = [&](const std::string& tag, const std::string& name, const json::Sorted& args) {
    // The tag and the name are put between single quotes without escaping, so they must be plain
    // words; the arguments go in as JSON, which is a valid script expression.
    EXPECT_TRUE(w->eval("run('" + tag + "', '" + name + "', " + json::dump(args) + ")"));
    auto r = mailbox().take_tag(tag, 60s);
    EXPECT_TRUE(r) << "no answer to " << name;
    return r ? r->args : json::Sorted();
  };
  auto preview = call("p1", "preview_promotion", {{"code", " ab-12-cd "}});
  ASSERT_EQ(preview.value("ok", false), true) << preview.dump();
  std::string ticket = preview["value"]["ticket"];
  // Added by hand because this ticket does not come through preview_ticket, and TearDown must
  // search for it too.
  tickets.push_back(ticket);
  EXPECT_EQ(preview["value"]["effects"], nlohmann::json::array({bonus(100, 30)}));
  auto redeem = call("p2", "redeem_promotion", {{"ticket", ticket}});
  EXPECT_EQ(redeem.value("ok", false), true) << redeem.dump();
  EXPECT_EQ(redeem["value"], nullptr);
  auto refused = call("p3", "redeem_promotion", {{"ticket", "nope"}});
  EXPECT_EQ(refused["error"], t("promotion.conflict"));
  // An empty object lacks the code member, so the call fails while its arguments are read and the
  // answer is the dispatcher's English text, not a translated one.
  auto missing = call("p4", "preview_promotion", json::Sorted::object());
  EXPECT_EQ(missing["error"],
            "invalid args `code` for command `preview_promotion`: command preview_promotion missing required key code");
  EXPECT_TRUE(w->close());
}

int main(int argc, char** argv) {
  // Commands are registered before the tests run, as the page calls reach them through
  // dispatch_command.
  install_commands();
  return shelltest::run_tests(argc, argv, {.on_command = commands::dispatch_command});
}
