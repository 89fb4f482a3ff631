// provider-snapshot.json at the sizes of real roots: encoding the document as the file holds it,
// writing it (encode plus the atomic replace with its flush) and loading it back. Each run reports
// the document's bytes and the peak heap held above the starting level while the work ran (every
// allocation of this program is counted).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "core/snapshot/ProviderItemIdentity.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "support/BenchHeapCounter.h"

namespace kestrova {
namespace {

// Heap held above the level at construction, at its highest, in MiB.
class PeakHeap {
 public:
  PeakHeap() : start_(benchLiveBytes.load()) { benchPeakBytes.store(start_); }
  double mebibytes() const { return static_cast<double>(benchPeakBytes.load() - start_) / (1024.0 * 1024.0); }

 private:
  long long start_;
};

// One root of photo-library shape: folders of 50 files each, every file hashed and cached.
ProviderSnapshot makeSnapshot(int itemCount) {
  const RootID rootID = ProviderItemIdentity::rootID("/home/ana/Pictures");
  const ItemID rootItemID = ProviderItemIdentity::rootItemID(rootID);
  std::vector<ProviderItemSnapshot> items;
  items.reserve(static_cast<std::size_t>(itemCount));
  const auto base = [&](ItemID itemID, std::optional<ItemID> parentID, std::string name, ItemKind kind) {
    return ProviderItemSnapshot{.itemID = std::move(itemID),
                                .parentID = std::move(parentID),
                                .rootID = rootID,
                                .name = std::move(name),
                                .kind = kind,
                                .size = 0,
                                .modifiedAt = dates::fromWholeSeconds(1'700'000'000),
                                .contentHash = std::nullopt,
                                .cachedContentPath = std::nullopt,
                                .generation = SyncGeneration(1),
                                .deletedAt = std::nullopt,
                                .syncState = SyncState::synced};
  };
  items.push_back(base(rootItemID, std::nullopt, "Pictures", ItemKind::folder));
  ItemID folderID = rootItemID;
  for (int index = 1; index < itemCount; ++index) {
    const std::string number = std::to_string(index);
    const ItemID itemID(ProviderItemIdentity::stableID("item", {rootID.rawValue(), number}));
    if (index % 51 == 1) {
      items.push_back(base(itemID, rootItemID, "Trip " + number, ItemKind::folder));
      folderID = itemID;
      continue;
    }
    auto file = base(itemID, folderID, "IMG_" + number + ".HEIC", ItemKind::file);
    file.size = 2'400'000 + index;
    file.modifiedAt = dates::fromWholeSeconds(1'700'000'000 + index);
    file.contentHash = ProviderItemIdentity::stableID("x", {number}).substr(2);
    file.cachedContentPath = "contents/" + itemID.rawValue() + ".bin";
    file.generation = SyncGeneration(1 + index % 4);
    file.syncState = SyncState::materialized;
    items.push_back(std::move(file));
  }
  return ProviderSnapshot::make(dates::fromWholeSeconds(1'714'558'830),
                                {ProviderRootSnapshot{rootID, rootItemID, "Pictures"}}, std::move(items), 0, 0,
                                std::vector<ProviderSnapshotSkippedItem>{});
}

std::filesystem::path benchFolder() {
  const auto folder = std::filesystem::temp_directory_path() / "kestrova-snapshot-bench";
  std::filesystem::create_directories(folder);
  return folder;
}

void encodeSnapshot(benchmark::State& state) {
  const ProviderSnapshot snapshot = makeSnapshot(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  double peak = 0;
  for (auto _ : state) {
    PeakHeap heap;
    const std::string text = snapshot.encoded();
    peak = std::max(peak, heap.mebibytes());
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["peak_heap_MiB"] = peak;
}
BENCHMARK(encodeSnapshot)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void writeSnapshot(benchmark::State& state) {
  const ProviderSnapshot snapshot = makeSnapshot(static_cast<int>(state.range(0)));
  const auto folder = benchFolder() / "write";
  double peak = 0;
  for (auto _ : state) {
    PeakHeap heap;
    snapshot.write(folder);
    peak = std::max(peak, heap.mebibytes());
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(folder / ProviderSnapshot::fileName));
  state.counters["peak_heap_MiB"] = peak;
  std::filesystem::remove_all(folder);
}
BENCHMARK(writeSnapshot)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void loadSnapshot(benchmark::State& state) {
  const auto folder = benchFolder() / "load";
  makeSnapshot(static_cast<int>(state.range(0))).write(folder);
  double peak = 0;
  for (auto _ : state) {
    PeakHeap heap;
    ProviderSnapshot loaded = ProviderSnapshot::load(folder);
    peak = std::max(peak, heap.mebibytes());
    benchmark::DoNotOptimize(loaded.items.data());
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(folder / ProviderSnapshot::fileName));
  state.counters["peak_heap_MiB"] = peak;
  std::filesystem::remove_all(folder);
}
BENCHMARK(loadSnapshot)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
