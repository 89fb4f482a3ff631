// SQLiteProviderLocalIndex: what the server reports. Change-feed pages, records fetched by
// identifier, and items a revalidation confirmed as gone, each applied in one transaction.

#include "phone/store/SQLiteProviderLocalIndex.h"

namespace kestrova {
namespace {

using MetaKey = ProviderStoreSchema::MetaKey;

const std::string kMarkHeldFolders = "UPDATE folders SET needs_revalidation = 1 WHERE listing_state != 0";
const std::string kMarkFolder = "UPDATE folders SET needs_revalidation = 1 WHERE item_id = ?";
const std::string kRaiseTombstone =
    "INSERT INTO tombstones(item_id, seq) VALUES(?, ?) ON CONFLICT(item_id) DO UPDATE SET seq = max(seq, excluded.seq)";

void appendAll(std::vector<ProviderFPChange>& changes, const std::vector<ProviderFPChange>& more) {
  changes.insert(changes.end(), more.begin(), more.end());
}

}  // namespace

void SQLiteProviderLocalIndex::storeServerAnchor(const V3Anchor& anchor) {
  db_.setMeta(MetaKey::serverAnchor, anchor.description());
  serverAnchor_ = anchor;
}

std::vector<ProviderFPChange> SQLiteProviderLocalIndex::apply(const V3ChangesResponse& page) {
  return write([&] {
    std::vector<ProviderFPChange> changes;
    if (page.reset) {
      // The feed lost its history: nothing is deleted on its word, every held folder is checked.
      db_.run(kMarkHeldFolders);
      storeServerAnchor(page.anchor);
      return changes;
    }
    for (const auto& change : page.changes) applyChange(change, changes);
    storeServerAnchor(page.anchor);
    tryCompleteWaitingFolders();
    return changes;
  });
}

void SQLiteProviderLocalIndex::applyChange(const V3Change& change, std::vector<ProviderFPChange>& changes) {
  const auto existing = loadItem(change.itemID);
  if (!existing && !isHeld(change.parentID) && !isHeld(change.previousParentID)) return;

  switch (change.op) {
    case V3ChangeOp::created:
    case V3ChangeOp::updated:
    case V3ChangeOp::moved: {
      if (!change.item) return;
      const V3ItemRecord& record = *change.item;
      const auto stored = record.itemID == change.itemID ? existing : loadItem(record.itemID);
      const auto storedSeq = stored ? std::optional<std::int64_t>(stored->item.record.seq) : std::nullopt;
      if (!accepts(record.seq, storedSeq, tombstoneSeq(record.itemID))) return;
      if (!record.parentID || isHeld(record.parentID) || isPresent(*record.parentID)) {
        if (auto updated = upsert(record, stored)) changes.push_back(*updated);
        return;
      }
      // Moved out of everything the phone knows: it leaves the store, and the tombstone one below
      // the record keeps older records out while this very record, fetched again with its
      // ancestors, is still taken.
      if (!existing) {
        db_.run(kRaiseTombstone, {change.itemID.rawValue(), record.seq - 1});
      } else {
        appendAll(changes, removeSubtree(change.itemID, record.seq - 1));
      }
      return;
    }
    case V3ChangeOp::deleted:
      if (existing && existing->item.record.seq >= change.seq) return;
      if (!existing && change.seq < 0) return;
      appendAll(changes, removeSubtree(change.itemID, change.seq));
      return;
    case V3ChangeOp::folderChanged:
      if (change.item) {
        if (auto updated = upsertIfAccepted(*change.item)) changes.push_back(*updated);
      }
      if (isHeld(change.itemID)) db_.run(kMarkFolder, {change.itemID.rawValue()});
      return;
  }
}

std::vector<ProviderFPChange> SQLiteProviderLocalIndex::upsertKnown(const std::vector<V3ItemRecord>& records) {
  return write([&] {
    std::vector<ProviderFPChange> changes;
    for (const auto& record : records) {
      if (auto change = upsertIfAccepted(record)) changes.push_back(*change);
    }
    return changes;
  });
}

std::vector<ProviderFPChange> SQLiteProviderLocalIndex::removeConfirmedMissing(const std::vector<ItemID>& itemIDs) {
  return write([&] {
    const std::int64_t tombstone = serverAnchor_ ? serverAnchor_->seq : 0;
    std::vector<ProviderFPChange> changes;
    for (const auto& itemID : itemIDs) appendAll(changes, removeSubtree(itemID, tombstone));
    return changes;
  });
}

}  // namespace kestrova
