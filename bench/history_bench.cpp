// The settings page's history commands on a full history (200 records of a typical length): the
// page lists it each time its history section shows, and a delete reads and rewrites the whole
// file. The peer is the bare file round trip (read, parse, write) that every command is made of,
// so the ratio shows what the commands add to it. Run it bare; it works in a temporary HOME.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "history.h"
#include "history_commands.h"
#include "settings.h"

using namespace vellamor;

namespace {

void fill(std::size_t records) {
  std::vector<Record> list;
  for (std::size_t i = 0; i < records; ++i)
    list.push_back({"3f0c8a4e-1b2d-4c5e-9f60-" + std::to_string(100000000000 + i), unix_now() - i * 60,
                    std::string(180, 'a' + static_cast<char>(i % 26)) + " — dictated “text” ✓", i % 3 != 0});
  (void)save_history(list);
}

void BM_get_history(benchmark::State& state) {
  fill(200);
  for (auto _ : state) benchmark::DoNotOptimize(get_history());
}
BENCHMARK(BM_get_history);

void BM_delete_history_item_none_matching(benchmark::State& state) {
  fill(200);
  for (auto _ : state) benchmark::DoNotOptimize(delete_history_item("no such id"));
}
BENCHMARK(BM_delete_history_item_none_matching);

void BM_insert_into_full_history(benchmark::State& state) {
  fill(200);
  LoadedSettings keep{.settings = {}, .status = SettingsFile::Parsed};
  keep.settings.history_retention = HistoryRetention::Forever;
  for (auto _ : state) benchmark::DoNotOptimize(insert_history_record({"new", unix_now(), "new text", true}, keep, unix_now()));
}
BENCHMARK(BM_insert_into_full_history);

void BM_peer_file_round_trip(benchmark::State& state) {
  fill(200);
  for (auto _ : state) benchmark::DoNotOptimize(save_history(load_history()));
}
BENCHMARK(BM_peer_file_round_trip);

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/vellamor-history-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv("XDG_CONFIG_HOME", dir, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
