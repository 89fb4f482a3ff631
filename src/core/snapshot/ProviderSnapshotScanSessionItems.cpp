/*
 * Turns one scanned directory entry into a snapshot record, reusing what the previous snapshot
 * knew of the same ID. File contents are copied or hashed along the way, and the record's
 * generation is settled last, from the finished record. The partial scan stores that generation in
 * the identity entry, which makes it a floor for later scans.
 */
#include <algorithm>
#include <limits>

#include "core/snapshot/ProviderSnapshotContentFiles.h"
#include "core/snapshot/ProviderSnapshotScanSession.h"

namespace kestrova {
namespace {

// A generation read from a damaged file may already be the largest value; it stays there.
SyncGeneration advancedSaturating(SyncGeneration generation) {
  return generation.value == std::numeric_limits<std::int64_t>::max() ? generation : generation.advanced();
}

}  // namespace

// The ID must be resolved beforehand. Besides returning the record, a call can write a cached
// copy, queue a stale one for invalidation and record a skipped item.
ProviderItemSnapshot ProviderSnapshotScanSession::makeItem(const ScannedEntry& entry, const ItemID& itemID,
                                                           const std::optional<ItemID>& parentID,
                                                           const ScanRootContext& context) {
  // Partial scan assembly may release this table and the identity generations, so all records must
  // be built before then.
  const auto previousEntry = previousByID_.find(itemID.rawValue());
  const ProviderItemSnapshot* previousItem = previousEntry == previousByID_.end() ? nullptr : previousEntry->second;

  const Date modifiedAt = entry.modifiedAt ? *entry.modifiedAt
                          : previousItem   ? previousItem->modifiedAt
                                           : ProviderSnapshot::persistedDate(generatedAt_);
  ProviderItemSnapshot item{
      .itemID = itemID,
      .parentID = parentID,
      .rootID = context.rootID,
      .name = entry.name,
      .kind = entry.kind,
      .size = entry.kind == ItemKind::file ? entry.size : 0,
      .modifiedAt = modifiedAt,
      .contentHash = std::nullopt,
      .cachedContentPath = std::nullopt,
      .generation = SyncGeneration(1),
      .deletedAt = std::nullopt,
      .syncState = SyncState::synced,
  };

  if (entry.kind == ItemKind::file) {
    // Named by ID, so a rename or move keeps the copy. forgetRemoved builds the same name to
    // invalidate it; the two must stay alike.
    const std::string copyName = itemID.rawValue() + ".bin";
    const std::filesystem::path copyFile = contentsDirectory_ / copyName;
    item.cachedContentPath = std::string(ProviderSnapshot::contentsDirectoryName) + "/" + copyName;

    // Times are compared in whole seconds because makeEntry keeps no fraction. An entry without a
    // time always counts as changed.
    const bool unchanged =
        previousItem && previousItem->kind == ItemKind::file && entry.modifiedAt && previousItem->size == entry.size &&
        dates::wholeSecondsSince1970(previousItem->modifiedAt) == dates::wholeSecondsSince1970(*entry.modifiedAt);
    std::error_code existsError;
    // A failed check counts as no copy, so caching mode copies the file again.
    const bool copyPresent = std::filesystem::exists(copyFile, existsError);
    const bool computeHash = options_.computeContentHash;
    const std::optional<std::string> previousHash = previousItem ? previousItem->contentHash : std::nullopt;

    try {
      if (options_.cacheFileContents) {
        item.syncState = SyncState::materialized;
        if (unchanged && copyPresent && (!computeHash || previousHash)) {
          item.contentHash = previousHash;
        } else {
          // The hash is taken of the copy itself, so the two can never disagree.
          item.contentHash = ProviderSnapshotContentFiles::copyAtomically(entry.url, copyFile, computeHash);
        }
      } else {
        item.syncState = SyncState::pendingDownload;
        if (!unchanged && copyPresent) invalidatedCacheURLs_.push_back(copyFile);
        // An old hash is carried over even when hashing is off; a changed file gets none unless it
        // is hashed below.
        if (unchanged) item.contentHash = previousHash;
        if (computeHash && (!unchanged || !previousHash)) {
          item.contentHash = ProviderSnapshotContentFiles::hashFile(entry.url);
        }
      }
    } catch (const std::exception& error) {
      // An unreadable file still yields a record, marked blocked and without a hash, so it keeps
      // its place in the snapshot.
      skip(context, entry.relativePath, ProviderSnapshotSkippedItem::Reason::contentUnreadable, describe(error));
      item.contentHash = std::nullopt;
      item.syncState = SyncState::blocked;
    }
  }

  // The generation never goes below what the previous record or the identity file knew, and rises
  // by one when anything the signature covers changed.
  const auto floor = identityGenerationByID_.find(itemID);
  if (!previousItem) {
    // With a floor of 6 a returning ID starts at 7, above anything recorded for it.
    item.generation = floor == identityGenerationByID_.end() ? SyncGeneration(1) : advancedSaturating(floor->second);
  } else {
    const SyncGeneration base = floor == identityGenerationByID_.end()
                                    ? previousItem->generation
                                    : std::max(previousItem->generation, floor->second);
    // With a previous generation of 4 and a floor of 6, an unchanged item gets 6 and a changed one
    // 7.
    item.generation =
        item.generationSignature() == previousItem->generationSignature() ? base : advancedSaturating(base);
  }
  return item;
}

}  // namespace kestrova
