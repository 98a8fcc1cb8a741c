// settings.json as the user (or anything else) left it. What reads must be written back in the
// file's form and read again as the same settings.

#include "fuzz_target.h"
#include "settings.h"

using namespace vellamor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto s = parse_settings_text(fuzz::bytes_of(data, size));
  if (!s) return 0;
  const std::string stored = settings_file_text(*s);
  auto again = parse_settings_text(stored);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *s);
  FUZZ_CHECK(settings_file_text(*again) == stored);
  return 0;
}
