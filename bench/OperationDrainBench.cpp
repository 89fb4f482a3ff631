// Draining 100 000 pending journal operations into the SQLite record store, beside the journal's own
// readAll of the same file in the same run. One iteration is one whole drain (the checkpoint file is
// removed before each, so every operation is pending again), so the time column reads as time per
// drain.
//   ReadAll: decoding the journal (every drain does this first)
//   Drain:   reading, encoding every record, one save of all of them, the checkpoint write
// peakRSS_MiB is the process's high-water mark after the benchmark: ReadAll runs first, so its
// figure shows what the decoded journal holds, Drain's what the records and the save add.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "core/cloud/CloudKitProductionDatabase.h"
#include "core/cloud/ProviderSnapshotOperationCloudKitDrain.h"
#include "platform/cloud/SQLiteRecordStore.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace {

constexpr std::int64_t kOperations = 100000;

double peakRSSMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct Fixture {
  testing::TemporaryFolder folder;
  ProviderSnapshotOperationQueue queue{folder / "sync-operations.jsonl"};

  Fixture() {
    const Date createdAt = dates::fromWholeSeconds(1'800'000'000);
    std::vector<ProviderSnapshotSyncOperation> batch;
    for (std::int64_t sequence = 1; sequence <= kOperations; ++sequence) {
      const std::string id = "item-" + std::to_string(sequence);
      batch.push_back({sequence, ItemID(id), RootID("root-1"), ItemID("top"), id + ".txt", ItemKind::file,
                       OperationType::modify, SyncGeneration(1), SyncGeneration(2), std::string(64, 'a'),
                       std::string(64, 'b'), 4096, createdAt, createdAt});
      if (batch.size() == 10000) {
        queue.appendOperations(batch);
        batch.clear();
      }
    }
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_ReadAll(benchmark::State& state) {
  const auto& queue = fixture().queue;
  for (auto _ : state) benchmark::DoNotOptimize(queue.readAll());
  state.SetItemsProcessed(state.iterations() * kOperations);
  state.counters["peakRSS_MiB"] = peakRSSMiB();
}
BENCHMARK(BM_ReadAll)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

void BM_Drain(benchmark::State& state) {
  auto& journal = fixture();
  testing::TemporaryFolder work;
  SQLiteRecordStore store(work / "records.sqlite");
  CloudKitProductionDatabase database(store, CloudKitRuntimeAdapter(CloudKitZoneID{"KestrovaSyncZone"}, work / "assets"));
  const auto checkpointURL = work / "cloudkit-drain-checkpoint.json";
  const ProviderSnapshotOperationCloudKitDrain drain(database, journal.queue,
                                                     ProviderSnapshotOperationDrainCheckpointStore(checkpointURL),
                                                     DeviceID("mac-1"));
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(checkpointURL);
    state.ResumeTiming();
    const auto result = drain.drain(dates::fromWholeSeconds(1'800'000'100));
    if (result.drainedOperations.size() != static_cast<std::size_t>(kOperations)) state.SkipWithError("short drain");
  }
  state.SetItemsProcessed(state.iterations() * kOperations);
  state.counters["peakRSS_MiB"] = peakRSSMiB();
}
BENCHMARK(BM_Drain)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
