// provider-snapshot.json at the sizes of real roots: encoding the document as the file holds it,
// writing it (encode plus the atomic replace with its flush) and loading it back; the same for
// item-identities.json; and the change feed's bootstrap body, as one payload and tree beside the
// streamed form. Each run reports the document's bytes and the peak heap held above the starting
// level while the work ran (every allocation of this program is counted), so growth between the
// 100 000 and 1 000 000 item runs shows whether a path holds its document whole.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>

#include "core/snapshot/ProviderItemIdentity.h"
#include "core/snapshot/ProviderItemIdentityState.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "core/snapshot/ProviderSnapshotChangeFeed.h"
#include "platform/json/Json.h"
#include "platform/json/JsonStreamWriter.h"
#include "support/BenchHeapCounter.h"

namespace kestrova {
namespace {

// Heap held above the level at construction, at its highest, in MiB.
class PeakHeap {
 public:
  // Restarts the shared peak at the current live level. The counters are global to the program, so
  // a second PeakHeap built while one is in use would wipe out the first one's peak; each loop
  // pass therefore builds just one, before its work.
  PeakHeap() : start_(benchLiveBytes.load()) { benchPeakBytes.store(start_); }
  // The peak is a high-water mark, so memory already freed again still counts. A peak 3,145,728
  // bytes above the start gives 3.0.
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
  // Fills in a plain folder-like item: size 0, no hash, no cached path, generation 1, synced. The
  // file branch below overwrites those fields after the call.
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
  // The root is itself one of the itemCount items, which is why the loop starts at 1.
  items.push_back(base(rootItemID, std::nullopt, "Pictures", ItemKind::folder));
  ItemID folderID = rootItemID;
  for (int index = 1; index < itemCount; ++index) {
    const std::string number = std::to_string(index);
    const ItemID itemID(ProviderItemIdentity::stableID("item", {rootID.rawValue(), number}));
    // Index 1 opens a folder, 2 to 51 are its 50 files, and 52 opens the next. As index 1 is a
    // folder, no file lands directly under the root. With 100,000 items the last folder opens at
    // 99,961 and holds only 38 files.
    if (index % 51 == 1) {
      items.push_back(base(itemID, rootItemID, "Trip " + number, ItemKind::folder));
      // Later files take this folder as parent until the next one opens, so a parent precedes its
      // children in the list.
      folderID = itemID;
      continue;
    }
    auto file = base(itemID, folderID, "IMG_" + number + ".HEIC", ItemKind::file);
    file.size = 2'400'000 + index;
    file.modifiedAt = dates::fromWholeSeconds(1'700'000'000 + index);
    // Drops the first two characters of the derived id and keeps the rest as the hash text, which
    // is the same on every run for a given number.
    file.contentHash = ProviderItemIdentity::stableID("x", {number}).substr(2);
    file.cachedContentPath = "contents/" + itemID.rawValue() + ".bin";
    // Generations cycle through 1 to 4; index 7 gets 4.
    file.generation = SyncGeneration(1 + index % 4);
    file.syncState = SyncState::materialized;
    items.push_back(std::move(file));
  }
  return ProviderSnapshot::make(dates::fromWholeSeconds(1'714'558'830),
                                {ProviderRootSnapshot{rootID, rootItemID, "Pictures"}}, std::move(items), 0, 0,
                                std::vector<ProviderSnapshotSkippedItem>{});
}

// Parent folder shared by the benchmarks on disk. Each one works in its own subfolder and removes
// only that, so one benchmark's cleanup cannot delete another's file.
std::filesystem::path benchFolder() {
  const auto folder = std::filesystem::temp_directory_path() / "kestrova-snapshot-bench";
  std::filesystem::create_directories(folder);
  return folder;
}

void encodeSnapshot(benchmark::State& state) {
  // Built before the loop, so the snapshot's own memory belongs to the starting level and its
  // construction is not timed.
  const ProviderSnapshot snapshot = makeSnapshot(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  double peak = 0;
  for (auto _ : state) {
    // A new starting level per pass: the previous pass's text is already destroyed here, so it
    // does not raise the level. The largest peak of all passes is the one reported.
    PeakHeap heap;
    const std::string text = snapshot.encoded();
    peak = std::max(peak, heap.mebibytes());
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["peak_heap_MiB"] = peak;
}
BENCHMARK(encodeSnapshot)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void writeSnapshot(benchmark::State& state) {
  const ProviderSnapshot snapshot = makeSnapshot(static_cast<int>(state.range(0)));
  const auto folder = benchFolder() / "write";
  double peak = 0;
  for (auto _ : state) {
    PeakHeap heap;
    // Passes reuse one folder, so from the second pass on the write replaces an existing file.
    snapshot.write(folder);
    peak = std::max(peak, heap.mebibytes());
  }
  // The size has to be read before the folder is removed below.
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(folder / ProviderSnapshot::fileName));
  state.counters["peak_heap_MiB"] = peak;
  std::filesystem::remove_all(folder);
}
BENCHMARK(writeSnapshot)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void loadSnapshot(benchmark::State& state) {
  const auto folder = benchFolder() / "load";
  // The temporary snapshot dies at the end of this statement, so its items are not in the heap
  // level that the loads start from.
  makeSnapshot(static_cast<int>(state.range(0))).write(folder);
  double peak = 0;
  for (auto _ : state) {
    PeakHeap heap;
    // The loaded snapshot is destroyed at the end of the pass with the timer still running, so the
    // reported time covers loading and release together.
    ProviderSnapshot loaded = ProviderSnapshot::load(folder);
    peak = std::max(peak, heap.mebibytes());
    benchmark::DoNotOptimize(loaded.items.data());
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(folder / ProviderSnapshot::fileName));
  state.counters["peak_heap_MiB"] = peak;
  std::filesystem::remove_all(folder);
}
BENCHMARK(loadSnapshot)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

ProviderItemIdentityState makeIdentityState(int entryCount) {
  ProviderItemIdentityState state;
  for (int index = 0; index < entryCount; ++index) {
    const std::string number = std::to_string(index);
    // Keys share their first 30 characters and differ only in the number, so no entry overwrites
    // another and the state holds exactly entryCount entries. Index 8 ends its key in ":8" and
    // gets "1714558830.8" and 8 % 7 = 1.
    state.entries.insert_or_assign("root-" + std::string(16, 'a') + "|dev2049:" + number,
                          ProviderItemIdentityState::Entry{
                              ItemID(ProviderItemIdentity::stableID("item", {number})), "1714558830." + number, index % 7});
  }
  state.updatedAt = dates::fromWholeSeconds(1'714'558'830);
  return state;
}

void writeIdentities(benchmark::State& state) {
  const ProviderItemIdentityState identities = makeIdentityState(static_cast<int>(state.range(0)));
  const auto file = benchFolder() / "identities" / "item-identities.json";
  double peak = 0;
  for (auto _ : state) {
    PeakHeap heap;
    identities.write(file);
    peak = std::max(peak, heap.mebibytes());
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(file));
  state.counters["peak_heap_MiB"] = peak;
  std::filesystem::remove_all(file.parent_path());
}
BENCHMARK(writeIdentities)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void loadIdentities(benchmark::State& state) {
  const auto file = benchFolder() / "identities-load" / "item-identities.json";
  makeIdentityState(static_cast<int>(state.range(0))).write(file);
  double peak = 0;
  double perEntry = 0;
  for (auto _ : state) {
    PeakHeap heap;
    ProviderItemIdentityState loaded = ProviderItemIdentityState::load(file);
    peak = std::max(peak, heap.mebibytes());
    // Turns the peak back into bytes and spreads it over the entries: 200 MiB over 1,000,000
    // entries is about 210 bytes. Memory held only during the load is included, so this can exceed
    // what an entry keeps afterwards.
    perEntry = peak * 1024 * 1024 / static_cast<double>(loaded.entries.size());
    benchmark::DoNotOptimize(loaded.entries.size());
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(file));
  state.counters["peak_heap_MiB"] = peak;
  state.counters["heap_bytes_per_entry"] = perEntry;
  std::filesystem::remove_all(file.parent_path());
}
BENCHMARK(loadIdentities)->Arg(100'000)->Arg(200'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// What an export pays to let go of the state it loaded and wrote: the time of its destruction alone.
void dropIdentities(benchmark::State& state) {
  const auto file = benchFolder() / "identities-drop" / "item-identities.json";
  makeIdentityState(static_cast<int>(state.range(0))).write(file);
  for (auto _ : state) {
    state.PauseTiming();
    // Held by pointer so that reset() can destroy it at a chosen point, right after the timer
    // resumes, with the load left in the paused part.
    auto loaded = std::make_unique<ProviderItemIdentityState>(ProviderItemIdentityState::load(file));
    state.ResumeTiming();
    loaded.reset();
  }
  std::filesystem::remove_all(file.parent_path());
}
// The count is fixed because the library would otherwise choose it from the short timed
// destruction and repeat the untimed load far more often.
BENCHMARK(dropIdentities)->Arg(200'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(5);

// Both feed benchmarks encode with this one format, which keeps their byte counts and times
// comparable.
JsonFormat lanFormat() {
  JsonFormat format = directLanChangesFormat();
  format.escapeSlashes = true;
  return format;
}

// The bootstrap body as one payload of every item, encoded as one tree.
void feedBodyAsTree(benchmark::State& state) {
  const ProviderSnapshot snapshot = makeSnapshot(static_cast<int>(state.range(0)));
  double peak = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    PeakHeap heap;
    // The payload stays alive while the body is encoded, so the peak covers both at once.
    const auto payload = ProviderSnapshotChangeFeed::payload(snapshot, std::nullopt, std::nullopt, snapshot.generatedAt);
    const std::string body = Json::encode(payload, lanFormat());
    peak = std::max(peak, heap.mebibytes());
    bytes = body.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["peak_heap_MiB"] = peak;
}
BENCHMARK(feedBodyAsTree)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The same body written item by item: into one body text (as the route answers today), and into a
// sink that keeps nothing (the bound of the streaming itself).
void feedBodyStreamed(benchmark::State& state) {
  const ProviderSnapshot snapshot = makeSnapshot(static_cast<int>(state.range(0)));
  const bool keepBody = state.range(1) != 0;
  double peak = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    PeakHeap heap;
    std::string body;
    std::size_t written = 0;
    // The sink holds references to body and written, so both are declared before the writer and
    // outlive it. Bytes are counted even when the text is dropped, so the size is reported in both
    // modes.
    JsonStreamWriter writer(lanFormat(), [&](std::string_view text) {
      written += text.size();
      if (keepBody) body += text;
    });
    const auto planned = ProviderSnapshotChangeFeed::plan(snapshot, std::nullopt, std::nullopt, snapshot.generatedAt);
    ProviderSnapshotChangeFeed::write(planned, snapshot, writer);
    // Finishing comes before the readings below, so any text it still passes to the sink is in
    // both the peak and the byte count.
    writer.finish();
    peak = std::max(peak, heap.mebibytes());
    bytes = written;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["peak_heap_MiB"] = peak;
}
BENCHMARK(feedBodyStreamed)
    ->ArgNames({"items", "keepBody"})
    ->Args({100'000, 1})
    ->Args({1'000'000, 1})
    ->Args({100'000, 0})
    ->Args({1'000'000, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrova

// Stands outside the namespaces because it defines the program's main; the benchmarks above have
// registered themselves during static initialisation by then.
BENCHMARK_MAIN();
