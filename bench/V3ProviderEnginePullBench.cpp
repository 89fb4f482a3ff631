// The provider engine's pull of 100 000 changes from the agent's change journal into the phone's
// SQLite provider store, through the in-process V3 loopback over the agent's SQLite index.
// Reports:
//   EnginePull         changes_per_second = journal changes one forced pull brings into a store
//                      that listed the ten changed folders before the changes were made (change
//                      batches of up to 1 000, parents looked up, applied, then revalidation)
//   StoreApplyDirect   changes_per_second = the same answers, fetched once beforehand, handed to
//                      the store's own apply one after another: the floor the engine's bookkeeping
//                      and requests add to, measured in the same run
// Each iteration starts from a fresh store primed with the roots, the anchor before the changes
// and the ten folders' listings; priming is not timed. Both rates are over wall time: the pull
// runs on the engine's own thread, where the calling thread's CPU time would not see it.
// The agent's rows and journal are written once per run, in one transaction, through the index's
// own journal writer: every create is its own record, as a commit below the burst threshold
// leaves it.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/index/SQLiteItemIndex.h"
#include "phone/doubles/V3LoopbackTransport.h"
#include "phone/store/SQLiteProviderLocalIndex.h"
#include "core/v3/V3SortKey.h"
#include "phone/v3client/V3ProviderEngine.h"
#include "support/BenchScratchFolder.h"
#include "support/BenchPairs.h"

namespace {

using namespace kestrova;

constexpr int kFolders = 10;
constexpr int kChangesPerFolder = 10'000;
constexpr std::int64_t kChanges = std::int64_t{kFolders} * kChangesPerFolder;
constexpr std::int64_t kBatchLimit = 1000;
constexpr std::int64_t kModifiedAt = 1'700'000'000;

constexpr const char* kInsertItem =
    "INSERT INTO items(item_id, root_id, parent_rowid, name, sort_key, kind, size, mtime, content_hash,\n"
    "  generation, seq, file_key, birth, version_seq, listed_at)\n"
    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 0, ?, NULL, 0, ?)";

// The agent: one root with ten listed folders, listed by the phone before 100 000 files were
// created in them.
struct Agent {
  std::int64_t nextFileKey = 100;
  BenchScratchFolder scratch{"kestrova-engine-pull-bench"};
  std::shared_ptr<SQLiteItemIndex> index = openIndex(scratch.path());
  std::vector<std::int64_t> folderRows = seedFolders();
  std::shared_ptr<V3LoopbackTransport> transport = std::make_shared<V3LoopbackTransport>(index);
  V3Client client{transport, "ios-bench"};
  V3HelloResponse hello = client.hello();
  std::vector<V3ListResponse> listingsBefore;  // the root's, then each folder's
  std::vector<V3ChangesResponse> batches;      // the journal after hello.anchor, as a pull reads it

  Agent() {
    const IndexRootContext& root = index->roots().front();
    listingsBefore.push_back(client.list(root.rootItemID, std::nullopt, 1000));
    for (const std::int64_t rowID : folderRows) {
      listingsBefore.push_back(client.list(index->row(rowID)->itemID, std::nullopt, 1000));
    }

    index->write([&] {
      for (int folder = 0; folder < kFolders; ++folder) {
        for (int number = 0; number < kChangesPerFolder; ++number) {
          const std::int64_t rowID = insertItem(root, folderRows[folder], "file " + std::to_string(number) + ".dat",
                                                V3ItemKind::file, number);
          const ItemID itemID = index->row(rowID)->itemID;
          index->writeRecord(V3ChangeOp::created, itemID, rowID, folderRows[folder], std::nullopt);
        }
      }
    });
    V3Anchor since = hello.anchor;
    while (true) {
      batches.push_back(client.changes(since, kBatchLimit));
      since = batches.back().anchor;
      if (!batches.back().moreComing) break;
    }
  }

  static std::shared_ptr<SQLiteItemIndex> openIndex(const std::filesystem::path& base) {
    std::filesystem::create_directories(base / "Root");
    return std::make_shared<SQLiteItemIndex>(
        SQLiteItemIndex::Configuration::standard(base / "index.sqlite", {base / "Root"}, IndexExclusions::standard()));
  }

  // The root stamped listed, with ten listed folders; nothing is journalled.
  std::vector<std::int64_t> seedFolders() {
    const IndexRootContext& root = index->roots().front();
    return index->write([&] {
      index->writer().run("UPDATE items SET listed_at = ? WHERE rowid = ?", {kModifiedAt, root.rowID});
      std::vector<std::int64_t> rows;
      for (int folder = 0; folder < kFolders; ++folder) {
        rows.push_back(insertItem(root, root.rowID, "Folder " + std::to_string(folder), V3ItemKind::folder, 0));
      }
      return rows;
    });
  }

  // One row as a crawl writes it: folders stamped listed, files with a content token; every row
  // gets its own disk identity.
  std::int64_t insertItem(const IndexRootContext& root, std::int64_t parentRowID, const std::string& name,
                          V3ItemKind kind, std::int64_t size) {
    const std::int64_t fileKey = nextFileKey++;
    const bool isFile = kind == V3ItemKind::file;
    char contentHash[32];
    std::snprintf(contentHash, sizeof contentHash, "sha256-%016llx", static_cast<unsigned long long>(fileKey));
    index->writer().run(kInsertItem,
                        {SQLiteItemIndex::newItemID().rawValue(), root.rootID.rawValue(), parentRowID, name,
                         V3SortKey::make(name, kind), static_cast<std::int64_t>(kind), size, kModifiedAt,
                         isFile ? IndexValue(std::string(contentHash)) : IndexValue(nullptr),
                         "dev1:" + std::to_string(fileKey), isFile ? IndexValue(nullptr) : IndexValue(kModifiedAt)});
    return index->writer().lastInsertRowID();
  }

  V3Anchor currentAnchor() const { return V3Anchor(index->epoch(), index->highWater()); }

  // A store as the phone holds it before the changes: roots, anchor and the folders' listings.
  std::shared_ptr<SQLiteProviderLocalIndex> primedStore() const {
    std::shared_ptr<SQLiteProviderLocalIndex> store = SQLiteProviderLocalIndex::inMemory(0);
    store->setRoots(hello.roots, hello.rootsVersion);
    store->apply(V3ChangesResponse{.changes = {}, .anchor = hello.anchor, .moreComing = false, .reset = false,
                                   .rootsVersion = hello.rootsVersion});
    for (const auto& listing : listingsBefore) store->writePage(listing, store->beginListing(listing.folder.itemID));
    return store;
  }

  static Agent& shared() {
    static Agent agent;
    return agent;
  }
};

void report(benchmark::State& state, std::int64_t changes, bool complete) {
  if (!complete) state.SkipWithError("the store did not reach the agent's anchor");
  state.counters["changes_per_second"] = benchmark::Counter(static_cast<double>(changes), benchmark::Counter::kIsRate);
}

void EnginePull(benchmark::State& state) {
  Agent& agent = Agent::shared();
  std::int64_t changes = 0;
  bool complete = true;
  for (auto _ : state) {
    state.PauseTiming();
    const auto store = agent.primedStore();
    V3ProviderEngine::Setup setup;
    setup.store = store;
    setup.client = agent.client;
    setup.configuration.changesBatchLimit = kBatchLimit;
    setup.configuration.maximumBatchesPerPull = 10'000;  // the whole journal in one pull
    V3ProviderEngine engine(std::move(setup));
    state.ResumeTiming();
    const V3PullOutcome outcome = engine.pull(true);
    state.PauseTiming();
    complete = complete && outcome.outcome == V3PullOutcome::Case::pulled &&
               store->serverAnchor() == agent.currentAnchor();
    changes += kChanges;
    engine.shutDown();
    state.ResumeTiming();
  }
  report(state, changes, complete);
}

void StoreApplyDirect(benchmark::State& state) {
  Agent& agent = Agent::shared();
  std::int64_t changes = 0;
  bool complete = true;
  for (auto _ : state) {
    state.PauseTiming();
    const auto store = agent.primedStore();
    state.ResumeTiming();
    for (const auto& batch : agent.batches) store->apply(batch);
    state.PauseTiming();
    complete = complete && store->serverAnchor() == agent.currentAnchor();
    changes += kChanges;
    state.ResumeTiming();
  }
  report(state, changes, complete);
}
// Ours and its anchor alternate, round after round (support/BenchPairs.h), so that both meet the
// same minute of this shared machine.
const bool pullRoundsRegistered = registerAlternatingRounds(
    {{"EnginePull", EnginePull},
     {"StoreApplyDirect", StoreApplyDirect}},
    [](benchmark::internal::Benchmark* run) { run->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1); });

}  // namespace

BENCHMARK_MAIN();
