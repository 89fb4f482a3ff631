// Latency from a file touched on disk to its journal row, through the index's own event stream:
// 1 000 touches spread over 100 listed folders, one at a time, each waited for until the change
// journal holds its row. Reports p50 and p95 in microseconds.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/index/AgentIndexRuntime.h"

namespace kestrova {
namespace {

// Takes the index's lock because the count runs on the writer connection. The lock is released on
// return, so the polling loop below does not hold it while it sleeps.
std::int64_t journalRows(SQLiteItemIndex& index) {
  std::lock_guard guard(index.lock());
  return index.writer().first("SELECT COUNT(*) FROM journal", {}, [](const IndexRow& row) { return row.integer(0); })
      .value_or(0);
}

void BM_TouchToJournalRow(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-latency-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the writable buffer of pattern.
  const std::filesystem::path scratch = ::mkdtemp(pattern.data());
  const std::filesystem::path root = scratch / "R";
  for (int folder = 0; folder < 100; ++folder) std::filesystem::create_directories(root / ("d" + std::to_string(folder)));

  auto runtime = AgentIndexRuntime::make(
      AgentIndexRuntime::Settings{.stateDirectory = scratch / "Agent", .roots = {root}},
      [](const std::string&, std::string_view) {}, AgentIndexRuntime::Environment{nullptr, std::chrono::milliseconds(0)});
  runtime->start();
  // Start-up work is waited out first: a row it journaled later would change the count and end a
  // touch's wait early.
  runtime->waitForQueuedWork();
  auto index = runtime->index();

  std::vector<double> latencies;
  for (auto _ : state) {
    latencies.clear();
    for (int touch = 0; touch < 1000; ++touch) {
      const auto file = root / ("d" + std::to_string(touch % 100)) / ("f" + std::to_string(touch) + "-" +
                                                                        std::to_string(state.iterations()));
      // Counted before the write; counted after it, the new row could already be included and the
      // loop would wait for another.
      const std::int64_t before = journalRows(*index);
      const auto startedAt = std::chrono::steady_clock::now();
      // The temporary stream closes at the end of this statement, so the byte is written out
      // before polling starts.
      std::ofstream(file) << "x";
      while (journalRows(*index) == before) std::this_thread::sleep_for(std::chrono::microseconds(50));
      // Each sample includes the polling cost, the count queries and sleeps of at least 50
      // microseconds.
      latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - startedAt).count());
    }
  }
  std::sort(latencies.begin(), latencies.end());
  // With 1 000 sorted samples these read indexes 500 and 950.
  state.counters["p50_us"] = latencies[latencies.size() / 2];
  state.counters["p95_us"] = latencies[latencies.size() * 95 / 100];

  runtime->stop();
  runtime->waitForQueuedWork();
  runtime.reset();
  index.reset();
  std::filesystem::remove_all(scratch);
}
BENCHMARK(BM_TouchToJournalRow)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
