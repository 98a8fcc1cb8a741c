#include "promotion.h"

#include <unordered_map>

#include "auth.h"
#include "build_config.h"
#include "commands.h"
#include "i18n.h"
#include "platform/shell.h"
#include "windows.h"

namespace vellamor::promotion {

namespace {

using J = json::Sorted;

// Ticket text -> what it previewed. Entries live until the process ends: a ticket stays
// redeemable for the whole run, also after a redemption, so that a repeat reaches the service
// with the same Idempotency-Key and is recognised there.
using TicketMap = std::unordered_map<std::string, PromotionTicket>;

Guarded<TicketMap>& PROMOTION_TICKETS() {
  static Guarded<TicketMap> tickets;
  return tickets;
}

Result<Effect> effect_from_json(const J& v) {
  if (!v.is_object()) return fail("not an object");
  Effect e;
  e.kind = TRY(json::required_member<std::string>(v, "kind", json::as_string<J>));
  // Absent counts as 0; null is a value of the wrong type, as for any other number.
  e.credits = TRY(json::optional_member<std::int64_t>(v, "credits", json::as_i64<J>, false)).value_or(0);
  e.expires_after_days =
      TRY(json::optional_member<std::int64_t>(v, "expires_after_days", json::as_i64<J>, false)).value_or(0);
  return e;
}

// The one key an offer that the program cannot honour answers with; none when it can.
std::optional<std::string_view> refusal_of(const Preview& p) {
  if (!p.applicable) return "promotion.unavailable";
  if (p.next_action != "ss_redeem") return "promotion.unsupported";
  // Every kind is looked at before any amount: an offer of another kind is unsupported even when
  // another effect of it is malformed.
  for (const auto& e : p.effects)
    if (e.kind != "bonus_credits") return "promotion.unsupported";
  if (p.effects.empty()) return "promotion.unexpected";
  for (const auto& e : p.effects)
    if (e.credits < 1 || e.expires_after_days < 1) return "promotion.unexpected";
  return std::nullopt;
}

// Sends a prepared call and reads its envelope under `label`. A call without an answer carries
// the label alone: the client's text can name the origin and adds nothing the page could use.
template <class T, class Read>
ApiResult<T> exchange(PromotionCall call, std::string_view label, Read read) {
  auto answer = send_request(std::move(call.client), std::move(call.request), label);
  if (!answer) {
    ApiError e = std::move(answer).error();
    e.message = std::string(label);
    return std::unexpected(std::move(e));
  }
  return read_envelope_as<T>(label, std::move(*answer), read);
}

}  // namespace

Result<Preview> preview_from_json(const J& data) {
  if (!data.is_object()) return fail("not an object");
  Preview p;
  p.applicable = TRY(json::required_member<bool>(data, "applicable", json::as_bool<J>));
  const J* effects = json::member(data, "effects");
  if (!effects) return fail("effects: missing");
  if (!effects->is_array()) return fail("effects: not an array");
  for (std::size_t i = 0; i < effects->size(); ++i) {
    auto e = effect_from_json((*effects)[i]);
    if (!e) return fail("effects[" + std::to_string(i) + "]: " + e.error());
    p.effects.push_back(std::move(*e));
  }
  p.next_action = TRY(json::required_member<std::string>(data, "next_action", json::as_string<J>));
  return p;
}

Result<Redemption> redemption_from_json(const J& data) {
  if (!data.is_object()) return fail("not an object");
  return Redemption{TRY(json::required_member<std::string>(data, "state", json::as_string<J>))};
}

std::string normalize_code(std::string_view code) {
  std::string out;
  out.reserve(code.size());
  for (char c : code) {
    if (c == '-') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

std::string distribution_channel() { return api_base() == build::kProductionOrigin ? "vellamor" : "test"; }

json::Ordered preview_receipt(std::string_view ticket, const std::vector<Effect>& effects) {
  json::Ordered out = json::Ordered::object();
  out["ticket"] = std::string(ticket);
  json::Ordered list = json::Ordered::array();
  for (const auto& e : effects) {
    json::Ordered item = json::Ordered::object();
    item["kind"] = e.kind;
    item["credits"] = e.credits;
    item["expires_after_days"] = e.expires_after_days;
    list.push_back(std::move(item));
  }
  out["effects"] = std::move(list);
  return out;
}

ApiResult<PromotionCall> promotion_request(const auth::Session& session, std::string_view action, std::string_view code,
                                           const PromotionTiming& timing) {
  auto client = http::Client::build(timing.request_limit);
  if (!client) return std::unexpected(transport_error("promotion client"));
  J body = J::object();
  body["code"] = std::string(code);
  body["distribution_channel"] = distribution_channel();
  body["platform"] = "linux";
  auto request = http::json_post(api_url("/api/v1/billing/promotion-codes/" + std::string(action)), json::dump(body));
  request.headers = session_headers(session);
  return PromotionCall{std::move(*client), std::move(request)};
}

std::string promotion_error_text(shell::App& app, std::string_view token, const ApiError& error) {
  // Only while the refused token is still the stored one: a user who signed in again meanwhile
  // keeps the new sign-in. The check and the deletion are one step under the store lock.
  if (error.kind == ErrorKind::Reauthenticate && auth::end_session_if_current(app, token)) open_signin_window(app);
  switch (error.code) {
    case 5040001: return t("error.fix_request");
    case 5040901: return t("promotion.conflict");
    case 5042201: return t("promotion.unavailable");
    case 5042202: return t("promotion.unsupported");
    case 5042901: return t("error.wait_before_retry");
    case 5050001:
    case 5050301: return t("error.retry_later");
    default: return t(error_key(error));
  }
}

Result<json::Ordered> preview_promotion(shell::App& app, std::string_view code, const PromotionTiming& timing) {
  const std::string_view trimmed = trim_white_space(code);
  if (trimmed.empty() || trimmed.size() > PROMOTION_CODE_MAX_BYTES) return fail(t("error.fix_request"));
  auto session = auth::current_session();
  if (!session) return fail(t("error.not_signed_in"));

  auto preview = [&]() -> ApiResult<Preview> {
    auto call = TRY(promotion_request(*session, "preview", trimmed, timing));
    return exchange<Preview>(std::move(call), "promotion preview", preview_from_json);
  }();
  if (!preview) return fail(promotion_error_text(app, session->session_token, preview.error()));
  if (auto refused = refusal_of(*preview)) return fail(t(*refused));

  const std::string normalized = normalize_code(trimmed);
  std::string ticket;
  {
    auto tickets = PROMOTION_TICKETS().lock();
    if (tickets.broken()) return fail(t("error.generic"));
    for (const auto& [text, entry] : *tickets)
      if (entry.normalized_code == normalized && entry.session_token == session->session_token) {
        ticket = text;
        break;
      }
    if (ticket.empty()) {
      ticket = random_uuid();
      tickets->emplace(ticket, PromotionTicket{normalized, session->session_token});
    }
  }
  return preview_receipt(ticket, preview->effects);
}

Result<json::Ordered> redeem_promotion(shell::App& app, std::string_view ticket, const PromotionTiming& timing) {
  PromotionTicket entry;
  {
    // Held for the look-up and the copy only, never across the request.
    auto tickets = PROMOTION_TICKETS().lock();
    if (tickets.broken()) return fail(t("error.generic"));
    auto it = tickets->find(std::string(ticket));
    if (it == tickets->end()) return fail(t("promotion.conflict"));
    entry = it->second;
  }
  // A ticket belongs to the session that previewed it; after a sign-out, another sign-in or a
  // renewal that changed the token, the user previews again.
  auto session = auth::current_session();
  if (!session || session->session_token != entry.session_token) return fail(t("error.reauthenticate"));

  auto redeemed = [&]() -> ApiResult<Redemption> {
    auto call = TRY(promotion_request(*session, "redeem", entry.normalized_code, timing));
    call.request.headers.push_back({"Idempotency-Key", std::string(ticket)});
    return exchange<Redemption>(std::move(call), "promotion redeem", redemption_from_json);
  }();
  if (!redeemed) return fail(promotion_error_text(app, session->session_token, redeemed.error()));
  if (redeemed->state != "applied") return fail(t("promotion.unexpected"));
  notify_quota_changed(app);
  return json::Ordered(nullptr);
}

void register_commands() {
  commands::register_blocking("preview_promotion", [](shell::App& app, const J& args) -> commands::Answer {
    auto code = TRY(commands::arg_string(args, "preview_promotion", "code"));
    return preview_promotion(app, code);
  });
  commands::register_blocking("redeem_promotion", [](shell::App& app, const J& args) -> commands::Answer {
    auto ticket = TRY(commands::arg_string(args, "redeem_promotion", "ticket"));
    return redeem_promotion(app, ticket);
  });
}

}  // namespace vellamor::promotion
