#include "session_record.h"

namespace vellamor::auth {
namespace {

// E-mail and user id may be absent; they then read as empty. Present, they must be text (null too
// is a value of the wrong type).
Result<std::string> optional_text(const json::Sorted& v, std::string_view key) {
  auto r = TRY(json::optional_member<std::string>(v, key, json::as_string<json::Sorted>, false));
  return r.value_or("");
}

}  // namespace

Result<Session> session_from_json(const json::Sorted& v) {
  if (!v.is_object()) return fail("session: not an object");
  Session s;
  s.session_token = TRY(json::required_member<std::string>(v, "session_token", json::as_string<json::Sorted>));
  s.client_id = TRY(json::required_member<std::string>(v, "client_id", json::as_string<json::Sorted>));
  s.expires_at = TRY(json::required_member<std::int64_t>(v, "expires_at", json::as_i64<json::Sorted>));
  s.email = TRY(optional_text(v, "email"));
  s.user_id = TRY(optional_text(v, "user_id"));
  return s;
}

std::string session_to_json_text(const Session& s) {
  json::Sorted o = json::Sorted::object();  // keys come out in byte order
  o["session_token"] = s.session_token;
  o["client_id"] = s.client_id;
  o["expires_at"] = s.expires_at;
  o["email"] = s.email;
  o["user_id"] = s.user_id;
  return json::dump(o);
}

}  // namespace vellamor::auth
