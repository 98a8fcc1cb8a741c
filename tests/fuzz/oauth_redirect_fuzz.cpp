// The one read of a connection to the sign-in's loopback listener (at most 4096 bytes): whatever
// the browser, or any local program, sends there. The parameters are judged as both flows judge
// them. The input read as a value checks the decoder against percent-encoding: whatever a browser
// encodes must arrive as those bytes (as text).

#include "fuzz_target.h"
#include "oauth.h"

using namespace vellamor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::bytes_of(data, size);
  const auto encoded = oauth::parse_redirect_request("GET /?state=" + oauth::percent_encode(text) + " HTTP/1.1\r\n");
  FUZZ_CHECK(encoded.has_value());
  FUZZ_CHECK(encoded->state == lossy_utf8(text));
  auto params = oauth::parse_redirect_request(text);
  if (!params) return 0;
  // Decoded values travel on into a JSON body and the log: they must be text.
  for (const auto* v : {&params->code, &params->state, &params->ticket, &params->error})
    if (*v) FUZZ_CHECK(is_valid_utf8(**v));
  (void)oauth::redirect_ok(*params);
  (void)oauth::check_google_redirect(*params, "0123456789abcdef");
  (void)oauth::check_apple_redirect(*params);
  // Only this attempt's state may end a Google wait.
  if (oauth::completes_attempt(*params, "0123456789abcdef")) FUZZ_CHECK(params->state == "0123456789abcdef");
  (void)oauth::completes_attempt(*params, std::nullopt);
  return 0;
}
