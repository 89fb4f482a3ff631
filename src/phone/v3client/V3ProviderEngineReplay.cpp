/*
 * Sends the changes queued while offline to the agent, in queue order, and decides after each
 * failure whether to keep, retry or drop the change. An item created offline has a provisional
 * identifier; once the agent has assigned its own, replayCreate notes the pair in a map, and later
 * changes of the same run are translated through it. A dropped change marks its item as conflicted
 * and goes into the conflict log. refreshInBackground runs the replay ahead of a pull.
 */
#include "phone/lan/DirectLanMutationClientError.h"
#include "phone/lan/DirectLanRelayRejected.h"
#include "phone/store/ProviderLocalIndexLocalEdits.h"
#include "core/v3/V3Error.h"
#include "phone/v3client/V3EngineError.h"
#include "phone/v3client/V3FileUploadSource.h"
#include "phone/v3client/V3MutationFailure.h"
#include "phone/v3client/V3ProviderEngine.h"
#include "phone/v3client/V3TransportError.h"

namespace kestrova {
namespace {

// Failures that only a repaired pairing, an updated app or a newer agent cure. Retrying or
// dropping the change would turn every queued edit into a conflict, so the replay stops and
// leaves the queue as it is.
bool needsRepairFirst(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const DirectLanRelayRejected& rejected) {
    // A relay rejection wraps the real cause, so the cause is judged instead. The null test must
    // come first, since an empty exception pointer must not be rethrown.
    return rejected.underlying() && needsRepairFirst(rejected.underlying());
  } catch (const V3TransportError& error) {
    using Case = V3TransportError::Case;
    const auto errorCase = error.errorCase();
    return errorCase == Case::needsRepair || errorCase == Case::unauthorized || errorCase == Case::upgradeRequired ||
           errorCase == Case::originTooOld;
  } catch (const V3EngineError& error) {
    using Case = V3EngineError::Case;
    return error.errorCase() == Case::needsRepair || error.errorCase() == Case::originTooOld;
  } catch (const DirectLanMutationClientError& error) {
    // The HTTP statuses 401 Unauthorized and 426 Upgrade Required match the transport cases above.
    return error.errorCase() == DirectLanMutationClientError::Case::invalidHTTPStatus &&
           (error.statusCode() == 401 || error.statusCode() == 426);
  } catch (...) {
    return false;
  }
}

// Identifiers not in the map pass through unchanged. If a folder created as P became 42 on the
// agent, a later move into P is sent as a move into 42.
ItemID resolved(const std::unordered_map<ItemID, ItemID>& provisional, const ItemID& itemID) {
  const auto found = provisional.find(itemID);
  return found == provisional.end() ? itemID : found->second;
}

// Stands for a queued entry that lacks a field its kind needs, so it cannot be sent at all.
V3Error malformedChange(const ItemID& itemID) { return V3Error(V3ErrorCode::conflict, itemID); }

}  // namespace

// The result lists operations by identifier. A dropped one appears under both failed and dropped;
// a failed one that is not dropped is still queued.
V3OfflineReplayResult V3ProviderEngine::replayOfflineMutations(std::stop_token stop) {
  V3OfflineReplayResult result;
  if (!offlineQueue_ || !offlineQueue_->canReplay() || isReadOnly()) return result;
  std::vector<V3OfflineMutation> pending;
  try {
    pending = offlineQueue_->pending();
  } catch (...) {
    return result;
  }
  std::unordered_map<ItemID, ItemID> provisional;
  // The order matters: a create has to run before the changes that name its provisional
  // identifier.
  for (const V3OfflineMutation& mutation : pending) {
    try {
      replay(mutation, provisional, stop);
      // The agent has already taken the change. If a failing remove reached the outer catch, a
      // change that succeeded would be handled as failed.
      try {
        offlineQueue_->remove(mutation.operationID);
      } catch (...) {
      }
      result.succeeded.push_back(mutation.operationID);
      continue;
    } catch (...) {
      const auto failure = std::current_exception();
      // Ends without listing the change as failed and without counting an attempt, so it waits in
      // the queue unchanged.
      if (isCancellation(failure, stop)) return result;
      result.failed.push_back(mutation.operationID);
      // Listed as failed, but the entry stays queued and its attempt count is not raised.
      if (needsRepairFirst(failure)) return result;
      const V3MutationFailure failureClass = classifyMutationFailure(failure);
      const bool retryable = failureClass == V3MutationFailure::offline || failureClass == V3MutationFailure::transient;
      // attempts holds the earlier tries, so the present one is added. With a maximum of 5, a
      // change with 3 earlier tries is kept (4 < 5) and one with 4 is dropped.
      if (retryable && mutation.attempts + 1 < configuration_.maximumReplayAttempts) {
        try {
          offlineQueue_->recordFailedAttempt(mutation.operationID, failure);
        } catch (...) {
        }
        // While the agent is offline the remaining changes would fail too, so the run ends. After
        // a transient failure the next change still gets its turn.
        if (failureClass == V3MutationFailure::offline) return result;
        continue;
      }
      try {
        // Reached by failures that a retry cannot cure and by changes that used up their attempts.
        offlineQueue_->remove(mutation.operationID);
      } catch (...) {
      }
      result.dropped.push_back(mutation.operationID);
      dropChange(mutation, provisional, failure);
    }
  }
  return result;
}

void V3ProviderEngine::dropChange(const V3OfflineMutation& mutation,
                                  const std::unordered_map<ItemID, ItemID>& provisional,
                                  const std::exception_ptr& failure) {
  // The item may have been created earlier in this run, in which case the store knows it by the
  // agent's identifier.
  const ItemID itemID = resolved(provisional, mutation.itemID);
  // The count includes the try that just failed: a change dropped at its first try has attempts 0
  // and reads "after 1 attempt(s)".
  const RequestFailure message("Offline change not applied after " + std::to_string(mutation.attempts + 1) +
                               " attempt(s): " + describe(failure));
  const std::optional<ProviderLocalItem> stored = markConflicted(itemID);
  if (!conflicts_) return;
  // The conflict's identifier is built from the operation's, so it can be traced back to the
  // queued change. The name given in the change is used when the item could not be read.
  conflicts_->record(V3MutationConflict{
      .conflictID = "offline:" + mutation.operationID,
      .itemID = itemID,
      .parentID = stored ? stored->record.parentID : std::nullopt,
      .filename = stored ? stored->record.name : mutation.name.value_or(itemID.rawValue()),
      .operation = std::string(rawValue(mutation.kind)),
      .baseContentHash = mutation.baseContentHash,
      .reason = message.message(),
      .detectedAt = now(),
  });
}

// Sends a single change and throws on failure; the caller alone decides what then happens to the
// queue entry.
void V3ProviderEngine::replay(const V3OfflineMutation& mutation, std::unordered_map<ItemID, ItemID>& provisional,
                              std::stop_token stop) {
  const ItemID itemID = resolved(provisional, mutation.itemID);
  switch (mutation.kind) {
    case V3OfflineMutationKind::create: replayCreate(mutation, provisional, stop); return;
    case V3OfflineMutationKind::modify: {
      if (!mutation.payloadURL) throw malformedChange(itemID);
      const auto stored = readItem(itemID);
      if (!stored) throw V3EngineError::noSuchItem(itemID);
      const V3FileUploadSource source(*mutation.payloadURL);
      // Parent and name come from the store as it is now, so a move replayed earlier is respected.
      // The base hash comes from the queue, because it must name the version the edit began from
      // and not the latest one.
      const V3UploadStartRequest request{.parentID = stored->record.parentID.value_or(itemID),
                                         .name = stored->record.name,
                                         .size = source.size(),
                                         .replacingItemID = itemID,
                                         .baseContentHash = mutation.baseContentHash};
      applyMutationEffect(upload(request, source, "replace:" + itemID.rawValue(), {}, stop), std::nullopt);
      cacheContents(itemID, *mutation.payloadURL, SyncState::materialized);
      readItem(itemID);
      return;
    }
    case V3OfflineMutationKind::move: {
      if (!mutation.parentID || !mutation.name) throw malformedChange(itemID);
      // The target folder may itself have been created offline, so its identifier is translated as
      // well.
      const ItemID parentID = resolved(provisional, *mutation.parentID);
      // The name can only be checked here when the store knows the item's kind; otherwise the move
      // is sent unchecked and the agent decides.
      if (const auto stored = readItem(itemID)) {
        if (const auto problem = nameProblem(*mutation.name, stored->record.kind, parentID)) {
          throw V3Error::nameInvalid(*problem);
        }
      }
      sendMove(itemID, parentID, *mutation.name, stop);
      return;
    }
    case V3OfflineMutationKind::remove:
      try {
        sendDelete(itemID, stop);
      } catch (...) {
        // Same rule as in deleteItem: an item already gone counts as deleted, and other failures
        // go on to the caller.
        if (classifyMutationFailure(std::current_exception()) != V3MutationFailure::alreadyGone) throw;
        removeLocally(itemID);
      }
      return;
  }
}

void V3ProviderEngine::replayCreate(const V3OfflineMutation& mutation,
                                    std::unordered_map<ItemID, ItemID>& provisional, std::stop_token stop) {
  if (!mutation.parentID || !mutation.name || !mutation.itemKind) throw malformedChange(mutation.itemID);
  const ItemID parentID = resolved(provisional, *mutation.parentID);
  const bool isFile = *mutation.itemKind == V3ItemKind::file;
  // Filled for files only; a folder is created with a null source. It lives in this scope because
  // sendCreate receives a pointer to it.
  std::optional<V3FileUploadSource> source;
  if (isFile) {
    if (!mutation.payloadURL) throw malformedChange(mutation.itemID);
    source.emplace(*mutation.payloadURL);
  }
  const V3MutationEffect effect =
      sendCreate(parentID, *mutation.name, *mutation.itemKind, source ? &*source : nullptr, {}, stop);
  auto* localEdits = dynamic_cast<ProviderLocalIndexLocalEdits*>(store_.get());
  const std::int64_t appended = withStore([&](ProviderLocalIndex& store) {
    // The provisional identifier is passed along so that the store can tie the agent's item to the
    // one it already has. The children are read below under the new identifier, so this has to
    // come first.
    auto count = static_cast<std::int64_t>(store.applyLocalEffect(effect, mutation.itemID).size());
    // If the agent kept the identifier, the host's view is still right and needs no further
    // entries.
    if (effect.itemID.rawValue() != mutation.itemID.rawValue() && localEdits != nullptr) {
      // The host still shows the provisional item: tell it that it is gone and that its children
      // now live under the agent's identifier.
      std::vector<std::pair<ItemID, ProviderFPChange::Kind>> entries{{mutation.itemID, ProviderFPChange::Kind::deleted}};
      for (const ProviderLocalItem& child : store.children(effect.itemID, std::nullopt, 1000)) {
        entries.emplace_back(child.record.itemID, ProviderFPChange::Kind::updated);
      }
      count += static_cast<std::int64_t>(localEdits->appendFPChanges(entries).size());
    }
    return count;
  });
  reportAppended(appended);
  // From here on, later changes in this run that name the provisional item reach the agent's one.
  provisional.insert_or_assign(mutation.itemID, effect.itemID);
  if (isFile) {
    // An exception leaving here would make the caller treat the create as failed, and a retry
    // would send it to the agent a second time.
    try {
      cacheContents(effect.itemID, *mutation.payloadURL, SyncState::materialized);
    } catch (...) {
      // The item exists on the agent; a missing local copy is fetched again when needed.
    }
  }
}

// The order matters: queued edits are sent before the pull, so that the pull reads a state that
// already includes them. The pull is not forced and may be skipped if the last one ended recently.
void V3ProviderEngine::refreshInBackground(std::stop_token stop) {
  processRequests();
  replayOfflineMutations(stop);
  pull(false);
}

}  // namespace kestrova
