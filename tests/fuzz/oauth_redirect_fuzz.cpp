// The one read of a connection to the sign-in's loopback listener (at most 4096 bytes): whatever
// the browser, or any local program, sends there. The parameters are judged as both flows judge
// them, and the answer page is built as the listener builds it.

#include "fuzz_target.h"
#include "oauth.h"

using namespace vellamor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto params = oauth::parse_redirect_request(fuzz::bytes_of(data, size));
  if (!params) return 0;
  // Decoded values travel on into a JSON body and the log: they must be text.
  for (const auto* v : {&params->code, &params->state, &params->ticket, &params->error})
    if (*v) FUZZ_CHECK(is_valid_utf8(**v));
  (void)oauth::redirect_ok(*params);
  (void)oauth::check_google_redirect(*params, "0123456789abcdef");
  (void)oauth::check_apple_redirect(*params);
  return 0;
}
