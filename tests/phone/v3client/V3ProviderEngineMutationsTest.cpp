/*
 * Runs single writes (replace, move, delete) through an engine and checks both the answer and what
 * is left behind in the local store, the offline queue and the conflict list. The tests steer
 * failures at two points: item mutations fail through the mutation double, while uploads and
 * lookups fail through the transport intercept. Each test starts from a store that was filled by
 * listing the root, so a change in the store can be traced to the write under test. Together they
 * cover the order local check, then send, then sorting of the failure, then local edit.
 */
#include <gtest/gtest.h>

#include "core/v3/V3Error.h"
#include "core/v3/V3UploadStartRequest.h"
#include "phone/v3client/V3EngineError.h"
#include "EngineWritesFixture.h"
#include "platform/net/URLError.h"

namespace kestrova {
namespace v3_provider_engine_mutations_test {

// A file and a folder the store holds, under the single root.
struct EngineMutations : v3clienttest::EngineWrites {
  // Members are initialised in this order, before SetUp runs. Seeding adds the file and the folder
  // to the agent's index only; the engine knows nothing of them yet.
  std::unique_ptr<V3ProviderEngine> engine = makeEngine();
  ItemID fileID = index->seedChildren(root, {"a.txt"}, V3ItemKind::file).front();
  ItemID folderID = index->seedChildren(root, {"Folder"}, V3ItemKind::folder).front();

  // The listing is what copies the seeded items into the store. Without it a replacement of fileID
  // would be refused as an unknown item.
  void SetUp() override { listAll(*engine, root); }

  // Throws instead of dereferencing an empty optional, so a missing item fails the test with its
  // ID in the message.
  ProviderLocalItem stored(const ItemID& itemID) const {
    auto item = store->item(itemID);
    if (!item) throw std::runtime_error("the store lacks " + itemID.rawValue());
    return *item;
  }
  // Both the same V3Error or the same V3EngineError.
  static bool sameFailure(const std::exception_ptr& actual, const std::exception_ptr& expected) {
    // A null pointer means the call under test threw nothing, so an accepted write never counts as
    // the expected refusal.
    if (!actual) return false;
    // An exception_ptr can only be inspected by rethrowing it. The lambda turns any other type
    // into nullopt, so the pointer must not be null when it gets here.
    const auto v3Error = [](const std::exception_ptr& failure) -> std::optional<V3Error> {
      try {
        std::rethrow_exception(failure);
      } catch (const V3Error& error) {
        return error;
      } catch (...) {
        return std::nullopt;
      }
    };
    const auto engineError = [](const std::exception_ptr& failure) -> std::optional<V3EngineError> {
      try {
        std::rethrow_exception(failure);
      } catch (const V3EngineError& error) {
        return error;
      } catch (...) {
        return std::nullopt;
      }
    };
    // An optional compared with a value is unequal when empty. An expected failure of the other
    // type therefore gives false rather than an exception.
    if (const auto error = v3Error(actual)) return v3Error(expected) == error;
    if (const auto error = engineError(actual)) return engineError(expected) == error;
    // Two failures of some third type are not treated as the same, even if they match, so the
    // table below may only expect these two types.
    return false;
  }
};

TEST_F(EngineMutations, LocalRefusalsComeBeforeTheStoreChangesAndBeforeAnyRequest) {
  mutations->failure = throws(unreachable());  // nothing may be queued either
  // The listing in SetUp has already sent requests, so the test compares with this count instead
  // of with zero.
  const auto requestsBefore = transport->routes().size();
  const auto content = writeFile("new", bytesOf("new"));
  struct Case {
    const char* name;
    std::function<void()> attempt;
    std::exception_ptr expected;
  };
  // Every entry must be refusable from the ID, the name and the store alone. A folder is reported
  // as noSuchItem when its contents are to be replaced, just like an ID the store lacks.
  const Case cases[] = {
      {"replace a folder", [&] { engine->replaceContents(folderID, content); },
       error(V3EngineError::noSuchItem(folderID))},
      {"replace an unknown item", [&] { engine->replaceContents(ItemID("nope"), content); },
       error(V3EngineError::noSuchItem(ItemID("nope")))},
      {"move the root item", [&] { engine->move(root, folderID, "x"); },
       error(V3Error(V3ErrorCode::conflict, root, "rootItem"))},
      {"delete the root item", [&] { engine->deleteItem(root); }, error(V3Error(V3ErrorCode::conflict, root, "rootItem"))},
      {"move to a refused name", [&] { engine->move(fileID, folderID, "x/y"); },
       error(V3Error(V3ErrorCode::nameInvalid, std::nullopt, "forbiddenCharacter"))},
      // The name check comes before the no-change test.
      {"stay under a name the rules now refuse", [&] { engine->move(fileID, root, ".a.txt"); },
       error(V3Error(V3ErrorCode::nameInvalid, std::nullopt, "hidden"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::exception_ptr failure;
    try {
      c.attempt();
    } catch (...) {
      failure = std::current_exception();
    }
    // An empty failure is printed as "accepted", because there is no exception to describe then.
    EXPECT_TRUE(sameFailure(failure, c.expected)) << (failure ? V3ProviderEngine::describe(failure) : "accepted");
  }
  // These three checks cover the ways a write could leave the engine: the transport, the item
  // mutations and the offline queue.
  EXPECT_EQ(transport->routes().size(), requestsBefore);
  EXPECT_TRUE(mutations->calls.empty());
  EXPECT_TRUE(queue->calls.empty());
}

// The IDs used here are not in the store. Had the engine looked them up first, the error would be
// noSuchItem, so getting originTooOld proves that the read-only check comes first.
TEST_F(EngineMutations, AnEngineFoundReadOnlyRefusesEveryWriteWithoutReadingTheStore) {
  intercept = [](V3Route, ByteView) -> std::optional<Bytes> {
    throw V3TransportError(V3TransportError::Case::originTooOld);
  };
  // The forced hello meets the intercepted answer. It throws to its caller and also leaves the
  // engine read-only, which the writes below depend on.
  EXPECT_THROW(engine->ensureHello(true), V3TransportError);
  ASSERT_TRUE(engine->isReadOnly());
  const auto tooOld = V3EngineError(V3EngineError::Case::originTooOld);
  const auto content = writeFile("new", bytesOf("new"));
  const std::function<void()> writes[] = {
      [&] { engine->replaceContents(ItemID("not-even-stored"), content); },
      [&] { engine->move(ItemID("not-even-stored"), root, "x"); },
      [&] { engine->deleteItem(ItemID("not-even-stored")); },
      [&] { engine->create(root, "x", V3ItemKind::folder, std::optional<Bytes>()); },
  };
  for (const auto& write : writes) {
    try {
      write();
      ADD_FAILURE() << "accepted";
    } catch (const V3EngineError& error) {
      // Catching the type is not enough, since noSuchItem is a V3EngineError too; the value tells
      // the two apart.
      EXPECT_EQ(error, tooOld);
    }
  }
  EXPECT_TRUE(mutations->calls.empty());
}

TEST_F(EngineMutations, AReplacementUploadsAgainstTheStoredVersionAndCachesTheNewContents) {
  // Read before the replacement, because the upload must name the version it replaces and the
  // stored record may change once the upload is applied.
  const auto before = stored(fileID);
  const Bytes contents = patterned(700'000);
  const auto outcome = engine->replaceContents(fileID, writeFile("new", contents));
  ASSERT_EQ(outcome.outcome, V3MutationOutcome::Case::applied);
  ASSERT_TRUE(outcome.item);
  EXPECT_EQ(outcome.item->syncState, SyncState::materialized);
  // The store keeps the path relative to the cache directory, and the file is named after the
  // item's ID, not its filename. A rename thus needs no new cache file.
  const std::string relative = "contents/" + fileID.rawValue() + ".bin";
  EXPECT_EQ(outcome.item->cachedContentPath, std::optional(relative));
  EXPECT_EQ(readFile(cache() / relative), contents);
  // The whole request is compared, so the parent and name must be those stored for the item, not
  // the name "new" of the source file.
  EXPECT_EQ(transport->requests<V3UploadStartRequest>(V3Route::uploadStart).front(),
            (V3UploadStartRequest{.parentID = root, .name = "a.txt", .size = 700'000, .replacingItemID = fileID,
                                  .baseContentHash = V3ProviderEngine::baseVersion(before.record)}));

  // A second replacement puts its bytes in place of the cached ones.
  engine->replaceContents(fileID, writeFile("newer", patterned(5, 7)));
  // Five bytes follow 700,000 under the same path. The exact comparison would fail if the longer
  // old contents were merely overwritten at the start.
  EXPECT_EQ(readFile(cache() / relative), patterned(5, 7));
}

TEST_F(EngineMutations, MovesSendOnlyRealChangesAndTakeTheAgentsAnswer) {
  // Same parent and same name: nothing to send.
  EXPECT_EQ(engine->move(fileID, root, "a.txt"), V3MutationOutcome::applied(stored(fileID)));
  // Checked before the next move, as the list of calls grows from here on.
  EXPECT_TRUE(mutations->calls.empty());

  // A change of letter case alone is a rename.
  auto renamed = engine->move(fileID, root, "A.txt");
  // Asserted before the item is read, since an outcome may come without one.
  ASSERT_TRUE(renamed.item);
  EXPECT_EQ(renamed.item->record.name, "A.txt");

  auto moved = engine->move(fileID, folderID, "b.txt");
  EXPECT_EQ(moved.outcome, V3MutationOutcome::Case::applied);
  ASSERT_TRUE(moved.item);
  EXPECT_EQ(moved.item->record.parentID, std::optional(folderID));
  EXPECT_EQ(moved.item->record.name, "b.txt");
  // The exact list shows that the first move sent nothing. It also shows that a pure rename still
  // sends the parent: changing "a.txt" to "A.txt" names the root as the target.
  EXPECT_EQ(mutations->calls, (std::vector<std::string>{"move " + fileID.rawValue() + " " + root.rawValue() + " A.txt",
                                                          "move " + fileID.rawValue() + " " + folderID.rawValue() + " b.txt"}));
}

TEST_F(EngineMutations, AnAnswerWithoutEffectIsConfirmedForAMoveAndRemovesADeletedItem) {
  mutations->withoutEffect = true;
  // Counted just before the move so that the lookups of the setup do not matter.
  const auto itemsAsked = sent(V3Route::items);
  const auto moved = engine->move(fileID, folderID, "b.txt");
  // An answer without effect carries too little to update the store, so the engine asks for the
  // item once more. Exactly one extra lookup is allowed.
  EXPECT_EQ(sent(V3Route::items), itemsAsked + 1);
  ASSERT_TRUE(moved.item);
  EXPECT_EQ(moved.item->record.parentID, std::optional(folderID));

  // A delete has no item to hand back. The answer without effect is taken as success and the
  // stored item goes.
  EXPECT_EQ(engine->deleteItem(fileID), V3MutationOutcome::applied(std::nullopt));
  EXPECT_FALSE(store->item(fileID));

  // A confirmation that fails does not fail the move.
  intercept = [](V3Route route, ByteView) -> std::optional<Bytes> {
    // Only the lookup that follows the move fails; the move itself has already been answered by
    // then.
    if (route == V3Route::items) throw V3TransportError(V3TransportError::Case::timedOut);
    return std::nullopt;
  };
  EXPECT_EQ(engine->move(folderID, root, "Renamed").outcome, V3MutationOutcome::Case::applied);
}

// Each case sends one write into one failure and checks four results: what the caller gets, what
// the queue was asked, whether a conflict was recorded and what the store still holds.
TEST_F(EngineMutations, FailuresAreSortedIntoQueueConflictLocalRemovalOrTheCallersError) {
  const V3Error conflict(V3ErrorCode::conflict, std::nullopt, "contentChanged");
  enum class Op { replace, move, remove };
  // Queued and applied both return an outcome to the caller; thrown means the error reaches the
  // caller instead.
  enum class Expect { queued, applied, thrown };
  struct Case {
    const char* name;
    std::exception_ptr failure;
    Op op;
    Expect expect;
    const char* queueCall;  // the queue's one call, or none
    // The recorded word differs from the method: a replacement is noted as "save" and a move as
    // "modify". Empty means that no conflict may be recorded, as for a delete the agent refuses
    // with a conflict.
    std::optional<std::string> conflictOperation;
    bool itemRemains;
  };
  const Case cases[] = {
      {"offline replace", unreachable(), Op::replace, Expect::queued, "enqueueReplace", std::nullopt, true},
      {"offline move", unreachable(), Op::move, Expect::queued, "enqueueMove", std::nullopt, true},
      {"offline delete", unreachable(), Op::remove, Expect::queued, "enqueueDelete", std::nullopt, false},
      {"conflicting replace", error(conflict), Op::replace, Expect::thrown, nullptr, "save", true},
      {"conflicting move", error(conflict), Op::move, Expect::thrown, nullptr, "modify", true},
      {"conflicting delete", error(conflict), Op::remove, Expect::thrown, nullptr, std::nullopt, true},
      {"replace of a gone item", error(V3Error::notFound(root)), Op::replace, Expect::thrown, nullptr, std::nullopt, true},
      {"move of a gone item", error(V3Error::notFound(root)), Op::move, Expect::thrown, nullptr, std::nullopt, true},
      {"delete of a gone item", error(V3Error::notFound(root)), Op::remove, Expect::applied, nullptr, std::nullopt, false},
      {"refused move", error(V3Error(V3ErrorCode::nameExists)), Op::move, Expect::thrown, nullptr, std::nullopt, true},
      {"transient delete", error(V3TransportError(V3TransportError::Case::replayed)), Op::remove, Expect::thrown, nullptr,
       std::nullopt, true},
  };
  int caseNumber = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new name and item for each case (case1.txt, case2.txt and so on), because earlier cases
    // may have removed, moved or marked theirs.
    const std::string name = "case" + std::to_string(++caseNumber) + ".txt";
    const ItemID itemID = index->originCreate(root, name, V3ItemKind::file, 5);
    // The forced pull brings the new item into the store, and has to run before the failures below
    // are set up.
    engine->pull(true);
    // Gives the item a known state and a cached path, so the checks below can tell a kept path
    // from a lost one.
    store->updateLocalState(itemID, SyncState::synced, "contents/earlier.bin");
    queue->calls.clear();
    mutations->failure = throws(c.failure);
    // A replacement travels over the upload route and the other two over the mutation double, so
    // the same failure is planted in both places.
    intercept = [&](V3Route route, ByteView) -> std::optional<Bytes> {
      if (route == V3Route::uploadStart) std::rethrow_exception(c.failure);
      return std::nullopt;
    };
    // Records pile up over the whole loop, so each case looks only at the growth since this point.
    const auto conflictsBefore = conflicts->recorded().size();

    std::optional<V3MutationOutcome> outcome;
    // The exception itself is dropped; an empty outcome is enough to show that the call threw.
    try {
      switch (c.op) {
        case Op::replace: outcome = engine->replaceContents(itemID, writeFile("n", bytesOf("n"))); break;
        case Op::move: outcome = engine->move(itemID, folderID, name + ".moved"); break;
        case Op::remove: outcome = engine->deleteItem(itemID); break;
      }
    } catch (...) {
    }
    // Both hooks are cleared before the pass ends, since the intercept holds a reference to this
    // pass's case.
    mutations->failure = nullptr;
    intercept = nullptr;

    EXPECT_EQ(outcome.has_value(), c.expect != Expect::thrown);
    if (outcome) {
      EXPECT_EQ(outcome->outcome,
                c.expect == Expect::queued ? V3MutationOutcome::Case::queuedOffline : V3MutationOutcome::Case::applied);
    }
    EXPECT_EQ(queue->calls, c.queueCall ? std::vector<std::string>{std::string(c.queueCall) + " " + itemID.rawValue()}
                                        : std::vector<std::string>{});
    const auto item = store->item(itemID);
    EXPECT_EQ(item.has_value(), c.itemRemains);
    const auto recorded = conflicts->recorded();
    // Has to be an assertion, as back() below is only valid if the record was added.
    ASSERT_EQ(recorded.size(), conflictsBefore + (c.conflictOperation ? 1 : 0));
    if (c.conflictOperation) {
      const auto& conflictRecord = recorded.back();
      EXPECT_EQ(conflictRecord.operation, *c.conflictOperation);
      EXPECT_EQ(conflictRecord.conflictID, std::nullopt);
      EXPECT_EQ(conflictRecord.itemID, itemID);
      // Parent and filename are the ones the item had before the write. For the move they are the
      // root and the old name, not the folder and the ".moved" name.
      EXPECT_EQ(conflictRecord.parentID, std::optional(root));
      EXPECT_EQ(conflictRecord.filename, name);
      EXPECT_EQ(conflictRecord.reason, "v3 error conflict");
      EXPECT_EQ(conflictRecord.detectedAt, clock.now());
      ASSERT_TRUE(item);
      EXPECT_EQ(item->syncState, SyncState::conflicted);
      // Marking the conflict must not drop the cached contents.
      EXPECT_EQ(item->cachedContentPath, std::optional<std::string>("contents/earlier.bin"));
    } else if (item && c.expect == Expect::thrown) {
      // An error without a conflict leaves the item as it was, with no pending or conflicted mark.
      EXPECT_EQ(item->syncState, SyncState::synced);
    }
  }
}

TEST_F(EngineMutations, OfflineChangesAreAppliedLocally) {
  mutations->failure = throws(unreachable());
  intercept = [](V3Route route, ByteView) -> std::optional<Bytes> {
    // Uploads are cut off with a different transport error than the mutations, and both have to
    // lead to the queue.
    if (route == V3Route::uploadStart) throw V3TransportError(V3TransportError::Case::noRoute);
    return std::nullopt;
  };
  const Bytes contents = patterned(3'000);
  const auto replaced = engine->replaceContents(fileID, writeFile("new", contents));
  ASSERT_TRUE(replaced.item);
  EXPECT_EQ(replaced.item->syncState, SyncState::pendingUpload);
  // The new bytes can be read from the cache although nothing was uploaded.
  EXPECT_EQ(readFile(cache() / *replaced.item->cachedContentPath), contents);
  ASSERT_EQ(queue->queued.size(), 1u);
  // The returned record still carries the agent's version, so the base computed from it equals the
  // queued one. The later replay can then detect a change made on the agent in between.
  EXPECT_EQ(queue->queued[0].baseContentHash, V3ProviderEngine::baseVersion(replaced.item->record));

  // This edits an item that already waits for its upload; the second change stacks on the first.
  const auto moved = engine->move(fileID, folderID, "b.txt");
  ASSERT_TRUE(moved.item);
  EXPECT_EQ(moved.item->record.parentID, std::optional(folderID));
  EXPECT_EQ(moved.item->record.name, "b.txt");
  EXPECT_EQ(moved.item->syncState, SyncState::pendingUpload);
  EXPECT_EQ(store->item(fileID)->record.name, "b.txt");

  // A store that cannot record local edits: the edited item is handed back, the store unchanged.
  auto plainStore = std::make_shared<InMemoryProviderLocalIndex>();
  auto plain = makeEngine(plainStore);
  listAll(*plain, root);
  const auto unstored = plain->move(folderID, root, "Elsewhere");
  ASSERT_TRUE(unstored.item);
  EXPECT_EQ(unstored.item->record.name, "Elsewhere");
  // The answer above says "Elsewhere" while the stored name stays "Folder". Callers must not
  // assume that the returned item was saved.
  EXPECT_EQ(plainStore->item(folderID)->record.name, "Folder");

  // The offline delete takes effect locally at once and returns no item.
  EXPECT_EQ(engine->deleteItem(fileID), V3MutationOutcome::queuedOffline(std::nullopt));
  EXPECT_FALSE(store->item(fileID));
}

TEST_F(EngineMutations, WithoutAQueueOrWhenTheQueueRefusesTheCallerGetsTheError) {
  mutations->failure = throws(unreachable());
  // The false argument builds an engine without a queue over the same store. The delete then fails
  // with the transport error, and the item must still be there.
  auto unqueued = makeEngine(store, false);
  EXPECT_THROW(unqueued->deleteItem(fileID), V3TransportError);
  EXPECT_TRUE(store->item(fileID));

  // The queue's own error replaces the transport error, and no local edit may remain, or the store
  // would show a rename that nobody will ever send.
  queue->failEnqueue = [] { throw std::runtime_error("queue full"); };
  EXPECT_THROW(engine->move(fileID, folderID, "b"), std::runtime_error);
  EXPECT_EQ(store->item(fileID)->record.name, "a.txt");
}

TEST_F(EngineMutations, ACancelledSendIsReportedAsCancellationAndLeavesNoTrace) {
  // A cancelled request must not be mistaken for an unreachable agent, which would queue a change
  // the caller has given up.
  mutations->failure = throws(error(URLError(URLErrorCode::cancelled, "cancelled")));
  for (const auto& attempt : std::vector<std::function<void()>>{[&] { engine->move(fileID, folderID, "b"); },
                                                                [&] { engine->deleteItem(fileID); }}) {
    try {
      attempt();
      ADD_FAILURE() << "not cancelled";
    } catch (const URLError& error) {
      EXPECT_EQ(error.code(), URLErrorCode::cancelled);
    }
  }
  EXPECT_TRUE(queue->calls.empty());
  EXPECT_TRUE(conflicts->recorded().empty());
  // Neither the cancelled move nor the cancelled delete may mark or remove the item.
  EXPECT_EQ(stored(fileID).syncState, SyncState::synced);
}

}  // namespace v3_provider_engine_mutations_test
}  // namespace kestrova
