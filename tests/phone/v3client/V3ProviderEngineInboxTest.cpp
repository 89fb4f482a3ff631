/*
 * Checks how processRequests drains the inbox, carries out each kind of request and publishes the
 * result. The scripted inbox hands the queued requests to the engine's handler and reports what
 * was handled, skipped or failed; the engine turns that into its history of completed IDs, the
 * last error and at most one status per drain. With the SQLite store a ledger also remembers
 * handled requests, so a repeat behaves differently for the two store kinds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "phone/doubles/DoublesTestSupport.h"
#include "phone/doubles/InMemoryProviderLocalIndex.h"
#include "phone/doubles/V3LoopbackTransport.h"
#include "phone/store/SQLiteProviderLocalIndex.h"
#include "core/v3/V3RevalidateRequest.h"
#include "phone/v3client/V3ProviderEngine.h"
#include "V3ClientTestSupport.h"

namespace kestrova {
namespace v3_provider_engine_inbox_test {

using v3clienttest::RecordingTransport;

// Hands out the requests the test queued, consulting the ledger like the file inbox does; can
// report malformed files or fail as a whole.
class ScriptedInbox final : public V3ProviderRequestInbox {
 public:
  // A drain takes the whole queue at once. Requests behind a failing one are dropped and do not
  // come back in the next drain.
  std::vector<ProviderRequest> waiting;
  std::int64_t malformed = 0;
  bool failWhole = false;

  ProviderRequestDrainResult drain(ProviderRequestLedger* ledger, const ProviderRequestHandler& handle) override {
    // Thrown before the queue is touched, so the waiting requests stay. The flag remains set until
    // a test clears it.
    if (failWhole) throw std::runtime_error("request folder unreadable");
    ProviderRequestDrainResult result;
    // Reported once and reset, so a later drain does not count the same files again.
    result.discardedMalformedCount = std::exchange(malformed, 0);
    for (const ProviderRequest& request : std::exchange(waiting, {})) {
      // Without a ledger no request counts as a duplicate, and a repeated ID is handled again.
      if (ledger && ledger->hasProcessedRequest(request.id)) {
        result.skippedDuplicateIDs.push_back(request.id);
        continue;
      }
      try {
        handle(request);
      } catch (...) {
        result.failedRequestID = request.id;
        // The exception is kept in the result and not thrown on, so the engine still learns which
        // requests were handled before it.
        result.failure = std::current_exception();
        break;
      }
      // Marked only after the handler has returned; a request that failed is not in the ledger and
      // can run again.
      if (ledger) ledger->markRequestProcessed(request.id, Date{});
      result.handled.push_back(request);
    }
    return result;
  }
};

class CountingStatusSink final : public V3ProviderStatusSink {
 public:
  std::vector<ProviderStatus> written;
  void write(const ProviderStatus& status) override { written.push_back(status); }
};

// The random ID keeps requests apart in the ledger and in the history. A reveal without a hit
// serves the tests as a request that completes with no item to store.
ProviderRequest request(ProviderRequestKind kind, std::optional<V3SearchHit> reveal = std::nullopt) {
  return ProviderRequest{.id = Uuid::random(), .kind = kind, .createdAt = Date{}, .reveal = std::move(reveal), .revealAncestors = {}};
}

// An engine over the loopback transport with a scripted inbox, against the store named by the
// parameter (the SQLite store also serves as the inbox's ledger).
struct EngineInbox : ::testing::TestWithParam<bool> {
  std::shared_ptr<InMemoryAgentItemIndex> index = doublestest::makeIndex();
  std::shared_ptr<RecordingTransport> recorder = std::make_shared<RecordingTransport>(
      [this](V3Route route, ByteView body, std::stop_token stop) {
        // Builds a loopback for each exchange over the index held at that moment; the state lives
        // in the index, so nothing is lost between calls.
        return V3LoopbackTransport(index).exchange(route, body, std::move(stop));
      });
  std::shared_ptr<ScriptedInbox> inbox = std::make_shared<ScriptedInbox>();
  std::shared_ptr<CountingStatusSink> sink = std::make_shared<CountingStatusSink>();
  std::shared_ptr<ProviderLocalIndex> store =
      GetParam() ? std::shared_ptr<ProviderLocalIndex>(SQLiteProviderLocalIndex::inMemory(0))
                 : std::make_shared<InMemoryProviderLocalIndex>();
  int workingSetSignals = 0;
  // Has to come after the store, recorder, inbox and sink, which makeEngine hands over.
  std::unique_ptr<V3ProviderEngine> engine = makeEngine(inbox);
  ItemID root = index->rootItemIDs().front();

  // The inbox may be null, for an engine that has no requests to process. Engines made here share
  // the store and the sink.
  std::unique_ptr<V3ProviderEngine> makeEngine(std::shared_ptr<V3ProviderRequestInbox> withInbox) {
    V3ProviderEngine::Setup setup;
    setup.store = store;
    setup.client = V3Client(recorder, "ios-test");
    setup.inbox = std::move(withInbox);
    setup.statusSink = sink;
    auto made = std::make_unique<V3ProviderEngine>(std::move(setup));
    made->onWorkingSetChanged = [this] { ++workingSetSignals; };
    return made;
  }
  std::vector<Uuid> completed() { return engine->status().completedRequestIDs; }
};

TEST_P(EngineInbox, TheStatusIsPublishedOnlyWhenTheDrainFoundSomething) {
  EXPECT_EQ(makeEngine(nullptr)->processRequests(), 0);
  EXPECT_EQ(engine->processRequests(), 0);
  // Covers both engines above, the one without an inbox and the one whose inbox is empty, since
  // they write to the same sink.
  EXPECT_TRUE(sink->written.empty());

  // A malformed file counts as something found, so the status is published although no request was
  // handled and the working set did not change.
  inbox->malformed = 1;
  EXPECT_EQ(engine->processRequests(), 0);
  EXPECT_EQ(sink->written.size(), 1u);
  EXPECT_EQ(workingSetSignals, 0);
}

// Two new files and one reveal without a hit go through a single drain. However many items are
// stored, the host gets one signal and the sink one status.
TEST_P(EngineInbox, ARevealOfANewItemStoresItWithItsAncestorsAndSignalsOnce) {
  const auto folderID = index->seedChildren(root, {"F"}, V3ItemKind::folder).front();
  const auto itemIDs = index->seedChildren(folderID, {"a", "b"}, V3ItemKind::file);
  const auto hitFor = [&](const ItemID& itemID) {
    // Uses a client of its own, so the lookup does not appear among the engine's recorded
    // requests.
    const auto found = V3Client(std::make_shared<V3LoopbackTransport>(index)).items({itemID}, false, 200);
    // The hit names no ancestors, so the parent folder checked below has to come from the engine's
    // own work.
    return V3SearchHit{.item = found.items.front(), .ancestorIDs = {}};
  };
  const auto requests = std::vector<ProviderRequest>{
      request(ProviderRequestKind::reveal, hitFor(itemIDs[0])), request(ProviderRequestKind::reveal),
      request(ProviderRequestKind::reveal, hitFor(itemIDs[1]))};
  inbox->waiting = requests;

  EXPECT_GT(engine->processRequests(), 0);
  EXPECT_EQ(workingSetSignals, 1);
  EXPECT_TRUE(store->item(folderID));
  EXPECT_TRUE(store->item(itemIDs[0]));
  EXPECT_TRUE(store->item(itemIDs[1]));
  std::vector<Uuid> ids;
  for (const auto& handled : requests) ids.push_back(handled.id);
  // The history follows the order of handling and includes the reveal that had no hit.
  EXPECT_EQ(completed(), ids);
  EXPECT_EQ(sink->written.size(), 1u);
  EXPECT_EQ(sink->written.back().lastPullError, std::nullopt);

  // A pull that succeeds adds nothing to the count; what it logged it signals itself.
  const auto pull = request(ProviderRequestKind::pull);
  inbox->waiting = {pull};
  EXPECT_EQ(engine->processRequests(), 0);
  EXPECT_EQ(completed().back(), pull.id);
}

// Listing root, A and B completely makes all three known as listed, B with no children at all. The
// request must then check them together in one revalidate call.
TEST_P(EngineInbox, RevalidateAllChecksEveryListedFolderInAForcedPull) {
  const auto folders = index->seedChildren(root, {"A", "B"}, V3ItemKind::folder);
  index->seedChildren(folders[0], {"a"}, V3ItemKind::file);
  for (const ItemID& folderID : {root, folders[0], folders[1]}) {
    engine->enumerate(V3EngineContainer::folder(folderID), V3PageToken::first(), 100);
  }
  // A pull that just ran is no reason to skip this one; it had no folder to check.
  engine->pull(true);
  // Confirms that the earlier pull sent no revalidation, so the one found below belongs to the
  // drain.
  ASSERT_TRUE(recorder->requests<V3RevalidateRequest>(V3Route::revalidate).empty());

  const auto revalidateAll = request(ProviderRequestKind::revalidateAll);
  inbox->waiting = {revalidateAll};
  EXPECT_EQ(engine->processRequests(), 0);
  const auto revalidations = recorder->requests<V3RevalidateRequest>(V3Route::revalidate);
  ASSERT_EQ(revalidations.size(), 1u);
  std::vector<ItemID> claimed;
  for (const auto& claim : revalidations[0].folders) claimed.push_back(claim.folderID);
  // The order of the claims is not part of the rule, so both lists are sorted by raw ID before
  // they are compared.
  std::sort(claimed.begin(), claimed.end(), [](const ItemID& a, const ItemID& b) { return a.rawValue() < b.rawValue(); });
  std::vector<ItemID> listed = {root, folders[0], folders[1]};
  std::sort(listed.begin(), listed.end(), [](const ItemID& a, const ItemID& b) { return a.rawValue() < b.rawValue(); });
  EXPECT_EQ(claimed, listed);
  EXPECT_EQ(completed(), std::vector<Uuid>{revalidateAll.id});
  EXPECT_EQ(engine->status().lastPullError, std::nullopt);
  ASSERT_FALSE(sink->written.empty());
  EXPECT_EQ(sink->written.back().completedRequestIDs, std::vector<Uuid>{revalidateAll.id});
}

// The reveal before the reset completes, the reset fails, and the reveal after it is not reached,
// which leaves one completed ID of three.
TEST_P(EngineInbox, AResetWithoutACallbackStopsTheDrainAndIsReported) {
  const auto reset = request(ProviderRequestKind::resetLocalStore);
  inbox->waiting = {request(ProviderRequestKind::reveal), reset, request(ProviderRequestKind::reveal)};
  engine->processRequests();
  EXPECT_EQ(completed().size(), 1u);
  EXPECT_EQ(engine->status().lastPullError, std::optional<std::string>("resetLocalStore is not wired"));
  EXPECT_EQ(sink->written.size(), 1u);

  int resets = 0;
  // The callback can be set on a running engine; the next reset request calls it once and
  // completes as the second entry in the history.
  engine->resetLocalStore = [&] { ++resets; };
  inbox->waiting = {request(ProviderRequestKind::resetLocalStore)};
  engine->processRequests();
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(completed().size(), 2u);
  // Only a failure writes the error; a good drain leaves the last one.
  EXPECT_EQ(engine->status().lastPullError, std::optional<std::string>("resetLocalStore is not wired"));
}

// An exception from the inbox itself must not leave processRequests. It returns 0, keeps the
// completed IDs and reports the exception's text as the last error.
TEST_P(EngineInbox, ADrainThatFailsAsAWholeKeepsTheHistoryAndIsReported) {
  inbox->waiting = {request(ProviderRequestKind::reveal)};
  engine->processRequests();
  const auto before = completed();
  inbox->failWhole = true;
  EXPECT_EQ(engine->processRequests(), 0);
  EXPECT_EQ(completed(), before);
  EXPECT_EQ(engine->status().lastPullError, std::optional<std::string>("request folder unreadable"));
  // One status for the good drain and one for the failed one.
  EXPECT_EQ(sink->written.size(), 2u);
}

TEST_P(EngineInbox, TheHistoryKeepsTheNewestHundredAndMovesARepeatToTheEnd) {
  std::vector<ProviderRequest> requests;
  for (int i = 0; i < 150; ++i) requests.push_back(request(ProviderRequestKind::reveal));
  inbox->waiting = requests;
  engine->processRequests();
  std::vector<Uuid> newest;
  // Of 150 requests the history drops numbers 0 to 49 and keeps 50 to 149, oldest first.
  for (std::size_t i = 50; i < 150; ++i) newest.push_back(requests[i].id);
  EXPECT_EQ(completed(), newest);

  // The ledger of the SQLite store skips a request it saw already; without one it runs again.
  inbox->waiting = {requests[60]};
  engine->processRequests();
  if (!GetParam()) {
    // Request 60 stands at position 60 - 50 = 10 of the kept hundred. Run again, it moves to the
    // end instead of appearing twice, so the length stays at 100.
    newest.erase(newest.begin() + 10);
    newest.push_back(requests[60].id);
  }
  EXPECT_EQ(completed(), newest);
}

// Bool() yields false and true, so the same tests run without a ledger and with the one the SQLite
// store provides.
INSTANTIATE_TEST_SUITE_P(BothStores, EngineInbox, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& store) { return store.param ? "SQLite" : "InMemory"; });

}  // namespace v3_provider_engine_inbox_test
}  // namespace kestrova
