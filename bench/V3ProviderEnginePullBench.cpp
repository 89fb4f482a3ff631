// The provider engine's pull of 100 000 changes from the agent's change journal into the phone's
// SQLite provider store, through the in-process V3 loopback over the in-memory agent index.
// Reports:
//   EnginePull         changes_per_second = journal changes one forced pull brings into a store
//                      that listed the ten changed folders before the changes were made (change
//                      batches of up to 1 000, parents looked up, applied, then revalidation)
//   StoreApplyDirect   changes_per_second = the same answers, fetched once beforehand, handed to
//                      the store's own apply one after another: the floor the engine's bookkeeping
//                      and requests add to, measured in the same run
// Each iteration starts from a fresh store primed with the roots, the anchor before the changes
// and the ten folders' listings; priming is not timed.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/doubles/InMemoryAgentItemIndex.h"
#include "core/doubles/V3LoopbackTransport.h"
#include "core/store/SQLiteProviderLocalIndex.h"
#include "core/v3client/V3ProviderEngine.h"

namespace {

using namespace kestrova;

constexpr int kFolders = 10;
constexpr int kChangesPerFolder = 10'000;
constexpr std::int64_t kChanges = std::int64_t{kFolders} * kChangesPerFolder;
constexpr std::int64_t kBatchLimit = 1000;

// The agent: one root with ten folders, listed by the phone before 100 000 files were created in
// them, in origin batches small enough that each create is journalled as itself.
struct Agent {
  std::shared_ptr<InMemoryAgentItemIndex> index = std::make_shared<InMemoryAgentItemIndex>(
      "bench-epoch", 0, std::vector<std::string>{"Root"},
      V3NameRules::apfsDefault(V3NameRules::defaultExcludedDirectoryNames()), V3DeleteDisposition::originTrash);
  std::shared_ptr<V3LoopbackTransport> transport = std::make_shared<V3LoopbackTransport>(index);
  V3Client client{transport, "ios-bench"};
  V3HelloResponse hello = client.hello();      // seeding below journals nothing: its anchor holds
  std::vector<V3ListResponse> listingsBefore;  // the root's, then each folder's
  std::vector<V3ChangesResponse> batches;      // the journal after hello.anchor, as a pull reads it

  Agent() {
    const ItemID root = index->rootItemIDs().front();
    std::vector<std::string> folderNames;
    for (int folder = 0; folder < kFolders; ++folder) folderNames.push_back("Folder " + std::to_string(folder));
    const auto folders = index->seedChildren(root, folderNames, V3ItemKind::folder);
    listingsBefore.push_back(client.list(root, std::nullopt, 1000));
    for (const ItemID& folderID : folders) listingsBefore.push_back(client.list(folderID, std::nullopt, 1000));

    constexpr int perOriginBatch = 200;  // below the burst threshold: no folderChanged summaries
    for (int folder = 0; folder < kFolders; ++folder) {
      for (int first = 0; first < kChangesPerFolder; first += perOriginBatch) {
        std::vector<V3OriginOp> ops;
        for (int number = first; number < first + perOriginBatch; ++number) {
          ops.push_back(V3OriginOp::create(folders[folder], "file " + std::to_string(number) + ".dat", V3ItemKind::file,
                                           number));
        }
        index->applyOriginBatch(ops);
      }
    }
    V3Anchor since = hello.anchor;
    while (true) {
      batches.push_back(client.changes(since, kBatchLimit));
      since = batches.back().anchor;
      if (!batches.back().moreComing) break;
    }
  }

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
               store->serverAnchor() == agent.index->currentAnchor();
    changes += kChanges;
    engine.shutDown();
    state.ResumeTiming();
  }
  report(state, changes, complete);
}
BENCHMARK(EnginePull)->Unit(benchmark::kMillisecond);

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
    complete = complete && store->serverAnchor() == agent.index->currentAnchor();
    changes += kChanges;
    state.ResumeTiming();
  }
  report(state, changes, complete);
}
BENCHMARK(StoreApplyDirect)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
