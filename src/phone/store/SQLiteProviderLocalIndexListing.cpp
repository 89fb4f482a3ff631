// SQLiteProviderLocalIndex: the folder listing state machine. A listing is begun, takes its pages
// in order under its own generation, and completes only once the applied change feed has reached
// the highest anchor any of its pages was taken at, so changes made on the server while the pages
// were fetched are never lost between two pages.

#include <algorithm>

#include "phone/store/SQLiteProviderLocalIndex.h"
#include "platform/encoding/DecimalText.h"

namespace kestrova {
namespace {

using MetaKey = ProviderStoreSchema::MetaKey;

// The literal states are the numeric values of ProviderListingState and must change together with
// that enum. This query only narrows the candidates: tryComplete loads each folder again and
// decides for itself.
const std::string kWaitingFolders =
    "SELECT item_id FROM folders WHERE last_page_written = 1 AND listing_state IN (1, 2)";
// The LEFT JOIN keeps items that have no folder row at all, for which listing_state is NULL.
// Ordering by item_id and asking for identifiers above the last one seen lets a caller walk the
// set in batches without an offset, even while folders drop out of it as they are listed.
const std::string kUnlistedKnownFolders =
    "SELECT i.item_id FROM items i LEFT JOIN folders f ON f.item_id = i.item_id\n"
    "WHERE i.kind IN (0, 1) AND (f.listing_state IS NULL OR f.listing_state = 0) AND i.item_id > ?\n"
    "ORDER BY i.item_id LIMIT ?";

ProviderLocalIndexError refused(ProviderLocalIndexError::Case errorCase) { return ProviderLocalIndexError(errorCase); }

// A later page of the same epoch never lowers the maximum; a new epoch replaces it outright, since
// positions of two epochs cannot be compared.
V3Anchor highestAnchor(const std::optional<V3Anchor>& current, const V3Anchor& page) {
  // With 40 held, a page at 35 in the same epoch leaves 40 and a page at 52 raises it to 52. A
  // page at 3 in a new epoch replaces either.
  if (current && current->epoch == page.epoch && current->seq >= page.seq) return *current;
  return page;
}

}  // namespace

ProviderFolderListing SQLiteProviderLocalIndex::listingState(const ItemID& folderID) const {
  const auto folder = loadFolder(folderID);
  if (!folder) return {};
  return ProviderFolderListing{.state = folder->state, .generation = folder->generation, .nextCursor = folder->nextCursor};
}

// The new generation is one above both the folder's own and the store-wide counter: a folder at 4
// with the counter at 9 starts listing 10. Because the counter outlives folder rows, a folder that
// was removed and is listed again does not reuse an old number, so pages still in flight for the
// earlier listing are refused. The previous serverVersion and completedGeneration stay until the
// new listing completes.
std::int64_t SQLiteProviderLocalIndex::beginListing(const ItemID& folderID) {
  return write([&] {
    ProviderFolderRow folder = loadFolder(folderID).value_or(ProviderFolderRow{});
    const auto counterText = db_.meta(MetaKey::listingGenerationCounter);
    const std::int64_t counter = counterText ? DecimalText::signed64(*counterText).value_or(0) : 0;
    const std::int64_t generation = std::max(folder.generation, counter) + 1;
    db_.setMeta(MetaKey::listingGenerationCounter, std::to_string(generation));
    folder.state = ProviderListingState::listing;
    folder.generation = generation;
    folder.nextCursor.reset();
    folder.maxPageAnchor.reset();
    folder.pendingVersion.reset();
    folder.lastPageWritten = false;
    saveFolder(folderID, folder);
    return generation;
  });
}

std::vector<ProviderFPChange> SQLiteProviderLocalIndex::writePage(const V3ListResponse& page,
                                                                  std::int64_t listingGeneration) {
  const ItemID& folderID = page.folder.itemID;
  return write([&] {
    auto folder = loadFolder(folderID);
    // Only a begun, unfinished listing takes pages. If beginListing has since handed out 11, a
    // page carrying 10 is stale, and so is anything arriving after the last page was written.
    const bool takesPages = folder && (folder->state == ProviderListingState::listing ||
                                       folder->state == ProviderListingState::partial);
    if (!takesPages || folder->generation != listingGeneration || folder->lastPageWritten) {
      throw refused(ProviderLocalIndexError::Case::staleListing);
    }
    // Checked before the first write, so one record without a parent, or with another parent,
    // refuses the page as a whole.
    const bool foreignRecord = std::any_of(page.items.begin(), page.items.end(), [&](const V3ItemRecord& record) {
      return !record.parentID || *record.parentID != folderID;
    });
    if (page.folder.kind == V3ItemKind::file || foreignRecord) {
      throw refused(ProviderLocalIndexError::Case::pageMismatch);
    }

    std::vector<ProviderFPChange> changes;
    if (auto change = upsertIfAccepted(page.folder)) changes.push_back(*change);
    for (const auto& record : page.items) {
      const auto existing = loadItem(record.itemID);
      const auto storedSeq = existing ? std::optional<std::int64_t>(existing->item.record.seq) : std::nullopt;
      // The page may be older than what the change feed already applied. With 12 stored, a record
      // at 9 or 12 is not written again; with a tombstone at 15 and no stored row, a record at 14
      // is skipped and the item stays deleted.
      if (accepts(record.seq, storedSeq, tombstoneSeq(record.itemID))) {
        if (auto change = upsert(record, existing)) changes.push_back(*change);
      } else if (existing && existing->item.record.parentID == folderID) {
        // A newer stored version still counts as confirmed by this listing.
        markSeen(record.itemID, folderID);
      }
    }

    folder->state = ProviderListingState::partial;
    folder->nextCursor = page.nextCursor;
    folder->maxPageAnchor = highestAnchor(folder->maxPageAnchor, page.pageAnchor);
    // Held apart from serverVersion until the listing completes, so an unfinished listing never
    // passes for a known folder version.
    folder->pendingVersion = page.folder.folderVersion;
    folder->lastPageWritten = !page.nextCursor.has_value();
    // Must come before tryComplete, which reads the folder back from the store rather than taking
    // this copy.
    saveFolder(folderID, *folder);
    tryComplete(folderID);
    return changes;
  });
}

// Reached from writePage after each page and from apply after the server anchor has moved, since
// either event can be the one that finishes a listing. If the highest page anchor is 52 and the
// feed stands at 50, the folder waits as partial; the feed page that brings the anchor to 52
// completes it.
void SQLiteProviderLocalIndex::tryComplete(const ItemID& folderID) {
  auto folder = loadFolder(folderID);
  if (!folder || !folder->lastPageWritten || folder->state == ProviderListingState::unknown ||
      folder->state == ProviderListingState::complete) {
    return;
  }
  // A missing anchor or a different epoch counts as not caught up, because sequence numbers
  // compare only within one epoch.
  const bool caughtUp = serverAnchor_ && folder->maxPageAnchor && serverAnchor_->epoch == folder->maxPageAnchor->epoch &&
                        serverAnchor_->seq >= folder->maxPageAnchor->seq;
  if (caughtUp) {
    folder->state = ProviderListingState::complete;
    folder->serverVersion = folder->pendingVersion;
    folder->needsRevalidation = false;
    // unconfirmedChildren compares each child's seen_generation with this value to find those the
    // listing did not meet.
    folder->completedGeneration = folder->generation;
  } else {
    folder->state = ProviderListingState::partial;
  }
  saveFolder(folderID, *folder);
}

void SQLiteProviderLocalIndex::tryCompleteWaitingFolders() {
  std::vector<ItemID> waiting;
  // The identifiers are collected first because tryComplete updates the folders table this query
  // is reading.
  db_.query(kWaitingFolders, {}, [&](const ProviderSQLRow& row) { waiting.emplace_back(row.text(0)); });
  for (const auto& folderID : waiting) tryComplete(folderID);
}

std::vector<ItemID> SQLiteProviderLocalIndex::unlistedKnownFolders(const std::optional<ItemID>& after,
                                                                   std::int64_t limit) const {
  std::vector<ItemID> folders;
  // SQLite takes a negative LIMIT as no limit, so the value is raised to at least zero.
  db_.query(kUnlistedKnownFolders, {after ? after->rawValue() : std::string(), std::max<std::int64_t>(limit, 0)},
            [&](const ProviderSQLRow& row) { folders.emplace_back(row.text(0)); });
  return folders;
}

}  // namespace kestrova
