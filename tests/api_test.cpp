/*
 * Checks how answers of the service become records or errors, how an error picks its interface
 * text, and how the credit quota is read, cached and fetched. Most tests that make calls queue a
 * reply in a local FakeService and send a real HTTP request to it. The API base and the cached
 * credit state are shared by the whole process, so tests that change them also reset them for the
 * tests that follow.
 */
#include "api.h"

#include <gtest/gtest.h>

#include <set>

#include "quota.h"

#include "fakes/fake_service.h"
#include "i18n.h"

using namespace vellamor;
using namespace std::chrono_literals;
using fakes::FakeService;
using fakes::Reply;

namespace {

// The smallest record with a required member, so the envelope rules can be tested apart from any
// real endpoint's data.
struct Thing {
  std::string name;
};
// Gives the frame two ways to refuse a record: data that is not an object, and a name that is
// missing or not a string. Other members are not looked at.
Result<Thing> thing_from_json(const json::Sorted& d) {
  if (!d.is_object()) return fail("not an object");
  return Thing{TRY(json::required_member<std::string>(d, "name", json::as_string<json::Sorted>))};
}

// Points the API base at its own fake for each test. TearDown runs even after a failed ASSERT, so
// a broken test does not leave later ones calling a service that is gone.
class ApiFrame : public ::testing::Test {
 protected:
  void SetUp() override { set_api_base_for_tests(fake.origin()); }
  void TearDown() override { set_api_base_for_tests(""); }

  // One call through the frame to /thing with the fake answering `reply`.
  ApiResult<Thing> call(Reply reply, std::chrono::milliseconds limit = 20s) {
    // The reply must be queued before the request goes out. A call that gets no answer fails with
    // the prefix "thing request: ", an answer that cannot be read with "thing response: "; the
    // tests tell the two stages apart by these prefixes.
    fake.next("/thing", std::move(reply));
    auto answer = call_service(limit, http::json_post(api_url("/thing"), "{}"), "thing request: ");
    if (!answer) return std::unexpected(answer.error());
    return read_envelope_as<Thing>("thing", std::move(*answer), thing_from_json);
  }

  FakeService fake;
};

}  // namespace

// api_url is called before and after the base moves, which would show a base remembered from the
// first use. Only texts are compared; no request is sent.
TEST(ApiBase, BuildValueUntilATestMovesIt) {
  EXPECT_EQ(api_base(), "https://api.vellamor.app");
  EXPECT_EQ(api_url("/polish"), "https://api.vellamor.app/polish");
  set_api_base_for_tests("http://127.0.0.1:1");
  EXPECT_EQ(api_url("/polish"), "http://127.0.0.1:1/polish");
  set_api_base_for_tests("");
  EXPECT_EQ(api_base(), "https://api.vellamor.app");
}

// Success is decided by code 0 in the envelope, not by HTTP: the same kind of record is accepted
// on a 500 answer. Extra members are ignored both in the record and in the envelope.
TEST_F(ApiFrame, SuccessGivesTheDataWhateverTheStatus) {
  auto ok = call(Reply::ok({{"name", "n"}, {"extra", 1}}));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->name, "n");
  auto on_500 = call(Reply::envelope(0, "", {{"name", "m"}}, 500));
  ASSERT_TRUE(on_500);
  EXPECT_EQ(on_500->name, "m");
  // Unknown envelope members are ignored.
  auto extra = call(Reply::raw(200, R"({"trace":"x","code":0,"data":{"name":"k"}})", "application/json"));
  ASSERT_TRUE(extra);
}

// When the envelope can be read, its code picks the error kind, and code, HTTP status and message
// are all kept in the error.
TEST_F(ApiFrame, ServiceCodeDecidesTheKind) {
  auto e = call(Reply::error(1040102, "token revoked", 401));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, ErrorKind::Reauthenticate);
  EXPECT_EQ(e.error().code, 1040102);
  EXPECT_EQ(e.error().status, 401);
  EXPECT_EQ(e.error().message, "token revoked");
  EXPECT_EQ(error_key(e.error()), "error.reauthenticate");

  // A failing code on a 200 answer is no success, and its data is dropped.
  auto spent = call(Reply::envelope(6042901, "no credits", {{"name", "ignored"}}, 200));
  ASSERT_FALSE(spent);
  EXPECT_EQ(error_key(spent.error()), "error.quota_exhausted");

  // A code missing from the table leaves the kind at Http, and the status then chooses the text:
  // the same 9999999 gives error.generic on 200 and error.unavailable on 503.
  auto unknown = call(Reply::error(9999999, "odd", 200));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ErrorKind::Http);
  EXPECT_EQ(error_key(unknown.error()), "error.generic");
  auto unknown_503 = call(Reply::error(9999999, "odd", 503));
  EXPECT_EQ(error_key(unknown_503.error()), "error.unavailable");

  // Without a message the message is empty.
  auto bare = call(Reply::raw(400, R"({"code":1040005})", "application/json"));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message, "");
  EXPECT_EQ(error_key(bare.error()), "error.request_new_code");
}

// With no readable envelope there is no service code, so code stays 0 and the HTTP status alone
// picks the text.
TEST_F(ApiFrame, UnreadableBodyIsJudgedByStatus) {
  struct Case {
    int status;
    const char* key;
  };
  // Only 502 and 503 have texts of their own among the server errors; 504 shares error.server with
  // 500. A 429 falls under the general 4xx text, because the wait-before-retry text comes from a
  // service code.
  for (auto [status, key] : {Case{503, "error.unavailable"}, Case{502, "error.upstream"}, Case{504, "error.server"},
                             Case{500, "error.server"}, Case{429, "error.bad_request"}, Case{200, "error.generic"},
                             Case{302, "error.generic"}}) {
    auto e = call(Reply::garbage(status));
    ASSERT_FALSE(e) << status;
    EXPECT_EQ(e.error().status, status);
    EXPECT_EQ(e.error().code, 0);
    EXPECT_EQ(e.error().kind, ErrorKind::Http);
    EXPECT_TRUE(e.error().message.starts_with("thing response: ")) << e.error().message;
    EXPECT_EQ(error_key(e.error()), key) << status;
  }
}

// The code must be written as an integer that fits 32 bits: 1e3 is refused although it equals
// 1000, and 2147483648 is one too many. Repeated members are refused in the envelope and in the
// record, and only white space may follow the object.
TEST_F(ApiFrame, EnvelopeShapeRules) {
  const char* unreadable[] = {
      R"({"message":"no code","data":{"name":"a"}})",
      R"({"code":1.5,"data":{"name":"a"}})",
      R"({"code":1e3,"data":{"name":"a"}})",
      R"({"code":2147483648,"data":{"name":"a"}})",
      R"({"code":"0","data":{"name":"a"}})",
      R"({"code":0,"code":0,"data":{"name":"a"}})",
      R"({"code":0,"data":{"name":"a","name":"b"}})",
      R"({"code":0,"data":{"name":"a"}} trailing)",
      R"({"code":0,"data":{"name":"a"}}{})",
      R"({"code":0,"data":{"name":5}})",
      R"({"code":0,"data":[1]})",
      R"({"code":0,"message":7,"data":{"name":"a"}})",
      R"([0])",
      "",
      // A malformed data record makes the body unreadable whatever the code: not a service error.
      R"({"code":1040102,"message":"session expired","data":{"name":5}})",
      R"({"code":6042901,"data":[1]})",
  };
  // The code is expected to be 0 even for the bodies that contain 1040102 or 6042901: a body
  // refused as a whole must not sign the user out or report spent credits.
  for (const char* body : unreadable) {
    auto e = call(Reply::raw(200, body, "application/json"));
    ASSERT_FALSE(e) << body;
    EXPECT_TRUE(e.error().message.starts_with("thing response: ")) << body << " -> " << e.error().message;
    EXPECT_EQ(e.error().status, 200);
    EXPECT_EQ(e.error().code, 0) << body;
    EXPECT_EQ(e.error().kind, ErrorKind::Http) << body;
  }
  // White space around the object is fine; negative codes within range are service codes.
  EXPECT_TRUE(call(Reply::raw(200, " \n{\"code\":0,\"data\":{\"name\":\"a\"}}\n ", "application/json")));
  // The lowest 32-bit value is still accepted as a service code, and a failing envelope needs
  // neither message nor data.
  auto neg = call(Reply::raw(200, R"({"code":-2147483648})", "application/json"));
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().code, INT32_MIN);
}

// Each body breaks inside or right after the token, where a parser that quotes its input would
// show it. The first literal is split after \x01 because the hex escape would otherwise take the
// following "e" as another digit.
TEST_F(ApiFrame, ReadingErrorCarriesNoBytesOfTheAnswer) {
  // The message goes to the log: a broken answer must not bring the bytes of a token with it.
  const std::string broken[] = {
      "{\"code\":0,\"data\":{\"session_token\":\"s3cr3t-tok\x01" "en\"}}",  // control character
      "{\"code\":0,\"data\":{\"session_token\":\"s3cr3t-tok\xff\xfe\"}}",  // not UTF-8
      "{\"code\":0,\"data\":{\"session_token\":\"s3cr3t-tok\\q\"}}",         // bad escape
      "{\"code\":0,\"data\":{\"session_token\":\"s3cr3t-tok",                 // cut off
  };
  for (const auto& body : broken) {
    auto e = call(Reply::raw(200, body, "application/json"));
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().message.starts_with("thing response: ")) << e.error().message;
    // Searching for the start of the token also catches an excerpt that holds only part of it.
    EXPECT_EQ(e.error().message.find("s3cr3t"), std::string::npos) << e.error().message;
  }
}

// Code 0 is not enough when the caller expects a record. The error has a fixed message and no
// service code, so with status 200 it ends at the generic text.
TEST_F(ApiFrame, SuccessWithoutData) {
  for (auto reply : {Reply::envelope(0, "ok", nullptr, 200, true), Reply::envelope(0, "ok", nullptr, 200, false)}) {
    auto e = call(reply);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "thing returned no data");
    EXPECT_EQ(e.error().code, 0);
    EXPECT_EQ(error_key(e.error()), "error.generic");
  }
}

// Three ways to get no answer: a time limit, a dropped connection and a refused one. Status 0
// marks them, and error_key turns that into error.network.
TEST_F(ApiFrame, NoAnswerIsANetworkError) {
  // The reply is held back for 10 s against a limit of 1 s, so the limit ends the call.
  auto timeout = call(Reply::ok({{"name", "late"}}).slow(10s), 1s);
  ASSERT_FALSE(timeout);
  EXPECT_EQ(timeout.error().status, 0);
  EXPECT_EQ(timeout.error().code, 0);
  EXPECT_TRUE(timeout.error().message.starts_with("thing request: ")) << timeout.error().message;
  EXPECT_EQ(error_key(timeout.error()), "error.network");

  auto dropped = call(Reply::drop());
  ASSERT_FALSE(dropped);
  EXPECT_EQ(error_key(dropped.error()), "error.network");

  int port;
  {
    // The inner block ends this service before the request is made; what remains is a port number
    // on which it no longer listens.
    FakeService gone;
    port = gone.port();
  }
  set_api_base_for_tests("http://127.0.0.1:" + std::to_string(port));
  // Called directly because call() would first queue a reply in the fixture's fake, which this
  // request does not reach.
  auto refused = call_service(5s, http::json_post(api_url("/thing"), "{}"), "thing request: ");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("thing request: "));
  EXPECT_EQ(error_key(refused.error()), "error.network");
}

// Goes through the ways error_key can choose a text: an explicit key first, then the kind of a
// known service code, then the HTTP status.
TEST(ErrorKey, TableAndFallbacks) {
  // The table is searched from the first row: a repeated code would hide its later row.
  std::set<std::uint32_t> codes;
  for (const auto& row : SERVER_CODES) {
    EXPECT_TRUE(codes.insert(row.code).second) << "code " << row.code << " listed twice";
    EXPECT_EQ(server_error_kind(static_cast<std::int32_t>(row.code)), row.kind) << row.code;
  }
  // Every kind a code can have leads to a key of its own that every interface language has.
  const auto& tables = load_string_tables();
  // With one table per interface language, the loop below finds a text missing from any of them.
  ASSERT_EQ(tables.size(), UI_LANGUAGES.size());
  for (const auto& row : SERVER_CODES) {
    auto key = kind_key(row.kind);
    ASSERT_TRUE(key) << row.code;
    for (const auto& [locale, table] : tables) EXPECT_TRUE(table.contains(*key)) << *key << " missing in " << locale;
    // Status 200 by itself would lead to error.generic, so a match shows that the kind was used.
    ApiError e{"", std::nullopt, static_cast<std::int32_t>(row.code), 200, row.kind};
    EXPECT_EQ(error_key(e), *key);
  }
  // A few codes as the service sends them.
  struct Pin {
    // The loop above compares the table with itself and would accept a wrongly edited row. These
    // pairs are written out by hand, so a change to one of them fails here.
    std::int32_t code;
    const char* key;
  };
  for (auto [code, key] : {Pin{1040102, "error.reauthenticate"}, Pin{1040104, "error.reauthenticate"},
                           Pin{6042901, "error.quota_exhausted"}, Pin{3040002, "error.shorten_recording"},
                           Pin{7042901, "error.wait_before_retry"}, Pin{8050301, "error.test_fault"}}) {
    EXPECT_EQ(error_key(ApiError{"", std::nullopt, code, 200, server_error_kind(code)}), key) << code;
  }
  // Zero and negative numbers are not in the table; -1040102 must not be matched through its
  // absolute value.
  EXPECT_EQ(server_error_kind(0), ErrorKind::Http);
  EXPECT_EQ(server_error_kind(-1040102), ErrorKind::Http);

  // An explicit key wins over everything.
  auto keyed = api_error_with_key("error.credential_store", "store session: locked");
  EXPECT_EQ(keyed.kind, ErrorKind::Http);
  EXPECT_EQ(keyed.status, 0);
  EXPECT_EQ(keyed.code, 0);
  EXPECT_EQ(error_key(keyed), "error.credential_store");
  // Kind, code and status would all lead to another text here, so the result can only come from
  // the key.
  ApiError keyed_kind{"", "error.local_storage", 1040102, 401, ErrorKind::Reauthenticate};
  EXPECT_EQ(error_key(keyed_kind), "error.local_storage");

  struct S {
    std::uint16_t status;
    const char* key;
  };
  // The values sit on both sides of each limit: 399 and 400, 499 and 500, 599 and 600. 501 and 504
  // surround the two statuses that have their own text.
  for (auto [status, key] : {S{0, "error.network"}, S{1, "error.generic"}, S{399, "error.generic"},
                             S{400, "error.bad_request"}, S{499, "error.bad_request"}, S{500, "error.server"},
                             S{501, "error.server"}, S{502, "error.upstream"}, S{503, "error.unavailable"},
                             S{504, "error.server"}, S{599, "error.server"}, S{600, "error.generic"}}) {
    EXPECT_EQ(error_key(ApiError{"", std::nullopt, 0, status, ErrorKind::Http}), key) << status;
  }
}

// ---- quota ----

TEST(QuotaRecord, DefaultsTypesAndRanges) {
  auto empty = quota_from_json(json::parse("{}").value());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->credits_remaining, 0);
  EXPECT_FALSE(empty->credits_restore_at.has_value());
  EXPECT_EQ(empty->upload_audio_format, "");

  // Remaining credits may be negative, 4294967295 is the largest 32-bit unsigned value, null
  // stands for an absent expiry time, and unknown members are skipped.
  auto full = quota_from_json(json::parse(R"({"credits_remaining":-3,"credits_unlimited":false,"credits_total":100,
      "credits_restore_at":"2026-01-05T08:00:00Z","bonus_credits_remaining":5,"bonus_credits_next_expiry":null,
      "max_input_seconds":4294967295,"upload_audio_format":"ogg_opus","upload_streaming":true,"user_id":"u1",
      "unknown":[1]})")
                                  .value());
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->credits_remaining, -3);
  EXPECT_EQ(full->credits_total, 100);
  EXPECT_EQ(full->credits_restore_at, "2026-01-05T08:00:00Z");
  EXPECT_FALSE(full->bonus_credits_next_expiry.has_value());
  EXPECT_EQ(full->max_input_seconds, 4294967295u);
  EXPECT_TRUE(full->upload_streaming);
  EXPECT_EQ(full->user_id, "u1");

  // Numbers need integer notation, so 1e2 fails although it equals 100. 4294967296 and
  // 9223372036854775808 are each one above their field's maximum. Null is refused for members that
  // are not optional.
  for (const char* bad : {R"({"credits_total":1.5})", R"({"credits_remaining":1e2})", R"({"max_input_seconds":-1})",
                          R"({"max_input_seconds":4294967296})", R"({"credits_unlimited":null})",
                          R"({"user_id":null})", R"({"upload_streaming":"true"})", R"({"credits_restore_at":5})",
                          R"({"credits_remaining":9223372036854775808})"}) {
    EXPECT_FALSE(quota_from_json(json::parse(bad).value())) << bad;
  }

  // The settings page gets the fields in declaration order.
  EXPECT_EQ(json::dump(quota_to_json(*empty)),
            R"({"credits_remaining":0,"credits_unlimited":false,"credits_total":0,"credits_restore_at":null,)"
            R"("bonus_credits_remaining":0,"bonus_credits_next_expiry":null,"max_input_seconds":0,)"
            R"("upload_audio_format":"","upload_streaming":false,"user_id":""})");
}

// The parser is lenient about how the numbers are written but strict about ranges and about UTC.
// The accepted forms are pinned as well, so a stricter parser would fail here.
TEST(RestoreTime, ParsesUtcRfc3339Only) {
  const std::uint64_t t8 = 1767600000;  // 2026-01-05T08:00:00Z
  EXPECT_EQ(parse_restore_time("2026-01-05T08:00:00Z"), t8);
  EXPECT_EQ(parse_restore_time("  2026-01-05T08:00:00.250+00:00\n"), t8);
  // White space in the Unicode sense (no-break space, ideographic space) is trimmed too.
  EXPECT_EQ(parse_restore_time("\u00a02026-01-05T08:00:00Z\u3000"), t8);
  // A plus sign, missing or extra leading zeros, and a surplus fourth part in the date or the time
  // do not change the result.
  EXPECT_EQ(parse_restore_time("+2026-+01-05T8:0:0Z"), t8);
  EXPECT_EQ(parse_restore_time("02026-001-005T08:00:00Z"), t8);
  EXPECT_EQ(parse_restore_time("2026-01-05-99T08:00:00:77Z"), t8);
  // The day is checked against 31, not against the month's length: 31 February runs three days
  // past the 28th and becomes 3 March.
  EXPECT_EQ(parse_restore_time("2026-02-31T00:00:00Z"), parse_restore_time("2026-03-03T00:00:00Z"));
  // Second 60 is allowed and carries over: 07:59:60 is 08:00:00. Second 61 is refused below.
  EXPECT_EQ(parse_restore_time("2026-01-05T07:59:60Z"), t8);
  EXPECT_EQ(parse_restore_time("1970-01-01T00:00:00Z"), 0u);
  EXPECT_EQ(parse_restore_time("2000-02-29T00:00:00Z"), 951782400u);
  // Among the refused forms are an offset other than zero, a small z, a missing seconds part, hour
  // 24, and a moment before 1970, which the unsigned result could not hold.
  for (const char* bad : {"2026-01-05T08:00:00+01:00", "2026-01-05T08:00:00z", "2026-01-05T08:00Z",
                          "2026-01-05 08:00:00Z", "2026-13-05T08:00:00Z", "2026-01-32T08:00:00Z",
                          "2026-01-00T08:00:00Z", "2026-01-05T24:00:00Z", "2026-01-05T08:60:00Z",
                          "2026-01-05T08:00:61Z", "1969-12-31T23:59:59Z", "2026--05T08:00:00Z", "2026-01-05T08:00:0xZ",
                          "Z", "", "2026-01-05T08:00:00"}) {
    EXPECT_FALSE(parse_restore_time(bad).has_value()) << bad;
  }
}

// The steps build on each other through the shared credit state, so their order matters. The
// current time is passed in, which keeps the test independent of the clock.
TEST(CreditCheck, FollowsTheCachedState) {
  reset_credit_state_for_tests();
  const std::uint64_t t8 = 1767600000, t5 = t8 - 3 * 3600;
  EXPECT_EQ(credit_check(t5), (CreditCheck{CreditKind::MayRecord, 0}));  // nothing known yet

  Quota spent;
  spent.credits_remaining = 0;
  spent.credits_restore_at = "2026-01-05T08:00:00Z";
  update_credit_cache(spent);
  // Waiting time is rounded up to whole hours: 10799 seconds left give 3, as do exactly 10800, and
  // 3600 give 1. At the restore time itself recording is allowed again.
  EXPECT_EQ(credit_check(t5 + 1), (CreditCheck{CreditKind::Wait, 3}));
  EXPECT_EQ(credit_check(t5), (CreditCheck{CreditKind::Wait, 3}));
  EXPECT_EQ(credit_check(t8 - 3600), (CreditCheck{CreditKind::Wait, 1}));
  EXPECT_EQ(credit_check(t8), (CreditCheck{CreditKind::MayRecord, 0}));
  EXPECT_EQ(credit_check(t8 + 10), (CreditCheck{CreditKind::MayRecord, 0}));

  // The parser refuses this offset, so the time counts as unknown. With no credits and no usable
  // restore time the answer is Redeem, the same as with no time at all.
  spent.credits_restore_at = "2026-01-05T08:00:00+01:00";
  update_credit_cache(spent);
  EXPECT_EQ(credit_check(t5), (CreditCheck{CreditKind::Redeem, 0}));
  spent.credits_restore_at.reset();
  update_credit_cache(spent);
  EXPECT_EQ(credit_check(t5), (CreditCheck{CreditKind::Redeem, 0}));

  // The remaining credits are still 0 here; the unlimited flag outweighs them.
  Quota unlimited;
  unlimited.credits_unlimited = true;
  update_credit_cache(unlimited);
  EXPECT_EQ(credit_check(t5), (CreditCheck{CreditKind::MayRecord, 0}));

  update_credit_cache(spent);
  mark_quota_unknown();
  EXPECT_EQ(credit_check(t5), (CreditCheck{CreditKind::MayRecord, 0}));  // exhausted, but no longer counts
  // Makes the exhausted state count again without a new record. No restore time is cached at this
  // point, hence Redeem and not Wait.
  mark_credits_exhausted();
  EXPECT_EQ(credit_check(t5), (CreditCheck{CreditKind::Redeem, 0}));

  spent.credits_restore_at = "2026-01-05T08:00:00Z";
  update_credit_cache(spent);
  mark_credits_exhausted();  // a known restore time stays
  EXPECT_EQ(credit_check(t5), (CreditCheck{CreditKind::Wait, 3}));
  reset_credit_state_for_tests();
}

// One session goes through four outcomes: a good record, a refused token, a record that cannot be
// read, and no answer. The fake is told which token and client id to accept.
TEST(FetchQuota, SendsTheSessionHeadersAndReadsTheRecord) {
  FakeService fake;
  set_api_base_for_tests(fake.origin());
  fake.accept_token("tok-abc", "linux_00112233445566778899aabbccddeeff");
  fake.with_state([](FakeService::State& s) {
    s.quota = {{"credits_remaining", 12}, {"credits_total", 50}, {"max_input_seconds", 90},
               {"upload_audio_format", "ogg_opus"}};
  });
  auth::Session s{"tok-abc", "linux_00112233445566778899aabbccddeeff", 9999999999, "a@b.c", "user-42"};
  auto q = fetch_quota(s);
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(q->credits_remaining, 12);
  EXPECT_EQ(q->max_input_seconds, 90u);
  // The stats set above hold no user_id; "user-42" is the value in the session passed to
  // fetch_quota.
  EXPECT_EQ(q->user_id, "user-42");
  auto r = fake.requests().at(0);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/v1/user/stats");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok-abc");
  EXPECT_EQ(r.header("X-Client-ID"), "linux_00112233445566778899aabbccddeeff");
  // A GET request must carry neither a body nor a Content-Type header.
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(r.header("Content-Type").has_value());

  s.session_token = "revoked";
  auto refused = fetch_quota(s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Reauthenticate);
  EXPECT_EQ(refused.error().status, 401);

  // The accepted token is put back together with the bad record, so this failure comes from the
  // fraction 1.5 and not from the sign-in.
  fake.with_state([](FakeService::State& st) { st.quota = {{"credits_total", 1.5}}; });
  s.session_token = "tok-abc";
  auto unreadable = fetch_quota(s);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message.starts_with("stats response: ")) << unreadable.error().message;

  fake.next("/api/v1/user/stats", Reply::drop());
  auto no_answer = fetch_quota(s);
  ASSERT_FALSE(no_answer);
  EXPECT_TRUE(no_answer.error().message.starts_with("stats request: "));
  set_api_base_for_tests("");
}

// Oversized or deeply nested answers must end as ordinary errors, not exhaust the stack or memory
// of the calling thread.
TEST(FetchQuota, HostileAnswersFailTheCallOnAnOrdinaryThread) {
  FakeService fake;
  set_api_base_for_tests(fake.origin());
  fake.accept_token("tok-abc", "linux_00112233445566778899aabbccddeeff");
  // 45,000 levels in 87 KB: enough to overflow a 2 MiB stack if anything walked them recursively.
  const std::size_t levels = 45000;
  // The brackets are balanced, so this is valid JSON and only its depth can be refused. It sits in
  // a member the quota does not know, which must not exempt it from the limit.
  const std::string deep = R"({"code":0,"message":"ok","data":{"a":)" + std::string(levels, '[') +
                           std::string(levels, ']') + "}}";
  // The second body is 17 MiB, 17825792 bytes, and so passes the limit of 16777216 bytes in the
  // expected message.
  struct Case {
    Reply reply;
    std::string why;
  } cases[] = {
      {Reply::raw(200, deep, "application/json"), "stats response: nested deeper than 256 levels"},
      {Reply::raw(200, std::string(17u << 20, ' '), "application/json"),
       "stats response: answer larger than 16777216 bytes"},
  };
  auth::Session s{"tok-abc", "linux_00112233445566778899aabbccddeeff", 9999999999, "a@b.c", "user-42"};
  for (auto& c : cases) {
    fake.next("/api/v1/user/stats", std::move(c.reply));
    // Starts empty so that the check below can tell a call that stored no result from one that
    // returned an error. The thread gets a stack of 2 MiB (2 << 20 bytes).
    std::optional<ApiResult<Quota>> q;
    ASSERT_TRUE(run_on_thread_and_join(2 << 20, [&] { q = fetch_quota(s); }));
    ASSERT_TRUE(q && !*q);
    EXPECT_EQ(q->error().message, c.why);
    // The answer did arrive, so its status is kept and the text is the generic one, not the
    // network one.
    EXPECT_EQ(q->error().status, 200);
    EXPECT_EQ(error_key(q->error()), "error.generic");
  }
  set_api_base_for_tests("");
}
