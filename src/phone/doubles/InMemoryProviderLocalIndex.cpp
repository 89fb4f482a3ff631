// InMemoryProviderLocalIndex: the record primitives (acceptance, upsert, seen marks), the change
// log, keyset reads, the listing state machine with its completion gate, and revalidation marks.
// What the server reports and the phone's own state are in InMemoryProviderLocalIndexChanges.cpp.
#include "phone/doubles/InMemoryProviderLocalIndex.h"

#include <algorithm>
#include <unordered_set>

#include "phone/store/ProviderLocalIndexError.h"
#include "core/v3/V3SortKey.h"

namespace kestrova {

// The floor starts level with the sequence because the log is empty. Starting at 100, the first
// change gets 101: fpChanges(100) returns it, while fpChanges(99) throws fpAnchorExpired.
InMemoryProviderLocalIndex::InMemoryProviderLocalIndex(std::int64_t fpSequence)
    : fpSequence_(fpSequence), fpFloor_(fpSequence) {}

// --- Record primitives ---

bool InMemoryProviderLocalIndex::accepts(const V3ItemRecord& record) const {
  // Starting at -1 lets an unknown item in at seq 0. Otherwise a record must be strictly newer
  // than both the stored copy and the tombstone: with 5 stored and a tombstone at 8, seq 8 is
  // refused and 9 accepted.
  std::int64_t floor = -1;
  if (const auto stored = items_.find(record.itemID); stored != items_.end()) floor = stored->second.record.seq;
  if (const auto tombstone = tombstones_.find(record.itemID); tombstone != tombstones_.end()) {
    floor = std::max(floor, tombstone->second);
  }
  return record.seq > floor;
}

// A folder counts as held once it has an entry here in a state other than unknown. That includes
// one still being listed, so its children can be marked before the listing completes.
bool InMemoryProviderLocalIndex::isHeld(const std::optional<ItemID>& folderID) const {
  if (!folderID) return false;
  const auto found = folders_.find(*folderID);
  return found != folders_.end() && found->second.state != ProviderListingState::unknown;
}

ProviderFPChange InMemoryProviderLocalIndex::append(const ItemID& itemID, ProviderFPChange::Kind kind) {
  ++fpSequence_;
  log_.push_back(ProviderFPChange{.seq = fpSequence_, .itemID = itemID, .kind = kind});
  // Copied out before trimming, since a retention of 0 erases the new entry at once and the caller
  // still needs it.
  const ProviderFPChange appended = log_.back();
  const auto excess = static_cast<std::int64_t>(log_.size()) - fpRetention_;
  if (excess > 0) {
    // A negative retention makes the excess larger than the log, so the count is capped at what
    // exists: 3 entries with retention -2 give an excess of 5 but drop 3.
    const auto dropped = static_cast<std::size_t>(std::min<std::int64_t>(excess, static_cast<std::int64_t>(log_.size())));
    // Read before the erase: the floor is the seq of the newest dropped entry. With 11 to 14
    // logged and a retention of 3, 11 is dropped and becomes the floor, so a reader at 11 can
    // still continue with 12.
    fpFloor_ = log_[dropped - 1].seq;
    log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(dropped));
  }
  return appended;
}

// Stores without checking seq, so acceptance is the caller's task. For a known item only the
// record is replaced and the other fields of ProviderLocalItem stay. An identical record produces
// no log entry but still counts as seen.
std::optional<ProviderFPChange> InMemoryProviderLocalIndex::upsert(const V3ItemRecord& record) {
  auto stored = items_.find(record.itemID);
  const bool unchanged = stored != items_.end() && stored->second.record == record;
  if (stored == items_.end()) {
    items_.emplace(record.itemID, ProviderLocalItem{.record = record});
  } else {
    stored->second.record = record;
  }
  // Must follow the store above, because markSeen takes the parent from the stored record; run
  // earlier, it would use the old parent or find no item.
  markSeen(record.itemID);
  if (unchanged) return std::nullopt;
  return append(record.itemID, ProviderFPChange::Kind::updated);
}

// Empty means either refused or unchanged. writePage calls accepts itself for page items because
// it has to tell the two apart.
std::optional<ProviderFPChange> InMemoryProviderLocalIndex::upsertIfAccepted(const V3ItemRecord& record) {
  if (!accepts(record)) return std::nullopt;
  return upsert(record);
}

// Stamps the item with its parent's current generation. Marks are not cleared when a new listing
// begins; the raised generation makes the old ones stale. isHeld also guarantees that parentID is
// set and that the lookup below finds the folder.
void InMemoryProviderLocalIndex::markSeen(const ItemID& itemID) {
  const auto stored = items_.find(itemID);
  if (stored == items_.end() || !isHeld(stored->second.record.parentID)) return;
  seenGeneration_[itemID] = folders_.at(*stored->second.record.parentID).generation;
}

// --- Reads ---

std::vector<ProviderLocalItem> InMemoryProviderLocalIndex::page(std::vector<ProviderLocalItem> items,
                                                                const std::optional<ProviderKeysetPosition>& after,
                                                                std::int64_t limit) const {
  if (limit <= 0) return {};
  // Sort keys are built once per item, and the sort moves these small entries instead of whole
  // items. The pointers lead into items, which must not be resized while keyed is in use.
  struct Keyed {
    Bytes key;
    const std::string* id;
    ProviderLocalItem* item;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(items.size());
  for (auto& entry : items) {
    keyed.push_back(Keyed{V3SortKey::make(entry.record.name, entry.record.kind), &entry.record.itemID.rawValue(), &entry});
  }
  // Identifiers compare as UTF-8 bytes, which std::string's unsigned char comparison gives.
  const auto before = [](const Bytes& leftKey, const std::string& leftID, const Bytes& rightKey, const std::string& rightID) {
    // Neither key preceding the other means they are equal; the identifier then decides, which
    // gives items with the same key a fixed order across pages.
    if (V3SortKey::precedes(leftKey, rightKey)) return true;
    if (V3SortKey::precedes(rightKey, leftKey)) return false;
    return leftID < rightID;
  };
  std::sort(keyed.begin(), keyed.end(),
            [&](const Keyed& left, const Keyed& right) { return before(left.key, *left.id, right.key, *right.id); });

  std::vector<ProviderLocalItem> result;
  for (const auto& entry : keyed) {
    if (static_cast<std::int64_t>(result.size()) >= limit) break;
    if (after) {
      // The position's own item never comes again, wherever its key now places it.
      if (*entry.id == after->itemID.rawValue()) continue;
      // The position is compared by key and identifier, not by index, so paging can resume even
      // when the item it names has been removed.
      if (before(entry.key, *entry.id, after->sortKey, after->itemID.rawValue())) continue;
    }
    result.push_back(*entry.item);
  }
  return result;
}

std::optional<ProviderLocalItem> InMemoryProviderLocalIndex::item(const ItemID& itemID) const {
  const auto found = items_.find(itemID);
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

std::vector<ProviderLocalItem> InMemoryProviderLocalIndex::children(const ItemID& folderID,
                                                                    const std::optional<ProviderKeysetPosition>& after,
                                                                    std::int64_t limit) const {
  std::vector<ProviderLocalItem> found;
  for (const auto& [id, stored] : items_) {
    if (stored.record.parentID == folderID) found.push_back(stored);
  }
  return page(std::move(found), after, limit);
}

std::vector<ProviderLocalItem> InMemoryProviderLocalIndex::workingSet(const std::optional<ProviderKeysetPosition>& after,
                                                                      std::int64_t limit) const {
  std::vector<ProviderLocalItem> all;
  all.reserve(items_.size());
  for (const auto& [id, stored] : items_) all.push_back(stored);
  return page(std::move(all), after, limit);
}

// --- Listings ---

ProviderFolderListing InMemoryProviderLocalIndex::listingState(const ItemID& folderID) const {
  const auto found = folders_.find(folderID);
  if (found == folders_.end()) return {};
  return ProviderFolderListing{.state = found->second.state,
                               .generation = found->second.generation,
                               .nextCursor = found->second.nextCursor};
}

// Starts a new round by building a fresh Folder, which drops the cursor, page anchor, pending
// version and last-page flag of the previous one. The four copied fields outlast a round. Raising
// the generation makes writePage refuse pages that still carry the old number.
std::int64_t InMemoryProviderLocalIndex::beginListing(const ItemID& folderID) {
  const auto found = folders_.find(folderID);
  Folder folder;
  if (found != folders_.end()) {
    folder.serverVersion = found->second.serverVersion;
    folder.needsRevalidation = found->second.needsRevalidation;
    folder.completedGeneration = found->second.completedGeneration;
    folder.generation = found->second.generation;
  }
  ++folder.generation;
  folder.state = ProviderListingState::listing;
  const std::int64_t generation = folder.generation;
  folders_.insert_or_assign(folderID, std::move(folder));
  return generation;
}

std::vector<ProviderFPChange> InMemoryProviderLocalIndex::writePage(const V3ListResponse& page,
                                                                    std::int64_t listingGeneration) {
  const ItemID& folderID = page.folder.itemID;
  const auto found = folders_.find(folderID);
  if (found == folders_.end()) throw ProviderLocalIndexError(ProviderLocalIndexError::Case::staleListing);
  Folder& folder = found->second;
  const bool takesPages = folder.state == ProviderListingState::listing || folder.state == ProviderListingState::partial;
  // A folder can stay partial after its last page while it waits for the server anchor, so the
  // state alone is not enough: lastPageWritten refuses further pages in that time.
  if (folder.generation != listingGeneration || !takesPages || folder.lastPageWritten) {
    throw ProviderLocalIndexError(ProviderLocalIndexError::Case::staleListing);
  }
  // Checked over the whole page before the first write, so one record with another parent, or
  // none, rejects the page and leaves the store as it was.
  const bool foreign = std::any_of(page.items.begin(), page.items.end(), [&](const V3ItemRecord& record) {
    return !record.parentID || *record.parentID != folderID;
  });
  if (page.folder.kind == V3ItemKind::file || foreign) {
    throw ProviderLocalIndexError(ProviderLocalIndexError::Case::pageMismatch);
  }

  std::vector<ProviderFPChange> changes;
  if (auto change = upsertIfAccepted(page.folder)) changes.push_back(*change);
  for (const auto& record : page.items) {
    if (accepts(record)) {
      // Comparing the stored parent matters because markSeen stamps with that parent's generation.
      // If the page lists an item here at seq 5 but it is stored at seq 8 under another folder, it
      // stays unmarked.
      if (auto change = upsert(record)) changes.push_back(*change);
    } else if (const auto stored = items_.find(record.itemID);
               stored != items_.end() && stored->second.record.parentID == folderID) {
      // Known at this version already: the listing confirms it all the same.
      markSeen(record.itemID);
    }
  }

  folder.state = ProviderListingState::partial;
  folder.nextCursor = page.nextCursor;
  // Within one epoch the highest anchor wins: pages at seq 40, 37 and 42 leave 42. Seqs of
  // different epochs are not compared, so a page from a new epoch replaces the anchor even with a
  // lower seq.
  const bool keepsMaximum = folder.maxPageAnchor && folder.maxPageAnchor->epoch == page.pageAnchor.epoch &&
                            folder.maxPageAnchor->seq >= page.pageAnchor.seq;
  if (!keepsMaximum) folder.maxPageAnchor = page.pageAnchor;
  // Held apart from serverVersion until the listing completes, so a half-read folder does not
  // claim a version whose children are not all stored.
  folder.pendingVersion = page.folder.folderVersion;
  folder.lastPageWritten = !page.nextCursor.has_value();
  tryComplete(folderID);
  return changes;
}

// Does nothing until the last page is written, so it can be called after each page. With a page
// anchor at seq 42 and the server anchor at 40 the folder stays partial; a later call with the
// server anchor at 42 or more in the same epoch completes it.
void InMemoryProviderLocalIndex::tryComplete(const ItemID& folderID) {
  const auto found = folders_.find(folderID);
  if (found == folders_.end()) return;
  Folder& folder = found->second;
  const bool waiting = folder.state == ProviderListingState::listing || folder.state == ProviderListingState::partial;
  if (!folder.lastPageWritten || !waiting) return;
  // Every change made on the server while the pages were read must have been applied first.
  const bool caughtUp = serverAnchor_ && folder.maxPageAnchor && serverAnchor_->epoch == folder.maxPageAnchor->epoch &&
                        serverAnchor_->seq >= folder.maxPageAnchor->seq;
  if (!caughtUp) {
    folder.state = ProviderListingState::partial;
    return;
  }
  folder.state = ProviderListingState::complete;
  folder.serverVersion = folder.pendingVersion;
  folder.needsRevalidation = false;
  // unconfirmedChildren compares seen marks with this number.
  folder.completedGeneration = folder.generation;
}

// Answers only for a complete folder, since before that an unseen child may simply be on a page
// not yet read. It reports candidates and removes none.
std::vector<ItemID> InMemoryProviderLocalIndex::unconfirmedChildren(const ItemID& folderID, std::int64_t limit) const {
  const auto found = folders_.find(folderID);
  if (found == folders_.end() || found->second.state != ProviderListingState::complete) return {};
  std::vector<ProviderLocalItem> unconfirmed;
  for (const auto& [id, stored] : items_) {
    if (stored.record.parentID != folderID) continue;
    const auto seen = seenGeneration_.find(id);
    // With a completed generation of 3, a child marked 3 was confirmed; one marked 2, or without a
    // mark, is returned.
    if (seen == seenGeneration_.end() || seen->second != found->second.completedGeneration) unconfirmed.push_back(stored);
  }
  std::vector<ItemID> ids;
  // Going through page puts the children in key order before the limit cuts them, so the choice
  // does not depend on hash order.
  for (const auto& stored : page(std::move(unconfirmed), std::nullopt, limit)) ids.push_back(stored.record.itemID);
  return ids;
}

// --- Revalidation ---

void InMemoryProviderLocalIndex::markNeedsRevalidation(bool all) {
  for (auto& [id, folder] : folders_) {
    if (folder.state == ProviderListingState::unknown) continue;
    // Without all, only complete folders are marked; with it, those still listing or partial are
    // too.
    if (all || folder.state == ProviderListingState::complete) folder.needsRevalidation = true;
  }
}

std::vector<V3FolderVersionClaim> InMemoryProviderLocalIndex::foldersToRevalidate(std::int64_t limit) const {
  std::vector<V3FolderVersionClaim> claims;
  for (const auto& [id, folder] : folders_) {
    // A marked folder without a serverVersion has no version to claim. It is passed over and keeps
    // its mark.
    if (folder.state != ProviderListingState::unknown && folder.needsRevalidation && folder.serverVersion) {
      claims.push_back(V3FolderVersionClaim{.folderID = id, .version = *folder.serverVersion});
    }
  }
  // Map order is unspecified, so sorting before the cut makes the limit pick the same folders each
  // time. Those cut off stay marked, and those returned do too until recordRevalidation clears
  // them.
  std::sort(claims.begin(), claims.end(), [](const auto& left, const auto& right) {
    return left.folderID.rawValue() < right.folderID.rawValue();
  });
  const auto kept = std::clamp<std::int64_t>(limit, 0, static_cast<std::int64_t>(claims.size()));
  claims.erase(claims.begin() + static_cast<std::ptrdiff_t>(kept), claims.end());
  return claims;
}

std::vector<ItemID> InMemoryProviderLocalIndex::recordRevalidation(const V3RevalidateResponse& answer,
                                                                   const std::vector<ItemID>& checked) {
  std::unordered_set<ItemID> changed;
  for (const auto& claim : answer.changed) changed.insert(claim.folderID);
  std::vector<ItemID> result;
  for (const auto& folderID : checked) {
    const auto found = folders_.find(folderID);
    if (found == folders_.end()) continue;
    // Cleared for changed folders as well, so the returned list is the caller's only notice from
    // here that they need a new listing. Only checked folders are considered, and the result
    // follows their order.
    found->second.needsRevalidation = false;
    if (changed.count(folderID) != 0) result.push_back(folderID);
  }
  return result;
}

// Reads the entries after a sequence number. A reader exactly at the floor has missed none; one
// below it has lost trimmed entries and gets an error instead of a gap.
ProviderFPChangePage InMemoryProviderLocalIndex::fpChanges(std::int64_t after, std::int64_t limit) const {
  if (after < fpFloor_) throw ProviderLocalIndexError(ProviderLocalIndexError::Case::fpAnchorExpired);
  // The binary search relies on append numbering entries in rising order. With 12 to 16 logged,
  // after 13 and limit 2, it starts at 14, returns 14 and 15, and sets moreComing because 16
  // remains. A limit of 0 or less returns no entries but still reports whether some are waiting.
  const auto first = std::upper_bound(log_.begin(), log_.end(), after,
                                      [](std::int64_t seq, const ProviderFPChange& change) { return seq < change.seq; });
  const auto available = static_cast<std::int64_t>(log_.end() - first);
  const std::int64_t taken = std::clamp<std::int64_t>(limit, 0, available);
  return ProviderFPChangePage{.changes = std::vector<ProviderFPChange>(first, first + static_cast<std::ptrdiff_t>(taken)),
                              .moreComing = available > taken};
}

}  // namespace kestrova
