#pragma once
// The account's quota as the stats answer gives it, the credit state the program keeps from it
// (which decides whether a press may record) and what a fresh quota changes elsewhere: the
// history owner, the recording limit, the upload mode and the tray's quota row.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api.h"
#include "common.h"
#include "errcode.h"
#include "platform/json.h"
#include "session_record.h"

namespace vellamor {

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

inline constexpr std::chrono::seconds kStatsCallLimit{20};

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

#ifdef VELLAMOR_TESTING
void reset_credit_state_for_tests();
#endif

}  // namespace vellamor
