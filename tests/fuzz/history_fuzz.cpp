// history.json as found on disk. What reads must be written back in the file's form and read
// again as the same records; the retention keeps only records it was given, in their order.

#include <algorithm>

#include "fuzz_target.h"
#include "history.h"

using namespace vellamor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto records = parse_history(fuzz::bytes_of(data, size));
  if (!records) return 0;
  const std::string stored = history_file_text(*records);
  auto again = parse_history(stored);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *records);
  for (auto retention : {HistoryRetention::Forever, HistoryRetention::Days30, HistoryRetention::Days7,
                         HistoryRetention::Day1, HistoryRetention::Never}) {
    auto kept = prune_history(*records, retention, 1'700'000'000);
    FUZZ_CHECK(kept.size() <= records->size());
    auto it = records->begin();
    for (const auto& r : kept) {
      it = std::find(it, records->end(), r);
      FUZZ_CHECK(it != records->end());
      ++it;
    }
  }
  return 0;
}
