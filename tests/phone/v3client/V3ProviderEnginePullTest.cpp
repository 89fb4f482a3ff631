/*
 * Exercises pulls: the engine reads the agent's change feed, writes it to the store, revalidates
 * when asked to, then signals the host and writes a status. Requests pass through a recorder that
 * can delay or rewrite answers on their way to a loopback agent, and the tests judge the engine by
 * the routes it sent and by the store it leaves. Time comes from a fake clock, so spacing between
 * pulls needs no waiting. Every test runs once on SQLite and once on the in-memory store.
 */
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <tuple>
#include <thread>

#include "phone/doubles/DoublesTestSupport.h"
#include "phone/doubles/InMemoryProviderLocalIndex.h"
#include "phone/doubles/V3LoopbackTransport.h"
#include "phone/store/SQLiteProviderLocalIndex.h"
#include "core/v3/V3ItemsRequest.h"
#include "phone/v3client/V3ProviderEngine.h"
#include "V3ClientTestSupport.h"

namespace kestrova {
namespace v3_provider_engine_pull_test {

using v3clienttest::RecordingTransport;

// Keeps every status in order. The lock is needed because some tests run the pull on another
// thread than the one that reads the list.
class RecordingStatusSink final : public V3ProviderStatusSink {
 public:
  void write(const ProviderStatus& status) override {
    std::lock_guard lock(lock_);
    written_.push_back(status);
  }
  // Returns a copy made under the lock, so the caller can walk it while a pull goes on writing.
  std::vector<ProviderStatus> written() const {
    std::lock_guard lock(lock_);
    return written_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<ProviderStatus> written_;
};

// An engine on a fake clock over the loopback transport, against the store named by the parameter.
// Change answers can be held back or rewritten, and revalidation refused.
struct EnginePull : ::testing::TestWithParam<bool> {
  // The order of the members matters: the recorder uses the loopback, and makeEngine reads the
  // recorder, store, clock and sink, so all of them must be declared before the engine.
  std::shared_ptr<InMemoryAgentItemIndex> index = doublestest::makeIndex();
  std::shared_ptr<V3LoopbackTransport> loopback = std::make_shared<V3LoopbackTransport>(index);
  FakeClock clock;
  // Runs on the pulling thread before each changes request reaches the agent. A test can block in
  // it to hold a pull open.
  std::function<void()> beforeChanges = [] {};
  bool alwaysMoreComing = false;
  bool refuseRevalidation = false;
  // The flags are read at every request, so a test can switch them between two pulls of the same
  // engine.
  std::shared_ptr<RecordingTransport> recorder =
      std::make_shared<RecordingTransport>([this](V3Route route, ByteView body, std::stop_token stop) {
        // The refusal is an encoded error answer rather than an exception, so the engine sees an
        // agent that replied, not a broken connection.
        if (route == V3Route::revalidate && refuseRevalidation) {
          return V3Protocol::encode(V3Response<V3RevalidateResponse>(V3Error(V3ErrorCode::internalError)));
        }
        if (route == V3Route::changes) beforeChanges();
        auto answer = loopback->exchange(route, body, std::move(stop));
        // The agent's real answer is kept and only its moreComing flag is changed, which makes the
        // feed look endless.
        if (route == V3Route::changes && alwaysMoreComing) {
          auto changes = V3Protocol::decode<V3Response<V3ChangesResponse>>(answer).get();
          changes.moreComing = true;
          return V3Protocol::encode(V3Response<V3ChangesResponse>(changes));
        }
        return answer;
      });
  // True selects SQLite and false the in-memory store.
  std::shared_ptr<ProviderLocalIndex> store =
      GetParam() ? std::shared_ptr<ProviderLocalIndex>(SQLiteProviderLocalIndex::inMemory(0))
                 : std::make_shared<InMemoryProviderLocalIndex>();
  std::shared_ptr<RecordingStatusSink> sink = std::make_shared<RecordingStatusSink>();
  // Atomic because the engine's callback may come from a pull on another thread.
  std::atomic<int> workingSetSignals = 0;
  std::unique_ptr<V3ProviderEngine> engine = makeEngine({});
  ItemID root = index->rootItemIDs().front();

  // A second engine made here shares the store, the recorder and the counters with the first, so a
  // test can change the configuration and keep everything already recorded.
  std::unique_ptr<V3ProviderEngine> makeEngine(V3ProviderEngine::Configuration configuration) {
    V3ProviderEngine::Setup setup;
    setup.store = store;
    setup.client = V3Client(recorder, "ios-test");
    setup.configuration = configuration;
    setup.clock = &clock;
    setup.statusSink = sink;
    auto made = std::make_unique<V3ProviderEngine>(std::move(setup));
    made->onWorkingSetChanged = [this] { ++workingSetSignals; };
    return made;
  }
  // Follows the page tokens until a page names no next one. It lists one folder, not its
  // subfolders, and some tests rely on those staying unknown.
  void listAll(const ItemID& folderID) {
    V3PageToken token = V3PageToken::first();
    while (true) {
      auto page = engine->enumerate(V3EngineContainer::folder(folderID), token, 1000);
      if (!page.nextPage) return;
      token = *page.nextPage;
    }
  }
  std::size_t sent(V3Route route) const {
    const auto routes = recorder->routes();
    return static_cast<std::size_t>(std::count(routes.begin(), routes.end(), route));
  }
};

TEST_P(EnginePull, ConcurrentCallersShareOnePull) {
  listAll(root);
  index->originCreate(root, "new", V3ItemKind::file, 1);
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Only the first changes request waits. The flag also keeps set_value from running twice, which
  // would throw.
  beforeChanges = [&, first = true]() mutable {
    if (!first) return;
    first = false;
    entered.set_value();
    released.wait();
  };
  // The listing has already sent requests, so the count is taken before the pull starts.
  const auto changesBefore = sent(V3Route::changes);
  auto starter = std::async(std::launch::async, [&] { return engine->pull(false); });
  // The joiner may start only once the first pull is inside its request; otherwise it could become
  // the starter itself.
  entered.get_future().wait();
  // Even a forced pull joins the running one instead of starting another.
  auto joiner = std::async(std::launch::async, [&] { return engine->pull(true); });
  // The joiner has no signal of its own to wait for; a moment lets it reach the running pull.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release.set_value();

  const auto outcome = starter.get();
  EXPECT_EQ(outcome.outcome, V3PullOutcome::Case::pulled);
  EXPECT_GT(outcome.appendedChanges, 0);
  // The joiner receives the same outcome as the starter, and the single request, status and signal
  // below show that the work was done once.
  EXPECT_EQ(joiner.get(), outcome);
  EXPECT_EQ(sent(V3Route::changes) - changesBefore, 1u);
  EXPECT_EQ(sink->written().size(), 1u);
  EXPECT_EQ(workingSetSignals, 1);
  EXPECT_EQ(engine->status().lastPullAt, clock.now());
}

TEST_P(EnginePull, ShuttingDownStopsTheRunningPullAndWaitsForIt) {
  listAll(root);
  // Asks for a revalidation after the feed, giving the stop something to prevent.
  store->markNeedsRevalidation(true);
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  beforeChanges = [&, first = true]() mutable {
    if (!first) return;
    first = false;
    entered.set_value();
    released.wait();
  };
  auto puller = std::async(std::launch::async, [&] { return engine->pull(true); });
  entered.get_future().wait();
  auto stopping = std::async(std::launch::async, [&] { engine->shutDown(); });
  // The pull is still held in its request, so shutDown must not have returned yet. A timeout is
  // the wanted result here.
  EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  stopping.get();

  // The stop came before revalidation could ask anything.
  EXPECT_EQ(puller.get().outcome, V3PullOutcome::Case::failed);
  EXPECT_EQ(sent(V3Route::revalidate), 0u);
  // After the shutdown even a forced pull is turned away, with the same answer as one that comes
  // too early.
  EXPECT_EQ(engine->pull(true), V3PullOutcome::skippedRecentPull());
}

// Three things are told apart: an unforced pull soon after another is skipped, a forced one is
// not, and the interval is not measured by the wall clock.
TEST_P(EnginePull, UnforcedPullsAreSpacedOnTheMonotonicClock) {
  listAll(root);
  EXPECT_EQ(engine->pull(false).outcome, V3PullOutcome::Case::pulled);
  const auto requests = recorder->routes().size();

  clock.advance(std::chrono::seconds(1));
  // One second is too short a gap. The unchanged request count shows that the skip happens before
  // anything is sent.
  EXPECT_EQ(engine->pull(false), V3PullOutcome::skippedRecentPull());
  EXPECT_EQ(recorder->routes().size(), requests);
  EXPECT_EQ(engine->pull(true).outcome, V3PullOutcome::Case::pulled);

  // A wall clock set back an hour does not hold pulls back once the interval passed.
  clock.setWallClock(clock.now() - std::chrono::hours(1));
  // The wall clock now reads almost an hour earlier than at the last pull. Measured by it, the gap
  // would be negative and pulls would stop for that hour.
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(engine->pull(false).outcome, V3PullOutcome::Case::pulled);
  // The reported time does follow the wall clock, including the step back.
  EXPECT_EQ(engine->status().lastPullAt, clock.now());

  engine->shutDown();
  const auto beforeShutDown = recorder->routes().size();
  EXPECT_EQ(engine->pull(true), V3PullOutcome::skippedRecentPull());
  EXPECT_EQ(recorder->routes().size(), beforeShutDown);
}

TEST_P(EnginePull, TheBatchBudgetEndsTheFeedAndRevalidationFollows) {
  V3ProviderEngine::Configuration configuration;
  // With an endless feed only this limit ends the reading: three changes requests, then the
  // revalidation.
  configuration.maximumBatchesPerPull = 3;
  engine = makeEngine(configuration);
  listAll(root);
  store->markNeedsRevalidation(true);
  alwaysMoreComing = true;
  const auto before = recorder->routes().size();

  EXPECT_EQ(engine->pull(true).outcome, V3PullOutcome::Case::pulled);
  const auto routes = recorder->routes();
  // Cuts off everything sent by the setup and the listing, so the exact order of this one pull can
  // be compared.
  const std::vector<V3Route> sentNow(routes.begin() + static_cast<std::ptrdiff_t>(before), routes.end());
  EXPECT_EQ(sentNow, (std::vector<V3Route>{V3Route::changes, V3Route::changes, V3Route::changes, V3Route::revalidate}));

  // A budget of zero still counts as a successful pull, with no changes and no reset, and sends no
  // request.
  configuration.maximumBatchesPerPull = 0;
  engine = makeEngine(configuration);
  EXPECT_EQ(engine->pull(true), V3PullOutcome::pulled(0, false));
  EXPECT_EQ(recorder->routes().size(), routes.size());
}

TEST_P(EnginePull, AFailingStageStillSignalsWhatWasLoggedAndWritesTheStatus) {
  listAll(root);
  // The new item is logged by the feed stage, before the refused revalidation makes the pull fail.
  index->originCreate(root, "new", V3ItemKind::file, 1);
  store->markNeedsRevalidation(true);
  refuseRevalidation = true;

  const auto outcome = engine->pull(true);
  EXPECT_EQ(outcome, V3PullOutcome::failed("v3 error internalError"));
  // The host is told about the logged item although the pull failed; otherwise it would not learn
  // of it until some later signal.
  EXPECT_EQ(workingSetSignals, 1);
  ASSERT_EQ(sink->written().size(), 1u);
  EXPECT_EQ(sink->written().front().lastPullError, outcome.message);

  refuseRevalidation = false;
  EXPECT_EQ(engine->pull(true).outcome, V3PullOutcome::Case::pulled);
  // A later success must clear the old error, not just add a new status.
  EXPECT_EQ(engine->status().lastPullError, std::nullopt);
}

TEST_P(EnginePull, ParentsNeverSeenAreFetchedOnlyForItemsTheStoreHolds) {
  const auto outer = index->seedChildren(root, {"X"}, V3ItemKind::folder).front();
  // Only the root is listed below, so the store learns of X but not of G and H inside it.
  const auto inner = index->seedChildren(outer, {"G", "H"}, V3ItemKind::folder);
  const auto held = index->seedChildren(root, {"a"}, V3ItemKind::file).front();
  listAll(root);
  ASSERT_FALSE(store->item(inner[0]));
  // Both changes point to an unknown parent. The file "a" is already stored and moves into G; "b"
  // is new and lies in H.
  index->applyOriginBatch({V3OriginOp::move(held, inner[0], "a"), V3OriginOp::create(inner[1], "b", V3ItemKind::file)});
  const auto lookupsBefore = recorder->requests<V3ItemsRequest>(V3Route::items).size();

  EXPECT_EQ(engine->pull(true).outcome, V3PullOutcome::Case::pulled);
  const auto lookups = recorder->requests<V3ItemsRequest>(V3Route::items);
  ASSERT_EQ(lookups.size(), lookupsBefore + 1);
  // Only G is asked for, because a held item now needs it. Its ancestors come along, so the chain
  // up to the root can be completed.
  EXPECT_EQ(lookups.back().ids, std::vector<ItemID>{inner[0]});
  EXPECT_TRUE(lookups.back().includeAncestors);
  const auto moved = store->item(held);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->record.parentID, inner[0]);
  // H stays unknown: nothing the store holds lies in it.
  EXPECT_FALSE(store->item(inner[1]));
}

TEST_P(EnginePull, AFeedResetOrNewRootsAskForAHelloAndAResetRevalidatesEverything) {
  listAll(root);
  const auto hellos = sent(V3Route::hello);
  // A renamed root costs one more hello but is no reset.
  index->renameRoot(index->hello().roots.front().rootID, "Renamed");
  const auto renamed = engine->pull(true);
  EXPECT_EQ(renamed.outcome, V3PullOutcome::Case::pulled);
  EXPECT_FALSE(renamed.reset);
  EXPECT_EQ(sent(V3Route::hello), hellos + 1);

  // Rebuilding the index starts a new epoch, so the old anchor is no longer valid. This costs one
  // hello and one revalidation, and the store must end up with the new epoch.
  index->rebuild("ep2");
  const auto revalidations = sent(V3Route::revalidate);
  const auto outcome = engine->pull(true);
  EXPECT_EQ(outcome.outcome, V3PullOutcome::Case::pulled);
  EXPECT_TRUE(outcome.reset);
  EXPECT_EQ(sent(V3Route::hello), hellos + 2);
  EXPECT_EQ(sent(V3Route::revalidate), revalidations + 1);
  EXPECT_EQ(store->serverAnchor()->epoch, "ep2");
}

// (item, parent, name) of every item below the root, sorted.
using Placement = std::tuple<std::string, std::string, std::string>;

TEST_P(EnginePull, RandomOriginBatchesFollowedByAPullLeaveTheStoreEqualToTheOrigin) {
  // Asks the agent past the recorder, so the comparison is neither recorded nor changed by the
  // hooks.
  const V3Client direct(loopback);
  // Walks the agent's index from the root with a stack, then looks up the records. The root itself
  // is left out.
  const auto originPlacements = [&] {
    std::vector<ItemID> pending{root};
    std::vector<ItemID> below;
    while (!pending.empty()) {
      const ItemID folderID = pending.back();
      pending.pop_back();
      for (const auto& child : index->childIDs(folderID)) {
        below.push_back(child);
        pending.push_back(child);
      }
    }
    std::vector<Placement> result;
    // With nothing below the root there is nothing to look up, so no request is made with an empty
    // list.
    if (below.empty()) return result;
    for (const auto& record : direct.items(below, false, 200).items) {
      result.emplace_back(record.itemID.rawValue(), record.parentID->rawValue(), record.name);
    }
    std::sort(result.begin(), result.end());
    return result;
  };
  const auto storePlacements = [&] {
    std::vector<Placement> result;
    for (const auto& entry : store->workingSet(std::nullopt, 1000000)) {
      // Items without a parent are the roots, which the agent's side leaves out as well.
      if (!entry.record.parentID) continue;
      result.emplace_back(entry.record.itemID.rawValue(), entry.record.parentID->rawValue(), entry.record.name);
    }
    // The two sides collect their items in different orders, so both are sorted before they are
    // compared.
    std::sort(result.begin(), result.end());
    return result;
  };

  const auto folders = index->seedChildren(root, {"A", "B", "C"}, V3ItemKind::folder);
  index->seedChildren(folders[0], {"a0", "a1", "a2"}, V3ItemKind::file);
  listAll(root);
  // Each folder is listed up front so that the store holds its children; changes in folders it
  // never saw would not need to arrive.
  for (const auto& folderID : folders) listAll(folderID);

  // The fixed seed gives the same batches on each run, so a failing round can be repeated.
  std::mt19937 random(61);
  int created = 0;
  for (int round = 0; round < 24; ++round) {
    std::vector<ItemID> files;
    // Gathered anew each round, as earlier batches have moved, deleted and created files.
    for (const auto& folderID : folders) {
      for (const auto& child : index->childIDs(folderID)) files.push_back(child);
    }
    std::vector<V3OriginOp> batch;
    // The list must not be empty, since the remainder is taken by its size. That is why a round
    // without files always creates some.
    const auto pick = [&](const std::vector<ItemID>& from) { return from[random() % from.size()]; };
    const int kind = static_cast<int>(random() % 6);
    if (kind == 0 || files.empty()) {
      for (int i = 0; i < 3; ++i) batch.push_back(V3OriginOp::create(pick(folders), "n" + std::to_string(created++), V3ItemKind::file));
    } else if (kind == 1) {
      const ItemID moving = pick(files);
      batch.push_back(V3OriginOp::move(moving, pick(folders), "m" + std::to_string(created++)));
    } else if (kind == 2) {
      batch.push_back(V3OriginOp::deleteItem(pick(files)));
    } else if (kind == 3) {
      // More changes in one batch than the agent reports one by one.
      for (int i = 0; i <= index->burstThreshold(); ++i) {
        batch.push_back(V3OriginOp::create(folders[1], "burst" + std::to_string(created++), V3ItemKind::file));
      }
    } else if (kind == 4) {
      index->rebuild("rebuilt" + std::to_string(round));
    } else {
      batch.push_back(V3OriginOp::update(pick(files), 7, std::nullopt));
    }
    // A rebuild round leaves the batch empty and has already changed the index itself.
    if (!batch.empty()) index->applyOriginBatch(batch);
    // Puts enough time between the rounds for an unforced pull not to be skipped.
    clock.advance(std::chrono::seconds(10));
    const auto outcome = engine->pull(false);
    ASSERT_EQ(outcome.outcome, V3PullOutcome::Case::pulled) << "round " << round << ": " << outcome.message;
    // Stops at the first round that differs, because the following rounds build on this state.
    ASSERT_EQ(storePlacements(), originPlacements()) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(BothStores, EnginePull, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& store) { return store.param ? "SQLite" : "InMemory"; });

}  // namespace v3_provider_engine_pull_test
}  // namespace kestrova
