// The body of any answer of the service: the envelope, then each data record the program reads
// from one (polish, diagnostic report, promotion preview and redemption, the browser sign-in's
// start). The quota and sign-in records have targets of their own.

#include "api.h"
#include "auth.h"
#include "errcode.h"
#include "fuzz_target.h"
#include "oauth.h"
#include "polish_upload.h"
#include "promotion.h"
#include "report.h"

using namespace vellamor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto env = parse_envelope(fuzz::bytes_of(data, size));
  if (!env) return 0;
  (void)server_error_kind(env->code);
  (void)kind_key(server_error_kind(env->code));
  if (!env->data) return 0;
  const json::Sorted& d = *env->data;
  if (auto p = polished_from_json(d)) (void)lossy_utf8(p->polished_text);
  (void)report::report_receipt_from_json(d);
  (void)promotion::preview_from_json(d);
  (void)promotion::redemption_from_json(d);
  if (auto s = auth::start_data_from_json(d)) (void)oauth::is_https_url(s->authorization_url);
  // A record read from an answer is written out again in the log and to the pages.
  (void)json::dump(d);
  return 0;
}
