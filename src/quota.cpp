/*
 * Turns the service's quota answer into the program's own state and tells from it whether a
 * recording may start. fetch_quota only gets and decodes the answer; apply_quota then spreads it
 * to the history owner, recording limit, upload flags, credit state and tray. The credit state is
 * one record behind a lock: a fresh quota replaces it, while the two mark functions change parts
 * of it. credit_check weighs that state against the time its caller passes.
 */
#include "quota.h"

#include <array>

#include "history.h"
#include "i18n.h"
#include "settings.h"
#include "tray.h"

namespace vellamor {

// Two separate atomics: a reader on another thread may see one already new and the other still old
// while apply_quota runs.
std::atomic<bool> UPLOAD_OPUS{false};
std::atomic<bool> UPLOAD_STREAMING{false};

Result<Quota> quota_from_json(const json::Sorted& d) {
  using J = json::Sorted;
  if (!d.is_object()) return fail("quota: not an object");
  Quota q;
  // Every member may be absent; null is accepted only for the two optional texts.
  auto get = [&](std::string_view key, auto& field, auto read) -> Result<void> {
    // The field's own type decides what is read. An absent member leaves the default from Quota in
    // place; a wrong type ends the whole parse with its error.
    auto v = TRY(json::optional_member<std::remove_reference_t<decltype(field)>>(d, key, read, false));
    if (v) field = std::move(*v);
    return {};
  };
  auto opt_text = [&](std::string_view key, std::optional<std::string>& field) -> Result<void> {
    field = TRY(json::optional_member<std::string>(d, key, json::as_string<J>, true));
    return {};
  };
  TRY(get("credits_remaining", q.credits_remaining, json::as_i64<J>));
  TRY(get("credits_unlimited", q.credits_unlimited, json::as_bool<J>));
  TRY(get("credits_total", q.credits_total, json::as_i64<J>));
  TRY(opt_text("credits_restore_at", q.credits_restore_at));
  TRY(get("bonus_credits_remaining", q.bonus_credits_remaining, json::as_i64<J>));
  TRY(opt_text("bonus_credits_next_expiry", q.bonus_credits_next_expiry));
  TRY(get("max_input_seconds", q.max_input_seconds, json::as_u32<J>));
  TRY(get("upload_audio_format", q.upload_audio_format, json::as_string<J>));
  TRY(get("upload_streaming", q.upload_streaming, json::as_bool<J>));
  TRY(get("user_id", q.user_id, json::as_string<J>));
  return q;
}

json::Ordered quota_to_json(const Quota& q) {
  json::Ordered o = json::Ordered::object();
  o["credits_remaining"] = q.credits_remaining;
  o["credits_unlimited"] = q.credits_unlimited;
  o["credits_total"] = q.credits_total;
  // A missing time is written as null, so the key is there in either case.
  o["credits_restore_at"] = q.credits_restore_at ? json::Ordered(*q.credits_restore_at) : json::Ordered(nullptr);
  o["bonus_credits_remaining"] = q.bonus_credits_remaining;
  o["bonus_credits_next_expiry"] =
      q.bonus_credits_next_expiry ? json::Ordered(*q.bonus_credits_next_expiry) : json::Ordered(nullptr);
  o["max_input_seconds"] = q.max_input_seconds;
  o["upload_audio_format"] = q.upload_audio_format;
  o["upload_streaming"] = q.upload_streaming;
  o["user_id"] = q.user_id;
  return o;
}

ApiResult<Quota> fetch_quota(const auth::Session& session) {
  http::Request req;
  req.method = "GET";
  req.url = api_url("/api/v1/user/stats");
  req.headers = session_headers(session);
  auto answer = TRY(call_service(kStatsCallLimit, std::move(req), "stats request: "));
  return read_envelope_as<Quota>("stats", std::move(answer), quota_from_json);
}

namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the end.
  y -= m <= 2;
  // Rounds down below zero too: January of year 0 becomes year -1 and lands in era -1, which keeps
  // yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01 the steps give era 4, yoe 369, doy 306 and
  // doe 135080; 584388 + 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}

// A decimal piece with an optional leading "+"; any length of digits.
std::optional<std::int64_t> piece_value(std::string_view p) {
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  if (p.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before the multiplication, so that v * 10 + 9 still fits and a long run of digits
    // gives none instead of overflowing.
    if (v > (INT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<std::array<std::int64_t, 3>> three_pieces(std::string_view text, char sep) {
  std::array<std::int64_t, 3> out{};
  for (int i = 0; i < 3; ++i) {
    auto at = text.find(sep);
    std::string_view piece = text.substr(0, at);
    auto v = piece_value(piece);
    if (!v) return std::nullopt;
    out[i] = *v;
    if (i < 2) {
      // Only the third piece may end the text: "12:30" runs out of separators at its second piece
      // and gives none.
      if (at == std::string_view::npos) return std::nullopt;
      text.remove_prefix(at + 1);
    }
  }
  return out;
}

// The restore field says what is known: Unknown before a quota or refusal has arrived, None when
// there is no usable restore time, At when the at field holds one. The at field means nothing in
// the other two states.
struct CreditState {
  enum class Restore { Unknown, None, At };
  Restore restore = Restore::Unknown;
  std::uint64_t at = 0;
  bool exhausted = false;
};

Guarded<CreditState>& credit_state() {
  static Guarded<CreditState> s;
  return s;
}

}  // namespace

std::optional<std::uint64_t> parse_restore_time(std::string_view text) {
  text = trim_white_space(text);
  if (text.ends_with('Z')) {
    text.remove_suffix(1);
  } else if (text.size() >= 6 && text.ends_with("+00:00")) {
    text.remove_suffix(6);
  } else {
    return std::nullopt;
  }
  auto t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  std::string_view date = text.substr(0, t);
  std::string_view time = text.substr(t + 1);
  // Fractions of a second are cut off, not rounded.
  time = time.substr(0, time.find('.'));
  auto ymd = three_pieces(date, '-');
  auto hms = three_pieces(time, ':');
  if (!ymd || !hms) return std::nullopt;
  auto [y, mo, d] = *ymd;
  auto [h, mi, s] = *hms;
  // No lower bound is needed for the time parts, since piece_value takes no minus sign. Second 60
  // is let through for leap seconds and counts as the start of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  if (y > 100000000) return std::nullopt;  // far beyond any meaningful time; keeps the sums in range
  // The day is added to the first of its month. For "1970-01-02T00:01:00Z" that is 0 + 86400 + 60
  // = 86460.
  std::int64_t secs = days_from_civil(y, mo, 1) * 86400 + (d - 1) * 86400 + h * 3600 + mi * 60 + s;
  if (secs < 0) return std::nullopt;
  return static_cast<std::uint64_t>(secs);
}

void update_credit_cache(const Quota& q) {
  auto st = credit_state().lock();
  // An unlimited account is never exhausted, whatever its remaining count says.
  st->exhausted = !q.credits_unlimited && q.credits_remaining < 1;
  std::optional<std::uint64_t> at;
  if (q.credits_restore_at) at = parse_restore_time(*q.credits_restore_at);
  // A restore time that cannot be parsed counts as none, so an exhausted account is then told to
  // redeem, not to wait.
  st->restore = at ? CreditState::Restore::At : CreditState::Restore::None;
  st->at = at.value_or(0);
}

void mark_quota_unknown() {
  auto st = credit_state().lock();
  // The exhausted flag may stay set, because credit_check looks at Unknown first and then lets the
  // user record.
  st->restore = CreditState::Restore::Unknown;
}

void mark_credits_exhausted() {
  auto st = credit_state().lock();
  // Without leaving Unknown, credit_check would ignore the flag set below. A restore time already
  // known is kept, so the answer can still be a wait.
  if (st->restore == CreditState::Restore::Unknown) st->restore = CreditState::Restore::None;
  st->exhausted = true;
}

CreditCheck credit_check(std::uint64_t now) {
  auto st = credit_state().lock();
  if (st->restore == CreditState::Restore::Unknown || !st->exhausted) return {CreditKind::MayRecord, 0};
  if (st->restore == CreditState::Restore::None) return {CreditKind::Redeem, 0};
  // Hours are rounded up: 1 second left gives 1 hour and 3601 seconds give 2. Once the time is
  // reached recording is allowed again, even though the exhausted flag stays set until the next
  // quota.
  if (now < st->at) return {CreditKind::Wait, (st->at - now + 3599) / 3600};
  return {CreditKind::MayRecord, 0};
}

std::string quota_row_text(const Quota& q) {
  if (q.credits_unlimited) return t("tray.quota_unlimited");
  std::string text = fill_placeholder(t("tray.quota_value"), "remaining", std::to_string(q.credits_remaining));
  return fill_placeholder(text, "total", std::to_string(q.credits_total));
}

void apply_quota(const Quota& q) {
  record_history_owner(q.user_id);
  store_recording_limit(q.max_input_seconds);
  // Only this exact text turns Opus on; with another format, or none in the answer, the flag goes
  // off.
  UPLOAD_OPUS = q.upload_audio_format == "ogg_opus";
  UPLOAD_STREAMING = q.upload_streaming;
  update_credit_cache(q);
  set_tray_quota_text(quota_row_text(q));
}

#ifdef VELLAMOR_TESTING
void reset_credit_state_for_tests() {
  // The state is static and outlives a single test; this takes it back to Unknown, where
  // credit_check answers MayRecord.
  auto st = credit_state().lock();
  *st = CreditState{};
}
#endif

}  // namespace vellamor
