#pragma once
// Promotion codes: the settings page previews a code, the service says what it would give, and
// the page confirms with an opaque ticket; the program then redeems the code it previewed. The
// program holds no codes of its own, only the tickets of this run's previews, each bound to the
// session that previewed it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api.h"
#include "common.h"
#include "errcode.h"
#include "platform/http.h"
#include "platform/json.h"
#include "session_record.h"

namespace vellamor::shell {
class App;
}

namespace vellamor::promotion {

// One thing a code would give.
struct Effect {
  std::string kind;
  std::int64_t credits = 0;             // 0 when the member is absent
  std::int64_t expires_after_days = 0;  // 0 when the member is absent
  bool operator==(const Effect&) const = default;
};

// The `data` of the preview answer.
struct Preview {
  bool applicable = false;
  std::vector<Effect> effects;
  std::string next_action;
};

// The `data` of the redeem answer.
struct Redemption {
  std::string state;
};

// What the program remembers of one preview.
struct PromotionTicket {
  std::string normalized_code;
  std::string session_token;
};

inline constexpr std::size_t PROMOTION_CODE_MAX_BYTES = 128;

// The whole-request limit of both promotion requests. The default is the product's; tests pass
// shorter ones.
struct PromotionTiming {
  std::chrono::milliseconds request_limit = std::chrono::seconds(20);
};
inline constexpr PromotionTiming kPromotionTiming{};

// The answers' data records: unknown members ignored, a missing required member refused.
Result<Preview> preview_from_json(const json::Sorted& data);
Result<Redemption> redemption_from_json(const json::Sorted& data);

// The form in which a code is remembered and redeemed: ASCII letters in upper case, every '-'
// removed, everything else as it is ("ab-12-cd" -> "AB12CD").
std::string normalize_code(std::string_view code);

// "vellamor" when the service origin is the production origin of the build, otherwise "test".
std::string distribution_channel();

// The page's answer to a preview: {"ticket", "effects": [{kind, credits, expires_after_days}]}.
json::Ordered preview_receipt(std::string_view ticket, const std::vector<Effect>& effects);

// A prepared promotion call: its fresh client and the request for the action ("preview" or
// "redeem") with the session's headers and the JSON body {code, distribution_channel, platform}.
struct PromotionCall {
  http::Client client;
  http::Request request;
};
ApiResult<PromotionCall> promotion_request(const auth::Session& session, std::string_view action, std::string_view code,
                                           const PromotionTiming& timing = kPromotionTiming);

// The translated text for a failed promotion call. When the service ended the session and the
// stored record still carries `token`, the user is signed out, the phase becomes not-signed-in
// and the sign-in window opens. Logs nothing.
std::string promotion_error_text(shell::App& app, std::string_view token, const ApiError& error);

// The bodies of the commands: the receipt (or null for a redemption), or the translated failure
// text for the page.
Result<json::Ordered> preview_promotion(shell::App& app, std::string_view code,
                                        const PromotionTiming& timing = kPromotionTiming);
Result<json::Ordered> redeem_promotion(shell::App& app, std::string_view ticket,
                                       const PromotionTiming& timing = kPromotionTiming);

// Adds `preview_promotion` and `redeem_promotion` to the command table (async, blocking pool).
void register_commands();

}  // namespace vellamor::promotion
