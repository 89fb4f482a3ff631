/*
 * Replaces, moves and deletes items on the agent and mirrors each result in the local store. Every
 * operation checks the stored item first, then tries the agent, and sorts a failure by its class.
 * A cancellation leaves as one fixed error, an offline failure is queued and shown locally as if
 * done, and a delete of something already gone counts as success. Conflicts on replace and move
 * are recorded before they are rethrown. The replay of queued changes uses the same sendMove,
 * sendDelete and removeLocally.
 */
#include "phone/store/ProviderLocalIndexLocalEdits.h"
#include "core/v3/V3Error.h"
#include "phone/v3client/V3EngineError.h"
#include "phone/v3client/V3FileUploadSource.h"
#include "phone/v3client/V3MutationFailure.h"
#include "phone/v3client/V3ProviderEngine.h"
#include "platform/net/URLError.h"

namespace kestrova {
namespace {

// Gives every cancellation the same form, even when a stop request surfaced as some other error.
[[noreturn]] void throwCancelled() { throw URLError(URLErrorCode::cancelled, "cancelled"); }

V3Error rootItemRefusal(const ItemID& itemID) { return V3Error(V3ErrorCode::conflict, itemID, "rootItem"); }

}  // namespace

// Moves and deletes go through this transport; uploads do not need it.
V3ItemMutationTransport& V3ProviderEngine::itemMutations() const {
  KESTROVA_PRECONDITION(itemMutations_ != nullptr, "moves and deletes need an item-mutation transport");
  return *itemMutations_;
}

// Common gate for the three writes: a read-only engine refuses before the store is read, and an
// unknown item is refused before anything is sent.
ProviderLocalItem V3ProviderEngine::storedItemForWrite(const ItemID& itemID) {
  if (isReadOnly()) throw V3EngineError(V3EngineError::Case::originTooOld);
  auto stored = readItem(itemID);
  if (!stored) throw V3EngineError::noSuchItem(itemID);
  return *stored;
}

V3MutationOutcome V3ProviderEngine::replaceContents(const ItemID& itemID, const std::filesystem::path& with,
                                                    const UploadProgress& progress, std::stop_token stop) {
  const ProviderLocalItem stored = storedItemForWrite(itemID);
  // A folder has no contents to replace and is answered like a missing item.
  if (stored.record.kind != V3ItemKind::file) throw V3EngineError::noSuchItem(itemID);
  // Taken from the record as it was before the upload. The same value goes into the request, the
  // offline queue and the conflict record, so all three name the version the edit began from.
  const std::optional<std::string> base = baseVersion(stored.record);
  try {
    const V3FileUploadSource source(with);
    const V3UploadStartRequest request{.parentID = stored.record.parentID.value_or(itemID),
                                       .name = stored.record.name,
                                       .size = source.size(),
                                       .replacingItemID = itemID,
                                       .baseContentHash = base};
    // Storing the effect and caching the file are inside the try as well, so a failure there is
    // classified just like one of the upload.
    applyMutationEffect(upload(request, source, "replace:" + itemID.rawValue(), progress, stop), std::nullopt);
    cacheContents(itemID, with, SyncState::materialized);
    return V3MutationOutcome::applied(readItem(itemID));
  } catch (...) {
    const auto failure = std::current_exception();
    // Checked before the classification, so that a stopped upload is neither queued nor recorded
    // as a conflict.
    if (isCancellation(failure, stop)) throwCancelled();
    switch (classifyMutationFailure(failure)) {
      case V3MutationFailure::offline:
        // Without a queue the change cannot be kept, so the caller gets the original failure.
        if (!offlineQueue_) throw;
        // Queued before the local state changes: if this throws, the item is not shown as pending
        // for a change that nobody holds.
        offlineQueue_->enqueueReplace(itemID, with, base);
        cacheContents(itemID, with, SyncState::pendingUpload);
        return V3MutationOutcome::queuedOffline(readItem(itemID));
      case V3MutationFailure::conflict: recordConflict(itemID, "save", base, failure); throw;
      default: throw;
    }
  }
}

V3MutationOutcome V3ProviderEngine::move(const ItemID& itemID, const ItemID& toParent, const std::string& name,
                                         std::stop_token stop) {
  const ProviderLocalItem stored = storedItemForWrite(itemID);
  // Only roots have no parent. They are refused before any request is made.
  if (!stored.record.parentID) throw rootItemRefusal(itemID);
  if (const auto problem = nameProblem(name, stored.record.kind, toParent)) throw V3Error::nameInvalid(*problem);
  // Exact texts: a change of letter case or normalization alone is a rename the agent must see.
  if (*stored.record.parentID == toParent && stored.record.name == name) return V3MutationOutcome::applied(stored);
  try {
    return V3MutationOutcome::applied(sendMove(itemID, toParent, name, stop));
  } catch (...) {
    const auto failure = std::current_exception();
    if (isCancellation(failure, stop)) throwCancelled();
    switch (classifyMutationFailure(failure)) {
      case V3MutationFailure::offline: {
        if (!offlineQueue_) throw;
        offlineQueue_->enqueueMove(itemID, toParent, name);
        // The host sees the item at its new place at once, marked as pending, while the agent
        // still has the old one.
        V3ItemRecord edited = stored.record;
        edited.parentID = toParent;
        edited.name = name;
        return V3MutationOutcome::queuedOffline(recordLocalEdit(edited, stored, SyncState::pendingUpload));
      }
      case V3MutationFailure::conflict: recordConflict(itemID, "modify", std::nullopt, failure); throw;
      default: throw;
    }
  }
}

V3MutationOutcome V3ProviderEngine::deleteItem(const ItemID& itemID, std::stop_token stop) {
  const ProviderLocalItem stored = storedItemForWrite(itemID);
  if (!stored.record.parentID) throw rootItemRefusal(itemID);
  try {
    sendDelete(itemID, stop);
    return V3MutationOutcome::applied(std::nullopt);
  } catch (...) {
    const auto failure = std::current_exception();
    if (isCancellation(failure, stop)) throwCancelled();
    switch (classifyMutationFailure(failure)) {
      case V3MutationFailure::offline:
        if (!offlineQueue_) throw;
        // The queue comes first here too: should it fail, the item stays visible instead of
        // vanishing with no delete waiting.
        offlineQueue_->enqueueDelete(itemID);
        removeLocally(itemID);
        return V3MutationOutcome::queuedOffline(std::nullopt);
      // The item is missing on the agent, which is what the caller asked for, so only the local
      // copy is left to remove.
      case V3MutationFailure::alreadyGone: removeLocally(itemID); return V3MutationOutcome::applied(std::nullopt);
      default: throw;
    }
  }
}

// Returns the item as the store holds it afterwards. An effect from the transport is applied
// directly; without one the agent is asked about the item through confirm. The result is empty if
// the store no longer has the item.
std::optional<ProviderLocalItem> V3ProviderEngine::sendMove(const ItemID& itemID, const ItemID& toParent,
                                                            const std::string& name, std::stop_token stop) {
  const auto effect =
      contentWindow([&](std::stop_token) { return itemMutations().move(itemID, toParent, name); }, stop);
  if (effect) {
    applyMutationEffect(*effect, std::nullopt);
  } else {
    try {
      confirm({itemID}, stop);
    } catch (...) {
      // The move itself went through; the next pull settles what the confirmation could not.
    }
  }
  return readItem(itemID);
}

void V3ProviderEngine::sendDelete(const ItemID& itemID, std::stop_token stop) {
  const auto effect = contentWindow([&](std::stop_token) { return itemMutations().deleteItem(itemID); }, stop);
  if (effect) {
    applyMutationEffect(*effect, std::nullopt);
  } else {
    // With no effect to apply, a call that returned is taken as proof enough to remove the item
    // here.
    removeLocally(itemID);
  }
}

// A store failure ends this quietly. The delete has by then been done or queued, so it must not
// turn into an error for the caller.
void V3ProviderEngine::removeLocally(const ItemID& itemID) {
  std::int64_t removed = 0;
  try {
    removed = withStore([&](ProviderLocalIndex& store) {
      return static_cast<std::int64_t>(store.removeConfirmedMissing({itemID}).size());
    });
  } catch (...) {
    return;
  }
  reportAppended(removed);
}

ProviderLocalItem V3ProviderEngine::recordLocalEdit(const V3ItemRecord& edited, const ProviderLocalItem& of,
                                                    SyncState syncState) {
  // Writing local edits is an extra ability that a store may lack. Without it nothing is written,
  // and the caller gets a copy of the old item carrying the edit and the new state.
  auto* localEdits = dynamic_cast<ProviderLocalIndexLocalEdits*>(store_.get());
  if (localEdits == nullptr) {
    ProviderLocalItem unstored = of;
    unstored.record = edited;
    unstored.syncState = syncState;
    return unstored;
  }
  // localEdits is the same object as the store, so the call still goes through withStore although
  // the reference passed in is unused.
  const auto written = withStore(
      [&](ProviderLocalIndex&) { return static_cast<std::int64_t>(localEdits->recordLocalEdit(edited, syncState).size()); });
  reportAppended(written);
  return readItem(edited.itemID).value_or(of);
}

// Best effort: read and write failures are both swallowed, so that marking never hides the failure
// being handled. The item returned was read before the change and still carries its former sync
// state.
std::optional<ProviderLocalItem> V3ProviderEngine::markConflicted(const ItemID& itemID) {
  std::optional<ProviderLocalItem> stored;
  try {
    stored = readItem(itemID);
  } catch (...) {
  }
  if (stored) {
    try {
      withStore([&](ProviderLocalIndex& store) {
        store.updateLocalState(itemID, SyncState::conflicted, stored->cachedContentPath);
      });
    } catch (...) {
    }
  }
  return stored;
}

// The item is marked even when no conflict log is set. If it could not be read, the record has no
// parent and uses the identifier as filename.
void V3ProviderEngine::recordConflict(const ItemID& itemID, const std::string& operation,
                                      const std::optional<std::string>& baseContentHash,
                                      const std::exception_ptr& failure) {
  const std::optional<ProviderLocalItem> stored = markConflicted(itemID);
  if (!conflicts_) return;
  conflicts_->record(V3MutationConflict{
      .conflictID = std::nullopt,
      .itemID = itemID,
      .parentID = stored ? stored->record.parentID : std::nullopt,
      .filename = stored ? stored->record.name : itemID.rawValue(),
      .operation = operation,
      .baseContentHash = baseContentHash,
      .reason = describe(failure),
      .detectedAt = now(),
  });
}

}  // namespace kestrova
