// Applying the Mac's change feed to the phone's snapshot folder, without a network:
//   ApplyBootstrapFeed:  a 100 000-item bootstrap feed over a folder that holds the same 100 000
//                        items already (the replace way: every item rebuilt, cached contents kept
//                        by hash), one provider-snapshot.json read and one written
//   ApplyJournalFeed:    a journal feed of 1 000 updates and 1 000 deletions merged into the same
//                        100 000-item snapshot
//   EmptyChangePull:     a whole downloadChanges with nothing to pull over a 10 000-item folder:
//                        anchor read, feed decoded, snapshot rewritten, anchor written, nothing logged
// peakRSS_MiB is the process's high-water mark after the benchmark; the benchmarks run in this order.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "phone/lan/DirectLanChangesApplier.h"
#include "phone/lan/DirectLanSnapshotDownloader.h"
#include "platform/json/Json.h"
#include "support/BenchScratchFolder.h"

namespace kestrova {
namespace {

double peakRSSMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

const Date kAt = dates::fromWholeSeconds(1'800'000'000);

ProviderSnapshot snapshotOf(int count) {
  ProviderSnapshot snapshot;
  snapshot.generatedAt = kAt;
  snapshot.roots = {{RootID("r"), ItemID("top"), "Docs"}};
  snapshot.items.push_back(ProviderItemSnapshot{ItemID("top"), std::nullopt, RootID("r"), "Docs", ItemKind::folder, 0, kAt,
                                                std::nullopt, std::nullopt, SyncGeneration(1), std::nullopt,
                                                SyncState::synced});
  for (int index = 1; index < count; ++index) {
    const std::string id = "item-" + std::to_string(index);
    snapshot.items.push_back(ProviderItemSnapshot{ItemID(id), ItemID("top"), RootID("r"), "File " + std::to_string(index),
                                                  ItemKind::file, 4096, kAt, "hash-" + std::to_string(index),
                                                  "contents/" + id + ".bin", SyncGeneration(1), std::nullopt,
                                                  SyncState::materialized});
  }
  return snapshot;
}

DirectLanChangesV2Payload feedOf(const char* mode, const std::vector<ProviderItemSnapshot>& items,
                                 std::vector<std::string> deleted) {
  DirectLanChangesV2Payload feed;
  feed.apiVersion = "v2";
  feed.mode = mode;
  feed.generatedAt = kAt;
  feed.currentSequence = 7;
  feed.anchor = "epoch-1:7";
  for (const auto& item : items) feed.updatedItems.push_back(DirectLanChangesV2ItemPayload::from(item, 7, "upsert"));
  feed.deletedItemIDs = std::move(deleted);
  return feed;
}

void ApplyBootstrapFeed(benchmark::State& state) {
  BenchScratchFolder folder("kestrova-feed-bench");
  const auto snapshot = snapshotOf(100'000);
  const auto feed = feedOf("snapshot-bootstrap", snapshot.items, {});
  for (auto _ : state) {
    state.PauseTiming();
    snapshot.write(folder.path());
    state.ResumeTiming();
    benchmark::DoNotOptimize(DirectLanChangesApplier::apply(feed, folder.path()));
  }
  state.counters["peakRSS_MiB"] = peakRSSMiB();
}
BENCHMARK(ApplyBootstrapFeed)->Unit(benchmark::kMillisecond)->Iterations(3);

void ApplyJournalFeed(benchmark::State& state) {
  BenchScratchFolder folder("kestrova-feed-bench");
  const auto snapshot = snapshotOf(100'000);
  std::vector<ProviderItemSnapshot> updated(snapshot.items.begin() + 1, snapshot.items.begin() + 1001);
  for (auto& item : updated) item.size += 1;
  std::vector<std::string> deleted;
  for (int index = 50'000; index < 51'000; ++index) deleted.push_back("item-" + std::to_string(index));
  const auto feed = feedOf("journal", updated, deleted);
  for (auto _ : state) {
    state.PauseTiming();
    snapshot.write(folder.path());
    state.ResumeTiming();
    benchmark::DoNotOptimize(DirectLanChangesApplier::apply(feed, folder.path()));
  }
  state.counters["peakRSS_MiB"] = peakRSSMiB();
}
BENCHMARK(ApplyJournalFeed)->Unit(benchmark::kMillisecond)->Iterations(3);

void EmptyChangePull(benchmark::State& state) {
  BenchScratchFolder folder("kestrova-feed-bench");
  snapshotOf(10'000).write(folder.path());
  const auto body = bytesOf(Json::encode(feedOf("journal", {}, {}), directLanChangesFormat()));
  const DirectLanSnapshotDownloader downloader(
      DirectLanEndpointConfig{"http://127.0.0.1:9", "", NetworkTransferPolicy::onDemand(), std::nullopt,
                              DirectLanServerTrustPolicy{}, std::nullopt},
      [&](const DirectLanURLRequest&) {
        DirectLanLoadedResponse loaded;
        loaded.response.statusCode = 200;
        loaded.response.headers = {{"Content-Type", "application/json"}};
        loaded.body = body;
        return loaded;
      },
      nullptr, [] { return kAt; }, {});
  for (auto _ : state) benchmark::DoNotOptimize(downloader.downloadChanges(folder.path(), true));
  state.counters["peakRSS_MiB"] = peakRSSMiB();
}
BENCHMARK(EmptyChangePull)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
