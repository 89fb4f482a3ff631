// The operation journal at the sizes its compaction policy allows: finding the last sequence of an
// 8 MiB journal (a tail window, so its cost does not follow the file's size), appending a batch of
// 1 000 lines, compacting 5 000 lines, and building the bootstrap change-feed body for 100 000
// items. Peak heap above the starting level is counted for the feed body.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "core/snapshot/ProviderSnapshotChangeFeed.h"
#include "core/snapshot/ProviderSnapshotOperationQueue.h"
#include "platform/json/Json.h"
#include "support/BenchHeapCounter.h"

namespace kestrova {
namespace {

// Times ProviderSnapshotOperationQueue on real files and the change-feed body in memory. line()
// and lines() make the operations that the three journal benchmarks append to a file from
// scratch(), in a temporary folder named after the process id. Each of them removes that whole
// folder at its end, so scratch() creates it again on every call and a repeated run starts with an
// empty journal. The feed benchmark touches no file and reads the shared heap counters instead.
std::filesystem::path scratch(const char* name) {
  auto folder = std::filesystem::temp_directory_path() / ("kestrova-journal-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  return folder / name;
}

// The sequence also goes into the item id and the name, so line(7) is about "item-7" and
// "document-7.txt" and no two sequences share an item. The other fields are the same in all lines.
ProviderSnapshotSyncOperation line(std::int64_t sequence) {
  return ProviderSnapshotSyncOperation{sequence, ItemID("item-" + std::to_string(sequence)), RootID("root-1"),
                                       ItemID("parent-item"), "document-" + std::to_string(sequence) + ".txt",
                                       ItemKind::file, OperationType::modify, SyncGeneration(1), SyncGeneration(2),
                                       std::string(64, 'a'), std::string(64, 'b'), 4096,
                                       dates::fromWholeSeconds(1'700'000'000), dates::fromWholeSeconds(1'700'000'100)};
}

// Returns consecutive sequences: lines(1001, 1000) covers 1001 to 2000. A count of 0 gives an
// empty batch.
std::vector<ProviderSnapshotSyncOperation> lines(std::int64_t first, std::int64_t count) {
  std::vector<ProviderSnapshotSyncOperation> batch;
  for (std::int64_t k = 0; k < count; ++k) batch.push_back(line(first + k));
  return batch;
}

void LastSequenceOfAn8MiBJournal(benchmark::State& state) {
  ProviderSnapshotOperationQueue queue(scratch("last.jsonl"));
  std::int64_t next = 1;
  // Existence is tested first because file_size throws for a missing file. Whole batches are added
  // until the size reaches 8 388 608 bytes, so the journal may end slightly larger; journalBytes
  // reports the real size.
  while (!std::filesystem::exists(queue.queueURL()) || std::filesystem::file_size(queue.queueURL()) < 8u * 1024 * 1024) {
    queue.appendOperations(lines(next, 1000));
    next += 1000;
  }
  for (auto _ : state) benchmark::DoNotOptimize(queue.lastSequence());
  state.counters["journalBytes"] = static_cast<double>(std::filesystem::file_size(queue.queueURL()));
  std::filesystem::remove_all(queue.queueURL().parent_path());
}
BENCHMARK(LastSequenceOfAn8MiBJournal)->Unit(benchmark::kMicrosecond);

// The journal grows over the iterations, with sequences running on from batch to batch. The time
// includes building the 1 000 operations as well as appending them.
void Append1000Operations(benchmark::State& state) {
  ProviderSnapshotOperationQueue queue(scratch("append.jsonl"));
  std::int64_t next = 1;
  for (auto _ : state) {
    queue.appendOperations(lines(next, 1000));
    next += 1000;
  }
  std::filesystem::remove_all(queue.queueURL().parent_path());
}
BENCHMARK(Append1000Operations)->Unit(benchmark::kMillisecond);

void Compact5000Lines(benchmark::State& state) {
  ProviderSnapshotOperationQueue queue(scratch("compact.jsonl"));
  const auto batch = lines(1, 5000);
  for (auto _ : state) {
    // Compaction changes the file, so each iteration needs a fresh one with sequences 1 to 5000.
    // Rebuilding it happens with the clock stopped; on the first pass there is nothing to remove,
    // which remove() accepts.
    state.PauseTiming();
    std::filesystem::remove(queue.queueURL());
    queue.appendOperations(batch);
    state.ResumeTiming();
    benchmark::DoNotOptimize(queue.compact(2500, dates::fromWholeSeconds(1'800'000'000)));
  }
  std::filesystem::remove_all(queue.queueURL().parent_path());
}
BENCHMARK(Compact5000Lines)->Unit(benchmark::kMillisecond);

// Times both the building of the feed payload and its encoding to JSON text. The snapshot is made
// once, outside the loop.
void BootstrapBodyFor100000Items(benchmark::State& state) {
  ProviderSnapshot snapshot;
  snapshot.generatedAt = dates::fromWholeSeconds(1'700'000'000);
  snapshot.roots = {ProviderRootSnapshot{RootID("root-1"), ItemID("root-item"), "Documents"}};
  for (int k = 0; k < 100'000; ++k) {
    snapshot.items.push_back(ProviderItemSnapshot{ItemID("item-" + std::to_string(k)), ItemID("root-item"), RootID("root-1"),
                                                  "file-" + std::to_string(k) + ".txt", ItemKind::file, 1234,
                                                  dates::fromWholeSeconds(1'700'000'000), std::string(64, 'c'), std::nullopt,
                                                  SyncGeneration(1), std::nullopt, SyncState::synced});
  }
  std::size_t bytes = 0;
  // Taken once the snapshot exists, so its memory is not part of the figure. The peak is set back
  // to this level, as it could otherwise still hold a higher mark from earlier work.
  const long long baseline = benchLiveBytes.load();
  benchPeakBytes.store(baseline);
  for (auto _ : state) {
    const auto body = ProviderSnapshotChangeFeed::payload(snapshot, std::nullopt, std::nullopt, snapshot.generatedAt);
    // body and text are alive together here, so the peak covers both. They are freed at the end of
    // each iteration and do not add up over the run.
    const std::string text = Json::encode(body, directLanChangesFormat());
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bodyBytes"] = static_cast<double>(bytes);
  // Bytes above the baseline in MiB: a peak 52 428 800 bytes higher reads as 50.
  state.counters["peakHeapMiB"] = static_cast<double>(benchPeakBytes.load() - baseline) / (1024.0 * 1024.0);
}
BENCHMARK(BootstrapBodyFor100000Items)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
