// SQLiteProviderLocalIndex: what happens on the phone. Effects of the engine's own mutations
// (including the hand-over from a provisional item made offline), device edits the server has not
// confirmed yet, per-item local state, and folder revalidation.

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "phone/store/SQLiteProviderLocalIndex.h"
#include "core/v3/V3Error.h"
#include "platform/time/Clock.h"

namespace kestrova {
namespace {

const std::string kDeleteItem = "DELETE FROM items WHERE item_id = ?";
// Moves children made under the provisional identifier below the real one, so they are not left
// pointing at a parent that no longer exists.
const std::string kAdoptChildren = "UPDATE items SET parent_id = ? WHERE parent_id = ?";
const std::string kDeleteFolder = "DELETE FROM folders WHERE item_id = ?";
const std::string kSetMaterialized = "UPDATE items SET materialized = ? WHERE item_id = ?";
const std::string kSetLocalState = "UPDATE items SET sync_state = ?, cached_content_path = ? WHERE item_id = ?";
// A folder without a server version is left out even when flagged, since a claim needs a version
// for the server to compare.
const std::string kFoldersToRevalidate =
    "SELECT item_id, server_version FROM folders\n"
    "WHERE listing_state != 0 AND needs_revalidation = 1 AND server_version IS NOT NULL\n"
    "ORDER BY item_id LIMIT ?";
const std::string kMarkHeld = "UPDATE folders SET needs_revalidation = 1 WHERE listing_state != 0";
const std::string kMarkComplete = "UPDATE folders SET needs_revalidation = 1 WHERE listing_state = 3";
const std::string kRecordChecked = "UPDATE folders SET needs_revalidation = 0, validated_at = ? WHERE item_id = ?";

// IS NOT, unlike !=, is also true when seen_generation is NULL, so a child that was never stamped
// counts as unconfirmed.
constexpr std::string_view kUnconfirmedCondition = "parent_id = ? AND seen_generation IS NOT ?";

}  // namespace

// Applies the outcome of one of the phone's own mutations: first the provisional item gives way to
// the real one, then the item is removed or written, and last the versions of the affected folders
// are stepped forward. An effect record older than what the feed already delivered is dropped by
// accepts, but its folder steps are still applied.
std::vector<ProviderFPChange> SQLiteProviderLocalIndex::applyLocalEffect(const V3MutationEffect& effect,
                                                                         const std::optional<ItemID>& replacing) {
  return write([&] {
    std::optional<ProviderStoredItem> placeholder;
    if (replacing && *replacing != effect.itemID) placeholder = handOverPlaceholder(*replacing, effect.itemID);

    std::vector<ProviderFPChange> changes;
    if (effect.op == V3ChangeOp::deleted) {
      // The phone's own delete went through: no sequence check could make it less gone.
      changes = removeSubtree(effect.itemID, effect.seq);
    } else if (effect.item) {
      const V3ItemRecord& record = *effect.item;
      auto stored = loadItem(record.itemID);
      const auto storedSeq = stored ? std::optional<std::int64_t>(stored->item.record.seq) : std::nullopt;
      if (accepts(record.seq, storedSeq, tombstoneSeq(record.itemID))) {
        // Writing the provisional item under the real identifier and passing it to upsert as the
        // stored one carries over its sync state, cached content path, local flags and seen
        // generation. If the feed delivered the real item first, that row is kept and the
        // provisional state is dropped.
        if (!stored && placeholder) {
          ProviderStoredItem adopted = *placeholder;
          adopted.item.record.itemID = record.itemID;
          writeItem(adopted.item, adopted.seenGeneration);
          stored = std::move(adopted);
        }
        if (auto change = upsert(record, stored)) changes.push_back(*change);
      }
    }

    for (const auto& step : effect.folders) {
      auto folder = loadFolder(step.folderID);
      if (!folder) continue;
      // A folder at version A takes a step from A to B by moving to B, so the phone's own change
      // does not look like a foreign one at the next revalidation. A held folder at C, or with no
      // version, is flagged instead.
      if (folder->serverVersion && *folder->serverVersion == step.before) {
        folder->serverVersion = step.after;
      } else if (folder->state != ProviderListingState::unknown) {
        // The phone was not at the version the server moved away from: something else changed too.
        folder->needsRevalidation = true;
      }
      saveFolder(step.folderID, *folder);
    }
    return changes;
  });
}

// Works with direct statements because removeSubtree would delete the children as well and leave
// tombstones. The item and the folder row are each loaded before their delete; the folder row then
// goes on under the real identifier with its listing state intact.
std::optional<ProviderStoredItem> SQLiteProviderLocalIndex::handOverPlaceholder(const ItemID& provisionalID,
                                                                                const ItemID& realID) {
  auto placeholder = loadItem(provisionalID);
  db_.run(kDeleteItem, {provisionalID.rawValue()});
  db_.run(kAdoptChildren, {realID.rawValue(), provisionalID.rawValue()});
  if (const auto folder = loadFolder(provisionalID)) {
    db_.run(kDeleteFolder, {provisionalID.rawValue()});
    saveFolder(realID, *folder);
  }
  return placeholder;
}

// Only an item already stored can be edited. The row is written in any case, but the journal gets
// an entry only when the edited item differs from the stored one.
std::vector<ProviderFPChange> SQLiteProviderLocalIndex::recordLocalEdit(const V3ItemRecord& record,
                                                                        SyncState syncState) {
  return write([&]() -> std::vector<ProviderFPChange> {
    const auto stored = loadItem(record.itemID);
    if (!stored) throw V3Error::notFound(record.itemID);
    // The stored seq stays: a local edit claims no server position, so the server's next record
    // of the item is still taken.
    ProviderLocalItem edited = stored->item;
    // Replaces the whole record, so the stored seq has to be put back afterwards: with 12 stored,
    // the edit stays at 12 and a server record at 13 is accepted.
    edited.record = record;
    edited.record.seq = stored->item.record.seq;
    edited.syncState = syncState;
    writeItem(edited, stored->seenGeneration);
    if (edited == stored->item) return {};
    return {journal_.append(record.itemID, ProviderFPChange::Kind::updated)};
  });
}

// An identifier without a row matches nothing and is passed over, unlike in updateLocalState.
// Neither method writes to the journal.
void SQLiteProviderLocalIndex::setMaterialized(const std::vector<ItemID>& itemIDs, bool materialized) {
  write([&] {
    for (const auto& itemID : itemIDs) db_.run(kSetMaterialized, {materialized ? 1 : 0, itemID.rawValue()});
  });
}

void SQLiteProviderLocalIndex::updateLocalState(const ItemID& itemID, SyncState syncState,
                                                const std::optional<std::string>& cachedContentPath) {
  write([&] {
    db_.run(kSetLocalState, {std::string(rawValue(syncState)), SQLiteValue::optionalText(cachedContentPath),
                             itemID.rawValue()});
    // The count covers rows matched, not rows whose values differ, so setting the same state again
    // is no error.
    if (db_.changes() < 1) throw V3Error::notFound(itemID);
  });
}

// Answers only for a complete folder: while a listing runs, children on pages still to come carry
// an older generation and would look missing. With completedGeneration 10, a child stamped 10 is
// confirmed, while one stamped 7 or never stamped is returned.
std::vector<ItemID> SQLiteProviderLocalIndex::unconfirmedChildren(const ItemID& folderID, std::int64_t limit) const {
  const auto folder = loadFolder(folderID);
  if (!folder || folder->state != ProviderListingState::complete) return {};
  std::vector<ItemID> unconfirmed;
  for (auto& child : page(kUnconfirmedCondition, {folderID.rawValue(), folder->completedGeneration}, std::nullopt,
                          limit, ProviderStoreSchema::childrenIndex)) {
    unconfirmed.push_back(std::move(child.record.itemID));
  }
  return unconfirmed;
}

std::vector<V3FolderVersionClaim> SQLiteProviderLocalIndex::foldersToRevalidate(std::int64_t limit) const {
  std::vector<V3FolderVersionClaim> claims;
  db_.query(kFoldersToRevalidate, {std::max<std::int64_t>(limit, 0)}, [&](const ProviderSQLRow& row) {
    auto version = V3FolderVersion::fromText(row.text(1));
    // One unreadable version fails the whole call instead of being skipped, so no partial list of
    // claims is returned.
    if (!version) throw ProviderStoreError::corruptRow("folders");
    claims.push_back(V3FolderVersionClaim{.folderID = ItemID(row.text(0)), .version = std::move(*version)});
  });
  return claims;
}

// With all set, every folder in a state other than unknown is flagged; otherwise only complete
// ones are. The flag is cleared by recordRevalidation or by a listing that completes.
void SQLiteProviderLocalIndex::markNeedsRevalidation(bool all) {
  write([&] { db_.run(all ? kMarkHeld : kMarkComplete); });
}

// Clears the flag for every checked folder, changed ones included, so the returned list is what
// tells the caller which folders to act on. If A, B and C were checked, the answer names B and D,
// and C's row has since gone, only B is returned.
std::vector<ItemID> SQLiteProviderLocalIndex::recordRevalidation(const V3RevalidateResponse& answer,
                                                                 const std::vector<ItemID>& checked) {
  std::unordered_set<ItemID> changed;
  for (const auto& claim : answer.changed) changed.insert(claim.folderID);
  // Read once ahead of the transaction, so all folders of one answer carry the same time in whole
  // seconds.
  const std::int64_t validatedAt =
      std::chrono::duration_cast<std::chrono::seconds>(SystemClock::shared().now().time_since_epoch()).count();
  return write([&] {
    std::vector<ItemID> reported;
    for (const auto& folderID : checked) {
      db_.run(kRecordChecked, {validatedAt, folderID.rawValue()});
      if (db_.changes() >= 1 && changed.contains(folderID)) reported.push_back(folderID);
    }
    return reported;
  });
}

}  // namespace kestrova
