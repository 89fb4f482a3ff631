/*
 * Replays changes queued while the agent was out of reach and checks which are done, kept, or
 * dropped with a conflict. A test fills the queue double, picks a failure for the mutation double
 * and calls the replay, which takes the pending entries in order. The result lists operation IDs
 * as replayed, failed and dropped; a dropped one is also listed as failed. The queue's recorded
 * calls show whether an attempt was counted or the entry removed.
 */
#include <gtest/gtest.h>

#include "phone/lan/DirectLanMutationClientError.h"
#include "core/v3/V3CreateRequest.h"
#include "core/v3/V3Error.h"
#include "phone/v3client/V3EngineError.h"
#include "EngineWritesFixture.h"
#include "platform/net/URLError.h"

namespace kestrova {
namespace v3_provider_engine_replay_test {

// Three files and a folder the store holds; the queue is filled by each test.
struct EngineReplay : v3clienttest::EngineWrites {
  std::unique_ptr<V3ProviderEngine> engine = makeEngine();
  std::vector<ItemID> files = index->seedChildren(root, {"a.txt", "b.txt", "c.txt"}, V3ItemKind::file);
  ItemID folderID = index->seedChildren(root, {"Folder"}, V3ItemKind::folder).front();

  // The replay looks items up in the store, so the seeded files have to be listed before a test
  // queues changes to them.
  void SetUp() override { listAll(*engine, root); }

  // The IDs follow the queue's length: op1 to op3 for the three files when it starts empty. Tests
  // that run it repeatedly clear the queue first.
  void queueDeletes() {
    for (const auto& file : files) {
      queue->queued.push_back(
          {.operationID = "op" + std::to_string(queue->queued.size() + 1), .kind = V3OfflineMutationKind::remove, .itemID = file});
    }
  }
  // The n-th call of the item-mutation transport (from 1) fails with `failure`.
  void failCall(int n, std::exception_ptr failure) {
    auto count = std::make_shared<int>(0);
    mutations->failure = [count, n, failure] {
      if (++*count == n) std::rethrow_exception(failure);
    };
  }
  bool queueMentions(const std::string& operationID) const {
    for (const auto& call : queue->calls) {
      // The leading space makes the whole ID match, so "op2" is not found in a call for "op12".
      if (call.ends_with(" " + operationID)) return true;
    }
    return false;
  }
};

TEST_F(EngineReplay, NothingIsReplayedWithoutAQueueThatCanReplayOrWhileReadOnly) {
  queueDeletes();
  // Without a queue the replay returns an empty result rather than an error.
  EXPECT_EQ(makeEngine(store, false)->replayOfflineMutations(), V3OfflineReplayResult{});

  queue->replayAllowed = false;
  EXPECT_EQ(engine->replayOfflineMutations(), V3OfflineReplayResult{});
  // The queue was not even asked for its pending entries while it forbids a replay.
  EXPECT_TRUE(queue->calls.empty());

  queue->replayAllowed = true;
  // Here the queue is asked once and fails. That failure is swallowed, and nothing is sent.
  queue->failPending = true;
  EXPECT_EQ(engine->replayOfflineMutations(), V3OfflineReplayResult{});
  EXPECT_EQ(queue->calls, std::vector<std::string>{"pending"});
  EXPECT_TRUE(mutations->calls.empty());
}

TEST_F(EngineReplay, ChangesQueuedAgainstAProvisionalFolderReachTheFolderTheAgentCreated) {
  const Bytes contents = patterned(100);
  // Each entry builds on the one before: op2 creates a file in the folder of op1, and op3 moves
  // that file, still under its provisional ID. The replay must swap in the agent's IDs as it
  // learns them.
  queue->queued = {
      {.operationID = "op1", .kind = V3OfflineMutationKind::create, .itemID = ItemID("provisional-A"),
       .parentID = root, .name = "New", .itemKind = V3ItemKind::folder},
      {.operationID = "op2", .kind = V3OfflineMutationKind::create, .itemID = ItemID("provisional-B"),
       .parentID = ItemID("provisional-A"), .name = "f.txt", .itemKind = V3ItemKind::file,
       .payloadURL = writeFile("payload", contents)},
      {.operationID = "op3", .kind = V3OfflineMutationKind::move, .itemID = ItemID("provisional-B"),
       .parentID = ItemID("provisional-A"), .name = "g.txt"},
  };
  const int signalsBefore = workingSetSignals;
  const auto result = engine->replayOfflineMutations();
  EXPECT_EQ(result, (V3OfflineReplayResult{{"op1", "op2", "op3"}, {}, {}}));
  EXPECT_TRUE(queue->queued.empty());

  const auto creates = transport->requests<V3CreateRequest>(V3Route::create);
  ASSERT_EQ(creates.size(), 2u);
  // The parent sent with the second create is the ID the agent gave the folder, which the index
  // then confirms.
  const ItemID agentFolder = creates[1].parentID;
  EXPECT_NE(agentFolder, ItemID("provisional-A"));
  EXPECT_TRUE(index->contains(agentFolder));
  ASSERT_EQ(index->childIDs(agentFolder).size(), 1u);
  const ItemID agentFile = index->childIDs(agentFolder).front();
  // Both the item and the target of the move have been translated; no provisional ID reaches the
  // agent.
  EXPECT_EQ(mutations->calls, std::vector<std::string>{"move " + agentFile.rawValue() + " " + agentFolder.rawValue() + " g.txt"});

  // The host heard that each provisional item is gone.
  const auto appended = store->appendCalls();
  // One append for each create and none for the move, which concerns an item that already has its
  // final ID.
  ASSERT_EQ(appended.size(), 2u);
  EXPECT_EQ(appended[0].front(), std::make_pair(ItemID("provisional-A"), ProviderFPChange::Kind::deleted));
  EXPECT_EQ(appended[1].front(), std::make_pair(ItemID("provisional-B"), ProviderFPChange::Kind::deleted));
  EXPECT_GT(workingSetSignals, signalsBefore);
  const auto stored = store->item(agentFile);
  ASSERT_TRUE(stored);
  // The queued payload becomes the cached contents of the final item, so it need not be downloaded
  // again.
  EXPECT_EQ(stored->syncState, SyncState::materialized);
  EXPECT_EQ(readFile(cache() / *stored->cachedContentPath), contents);
}

TEST_F(EngineReplay, ARetryableFailureIsKeptUntilTheEighthAttempt) {
  const auto transient = error(V3TransportError(V3TransportError::Case::replayed));
  struct Case {
    std::int64_t attempts;
    bool dropped;
  };
  // The queue holds the attempts already made. With 6 this failure is the seventh and the entry is
  // kept; with 7 it is the eighth and the entry is dropped.
  for (const Case c : {Case{6, false}, Case{7, true}}) {
    SCOPED_TRACE(c.attempts);
    queue->calls.clear();
    queue->queued = {{.operationID = "op1", .kind = V3OfflineMutationKind::move, .itemID = files[0], .parentID = folderID,
                      .name = "moved.txt", .attempts = c.attempts}};
    mutations->failure = throws(transient);
    const auto result = engine->replayOfflineMutations();
    EXPECT_EQ(result.failed, std::vector<std::string>{"op1"});
    EXPECT_EQ(result.dropped, c.dropped ? std::vector<std::string>{"op1"} : std::vector<std::string>{});
    // Keeping an entry counts the attempt, while dropping removes it; never both.
    EXPECT_EQ(queue->calls, (std::vector<std::string>{"pending", c.dropped ? "remove op1" : "recordFailedAttempt op1"}));
  }
  const auto recorded = conflicts->recorded();
  // Only the dropped entry leaves a conflict; the kept one may still succeed.
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].reason, "Offline change not applied after 8 attempt(s): " + V3ProviderEngine::describe(transient));
}

TEST_F(EngineReplay, AnUnreachableAgentEndsTheReplayWhileOtherFailuresLetItGoOn) {
  // Three deletes are queued and the second meets the failure. The expected result lists replayed,
  // failed and dropped in that order.
  struct Case {
    const char* name;
    std::exception_ptr failure;
    V3OfflineReplayResult expected;
    bool thirdTried;
    // False means that op2 must stay in the queue without its attempt being counted, as nothing is
    // wrong with the change itself.
    bool secondRecorded;  // recordFailedAttempt for op2
  };
  const Case cases[] = {
      {"offline", unreachable(), {{"op1"}, {"op2"}, {}}, false, true},
      {"transient", error(V3TransportError(V3TransportError::Case::replayed)), {{"op1", "op3"}, {"op2"}, {}}, true, true},
      {"cancelled", error(URLError(URLErrorCode::cancelled, "cancelled")), {{"op1"}, {}, {}}, false, false},
      // Only a repaired pairing or an updated app helps: nothing is counted, nothing dropped.
      {"pairing", error(V3TransportError(V3TransportError::Case::needsRepair)), {{"op1"}, {"op2"}, {}}, false, false},
      {"unauthorized", error(V3TransportError(V3TransportError::Case::unauthorized)), {{"op1"}, {"op2"}, {}}, false, false},
      {"upgrade", error(V3TransportError(V3TransportError::Case::upgradeRequired)), {{"op1"}, {"op2"}, {}}, false, false},
      {"refused by the mutation route", error(DirectLanMutationClientError::invalidHTTPStatus(401, "items/x")),
       {{"op1"}, {"op2"}, {}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queue->queued.clear();
    queue->calls.clear();
    mutations->calls.clear();
    // Deletes the agent answers without touching its index, so every case starts alike.
    auto count = std::make_shared<int>(0);
    // The first and third calls answer notFound, which counts as done for a delete. So op1 is
    // always replayed, and op3 only if the replay goes on after the second call.
    mutations->failure = [count, &c] {
      if (++*count == 2) std::rethrow_exception(c.failure);
      throw V3Error::notFound(ItemID("already-gone"));
    };
    queueDeletes();
    EXPECT_EQ(engine->replayOfflineMutations(), c.expected);
    // Two calls mean that the replay stopped at op2; three mean that it went on.
    EXPECT_EQ(mutations->calls.size(), c.thirdTried ? 3u : 2u);
    EXPECT_EQ(queueMentions("op2"), c.secondRecorded);
    if (!c.secondRecorded) {
      ASSERT_GE(queue->queued.size(), 1u);
      // The stopped entry stays at the head, so the next replay begins with it and its attempts
      // are still zero.
      EXPECT_EQ(queue->queued.front().operationID, "op2");
      EXPECT_EQ(queue->queued.front().attempts, 0);
    }
  }
  EXPECT_TRUE(conflicts->recorded().empty());
}

TEST_F(EngineReplay, ADroppedChangeMarksTheStoredItemAndRecordsAConflict) {
  // Gives the item a cached path, to check below that marking it as conflicted keeps the path.
  store->updateLocalState(files[0], SyncState::synced, "contents/earlier.bin");
  queue->queued = {
      {.operationID = "op1", .kind = V3OfflineMutationKind::move, .itemID = files[0], .parentID = folderID, .name = "x"},
      {.operationID = "op2", .kind = V3OfflineMutationKind::modify, .itemID = ItemID("ghost"),
       .payloadURL = writeFile("p", bytesOf("p")), .baseContentHash = "weak-v1:1:2"},
      {.operationID = "op3", .kind = V3OfflineMutationKind::create, .itemID = ItemID("provisional"), .name = "lost"},
      {.operationID = "op4", .kind = V3OfflineMutationKind::move, .itemID = files[1], .parentID = folderID,
       .name = "bad/name"},
  };
  // Only op1 gets as far as this error. The others fail before sending: op2 names an unknown item,
  // op3 lacks a parent and a kind, and op4 has a refused name.
  mutations->failure = throws(error(V3Error(V3ErrorCode::nameExists)));
  const auto result = engine->replayOfflineMutations();
  // None of these failures would go away by trying again, so each entry is dropped on its first
  // attempt.
  EXPECT_EQ(result.dropped, (std::vector<std::string>{"op1", "op2", "op3", "op4"}));
  EXPECT_EQ(result.failed, result.dropped);
  EXPECT_TRUE(queue->queued.empty());

  const auto marked = store->item(files[0]);
  EXPECT_EQ(marked->syncState, SyncState::conflicted);
  EXPECT_EQ(marked->cachedContentPath, std::optional<std::string>("contents/earlier.bin"));

  const auto recorded = conflicts->recorded();
  ASSERT_EQ(recorded.size(), 4u);
  const std::string prefix = "Offline change not applied after 1 attempt(s): ";
  // Parent and filename come from the stored item, not from the queued move to the folder under
  // the name "x".
  EXPECT_EQ(recorded[0], (V3MutationConflict{.conflictID = "offline:op1", .itemID = files[0], .parentID = root,
                                             .filename = "a.txt", .operation = "move",
                                             .reason = prefix + "v3 error nameExists", .detectedAt = clock.now()}));
  // Unknown to the store: no parent, the queued name or else the item's ID.
  EXPECT_EQ(recorded[1], (V3MutationConflict{.conflictID = "offline:op2", .itemID = ItemID("ghost"),
                                             .filename = "ghost", .operation = "modify",
                                             .baseContentHash = "weak-v1:1:2",
                                             .reason = prefix + V3ProviderEngine::describe(error(
                                                                    V3EngineError::noSuchItem(ItemID("ghost")))),
                                             .detectedAt = clock.now()}));
  EXPECT_EQ(recorded[2].filename, "lost");
  EXPECT_EQ(recorded[2].reason, prefix + "v3 error conflict");  // a create without parent or kind
  EXPECT_EQ(recorded[3].reason, prefix + "v3 error nameInvalid");
  EXPECT_EQ(mutations->calls.size(), 1u);  // the refused name was never sent
}

TEST_F(EngineReplay, ADeleteOfAnItemTheAgentNoLongerHasCountsAsReplayed) {
  queue->queued = {{.operationID = "op1", .kind = V3OfflineMutationKind::remove, .itemID = files[2]}};
  mutations->failure = throws(error(V3Error::notFound(files[2])));
  // The aim of the delete is already reached, so the entry is neither failed nor dropped.
  EXPECT_EQ(engine->replayOfflineMutations(), (V3OfflineReplayResult{{"op1"}, {}, {}}));
  // The stored copy goes as well, though the agent answered with an error.
  EXPECT_FALSE(store->item(files[2]));
}

TEST_F(EngineReplay, TheBackgroundRefreshPullsEvenAfterTheReplayStoppedOffline) {
  queueDeletes();
  mutations->failure = throws(unreachable());
  // Created after the listing, so only a pull can bring it into the store.
  const ItemID addedOnAgent = index->originCreate(root, "added.txt", V3ItemKind::file, 5);
  engine->refreshInBackground();
  // The replay gave up at the first entry: op2 and op3 were not touched, and op1 has one attempt
  // counted.
  EXPECT_EQ(queue->calls, (std::vector<std::string>{"pending", "recordFailedAttempt op1"}));
  EXPECT_TRUE(store->item(addedOnAgent));
}

}  // namespace v3_provider_engine_replay_test
}  // namespace kestrova
