#pragma once
// The frame of every exchange with the service (the origin, a fresh client per call, the
// response `Envelope`) and the account's credit state taken from the stats answer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth.h"
#include "common.h"
#include "errcode.h"
#include "platform/http.h"
#include "platform/json.h"

namespace vellamor::shell {
class App;
}

namespace vellamor {

// ---- the frame ----

// `API_BASE`: the service origin (no trailing slash, no path), a value of the build.
std::string api_base();
// `API_BASE` followed by the path (which begins with "/").
std::string api_url(std::string_view path);

#ifdef VELLAMOR_TESTING
// Points every call at another origin (a test's fake service); an empty text restores the build's.
void set_api_base_for_tests(std::string origin);
#endif

// Whole-request time limit of the sign-in and renewal calls.
inline constexpr std::chrono::seconds api_call_limit{180};

// A new HTTP client with the 180 s limit, or the client's error text.
Result<http::Client> api_client();

// An answer whose status and headers are in; its body is read by `read_envelope`.
struct HttpAnswer {
  http::Head head;
  http::Pending pending;
};

// Sends a request on a client and waits for the answer's head. No answer: an ApiError with
// `transport_text` followed by the client's error text, code 0, status 0.
ApiResult<HttpAnswer> send_request(http::Client client, http::Request request, std::string_view transport_text);

// Builds a client with `limit` and sends; a client that cannot be built gives its text alone.
ApiResult<HttpAnswer> call_service(std::chrono::milliseconds limit, http::Request request,
                                   std::string_view transport_text);

// Reads the answer's whole body as an `Envelope` whose `data` is read by `read_data` and gives
// that data, or the ApiError of the frame's rules.
using DataReader = std::function<Result<void>(const json::Sorted& data)>;
ApiResult<void> read_envelope(std::string_view label, HttpAnswer answer, const DataReader& read_data);

// Typed form: `read` turns the data member into T.
template <class T, class Read>
ApiResult<T> read_envelope_as(std::string_view label, HttpAnswer answer, Read read) {
  std::optional<T> out;
  auto r = read_envelope(label, std::move(answer), [&](const json::Sorted& data) -> Result<void> {
    auto v = read(data);
    if (!v) return fail(v.error());
    out.emplace(std::move(*v));
    return {};
  });
  if (!r) return std::unexpected(std::move(r).error());
  return std::move(*out);
}

// The rules of an envelope body on its own (used by `read_envelope`): the parsed envelope's code,
// message and data, or the reading error's text.
struct Envelope {
  std::int32_t code = 0;
  std::string message;
  std::optional<json::Sorted> data;  // absent or null: none
};
Result<Envelope> parse_envelope(std::string_view body);

// Headers of a call made for a signed-in user.
std::vector<http::Header> session_headers(const auth::Session& session, bool sensitive = false);

// ---- quota and credits ----

struct Quota {
  std::int64_t credits_remaining = 0;
  bool credits_unlimited = false;
  std::int64_t credits_total = 0;
  std::optional<std::string> credits_restore_at;
  std::int64_t bonus_credits_remaining = 0;
  std::optional<std::string> bonus_credits_next_expiry;
  std::uint32_t max_input_seconds = 0;
  std::string upload_audio_format;
  bool upload_streaming = false;
  std::string user_id;
};

Result<Quota> quota_from_json(const json::Sorted& data);
// The quota's fields in declaration order, as the settings page receives them.
json::Ordered quota_to_json(const Quota& q);

inline constexpr std::chrono::seconds stats_call_limit{20};

// GET /api/v1/user/stats for that sign-in record.
ApiResult<Quota> fetch_quota(const auth::Session& session);

// The upload-mode flags of the last successful refresh.
extern std::atomic<bool> UPLOAD_OPUS;
extern std::atomic<bool> UPLOAD_STREAMING;

// Seconds since 1970 of a UTC RFC 3339 time ("Z" or "+00:00"), or none.
std::optional<std::uint64_t> parse_restore_time(std::string_view text);

// Replaces the credit state from a fresh quota.
void update_credit_cache(const Quota& q);
// Nothing is known about the credits any more (sign-out, a session the service ended).
void mark_quota_unknown();
// The service refused work because the credits are spent.
void mark_credits_exhausted();

enum class CreditKind : std::uint8_t { Wait = 0, Redeem = 1, MayRecord = 2 };
struct CreditCheck {
  CreditKind kind = CreditKind::MayRecord;
  std::uint64_t hours = 0;
  bool operator==(const CreditCheck&) const = default;
};
CreditCheck credit_check(std::uint64_t now);

// The tray's quota row text for an answer.
std::string quota_row_text(const Quota& q);

// What a successful refresh applies, in order: history owner, recording limit, upload flags,
// credit state, tray row.
void apply_quota(const Quota& q);

// Tells the settings page that the quota may have changed, then (when somebody is signed in)
// starts a refresh in the background and returns without waiting for it.
void notify_quota_changed(shell::App& app);

// One refresh for that sign-in record: fetch, then apply; a refused session ends it (when it is
// still the stored one) and opens the sign-in window; other failures show "unknown" in the tray.
void refresh_quota(shell::App app, auth::Session session);

#ifdef VELLAMOR_TESTING
void reset_credit_state_for_tests();
#endif

}  // namespace vellamor
