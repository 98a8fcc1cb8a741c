// The body of any answer of the service: the envelope, then each data record the program reads
// from one (polish, diagnostic report, promotion preview and redemption, the browser sign-in's
// start). The quota and sign-in records have targets of their own. Any document the strict reader
// accepts must also come back from both writers and read as the same value: the program writes
// what it read (settings, history, records to the pages) and reads it again later.

#include "api.h"
#include "auth.h"
#include "errcode.h"
#include "fuzz_target.h"
#include "oauth.h"
#include "polish_upload.h"
#include "promotion.h"
#include "report.h"

using namespace vellamor;

namespace {

void written_reads_back(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return;
  for (const auto& written : {json::dump(*doc), json::dump_pretty(*doc)}) {
    auto again = json::parse(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *doc);
  }
  auto ordered = json::parse_ordered(text);
  FUZZ_CHECK(ordered.has_value());
  auto again = json::parse_ordered(json::dump(*ordered));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *ordered);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  written_reads_back(fuzz::bytes_of(data, size));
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
