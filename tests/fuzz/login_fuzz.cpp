// The sign-in answers (e-mail code, Google exchange, Apple redeem, renewal): the envelope and the
// login record in it, judged as the flows judge it. The whole input is also read as the stored
// sign-in record, the secret the program reads back from the keyring.

#include "api.h"
#include "auth.h"
#include "fuzz_target.h"
#include "oauth.h"
#include "session_record.h"

using namespace vellamor;

namespace {

// A record that reads is stored as text and must read back as itself.
void stored_round_trip(const auth::Session& s) {
  auto again = json::parse(auth::session_to_json_text(s));
  FUZZ_CHECK(again.has_value());
  auto back = auth::session_from_json(*again);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::bytes_of(data, size);
  if (auto doc = json::parse(text)) {
    if (auto s = auth::session_from_json(*doc)) stored_round_trip(*s);
  }
  auto env = parse_envelope(text);
  if (!env || !env->data) return 0;
  auto login = auth::login_data_from_json(*env->data);
  if (!login) return 0;
  stored_round_trip(login->session);
  (void)auth::session_is_current(login->session.session_token, login->session.expires_at, 1'700'000'000);
  (void)oauth::browser_session(std::move(*login), "fuzz");
  return 0;
}
