#pragma once
// The sign-in record as the service hands it out and the Secret Service keeps it. The service
// client needs it for the authorised headers without the sign-in flows, so it stands alone.

#include <cstdint>
#include <string>

#include "common.h"
#include "platform/json.h"

namespace vellamor::auth {

struct Session {
  std::string session_token;
  std::string client_id;
  std::int64_t expires_at = 0;
  std::string email;
  std::string user_id;
  bool operator==(const Session&) const = default;
};

// Reads a record: the token, client id and expiry are required, e-mail and user id default to
// empty; other keys are ignored.
Result<Session> session_from_json(const json::Sorted& value);
// The record as the stored secret: compact JSON with keys in byte order.
std::string session_to_json_text(const Session& s);

}  // namespace vellamor::auth
