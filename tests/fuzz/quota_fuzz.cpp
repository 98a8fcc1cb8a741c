// The stats answer: the envelope, the quota record in it, and the restore time in that record,
// which decides for how many hours a press is refused. The whole input is also read as a restore
// time on its own, and its first 8 bytes as a time that the C library writes out in the
// service's form and the reader must read back.

#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>

#include "api.h"
#include "fuzz_target.h"
#include "quota.h"

using namespace vellamor;

namespace {

void restore_time(std::string_view text) {
  auto at = parse_restore_time(text);
  if (!at) return;
  // Every time accepted lies in the range whose sums the credit check makes.
  FUZZ_CHECK(*at <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

// The C library's calendar as the reference for the reader's own.
void time_reads_back(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return;
  std::uint64_t raw;
  std::memcpy(&raw, data, sizeof raw);
  const std::time_t secs = static_cast<std::time_t>(raw % 253402300800ULL);  // before the year 10000
  std::tm tm{};
  FUZZ_CHECK(::gmtime_r(&secs, &tm) != nullptr);
  char text[40];
  const char* form = (raw >> 63) ? "%Y-%m-%dT%H:%M:%S+00:00" : "%Y-%m-%dT%H:%M:%S.250Z";
  FUZZ_CHECK(std::strftime(text, sizeof text, form, &tm) > 0);
  auto at = parse_restore_time(text);
  FUZZ_CHECK(at.has_value());
  FUZZ_CHECK(*at == static_cast<std::uint64_t>(secs));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::bytes_of(data, size);
  restore_time(text);
  time_reads_back(data, size);
  auto env = parse_envelope(text);
  if (!env || !env->data) return 0;
  auto q = quota_from_json(*env->data);
  if (!q) return 0;
  if (q->credits_restore_at) restore_time(*q->credits_restore_at);
  // The credit state the program keeps from it, asked at both ends of time.
  update_credit_cache(*q);
  for (std::uint64_t now : {std::uint64_t{0}, std::uint64_t{1'700'000'000}, std::numeric_limits<std::uint64_t>::max()})
    (void)credit_check(now);
  (void)json::dump(quota_to_json(*q));
  return 0;
}
