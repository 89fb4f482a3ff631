#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/Identifier.h"
#include "core/records/SyncState.h"
#include "phone/store/ProviderFPChange.h"
#include "phone/store/ProviderListingState.h"
#include "phone/store/ProviderLocalIndexError.h"
#include "phone/store/ProviderLocalItem.h"
#include "core/v3/V3Anchor.h"
#include "core/v3/V3ChangesResponse.h"
#include "core/v3/V3Cursor.h"
#include "core/v3/V3FolderVersionClaim.h"
#include "core/v3/V3ListResponse.h"
#include "core/v3/V3MutationEffect.h"
#include "core/v3/V3RevalidateResponse.h"
#include "core/v3/V3Root.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// A position in the store's keyset order: (sort key, item identifier) ascending.
struct ProviderKeysetPosition {
  Bytes sortKey;
  ItemID itemID;
  friend bool operator==(const ProviderKeysetPosition&, const ProviderKeysetPosition&) = default;
};

struct ProviderStoredRoots {
  std::vector<V3Root> roots;
  std::int64_t rootsVersion = 0;
  friend bool operator==(const ProviderStoredRoots&, const ProviderStoredRoots&) = default;
};

struct ProviderFolderListing {
  ProviderListingState state = ProviderListingState::unknown;
  std::int64_t generation = 0;
  std::optional<V3Cursor> nextCursor;
  friend bool operator==(const ProviderFolderListing&, const ProviderFolderListing&) = default;
};

struct ProviderFPChangePage {
  std::vector<ProviderFPChange> changes;
  bool moreComing = false;
  friend bool operator==(const ProviderFPChangePage&, const ProviderFPChangePage&) = default;
};

// The phone-side store that mirrors what the phone has seen of the Mac's tree: items with their
// local state, each held folder's listing state, the change-feed position, the roots, and the
// provider change log. The V3 provider engine feeds it with what the routes answer and reads it to
// enumerate. Every operation but the first three may throw: ProviderLocalIndexError where named,
// or the implementation's own storage error; a failed operation leaves the store unchanged.
// Operations that change items return the change-log entries they appended, ascending, one per
// item updated or deleted.
//
// Sequence rules wherever a record is stored: a record whose seq is at or below the stored record's
// seq is ignored (an equal seq does not overwrite), and one at or below the item's tombstone does
// not bring the item back.
class ProviderLocalIndex {
 public:
  virtual ~ProviderLocalIndex() = default;

  // The anchor of the last change-feed answer applied; absent before the first.
  virtual std::optional<V3Anchor> serverAnchor() const = 0;
  // The seq of the newest change-log entry.
  virtual std::int64_t fpSequence() const = 0;
  // The lowest `after` that fpChanges still serves; rises as old entries are dropped.
  virtual std::int64_t fpFloor() const = 0;

  // The roots and version last stored, or nothing before the first setRoots.
  virtual std::optional<ProviderStoredRoots> roots() const = 0;
  // Stores the hello answer's roots; every stored item of a root no longer listed is removed and
  // reported deleted.
  virtual std::vector<ProviderFPChange> setRoots(const std::vector<V3Root>& roots, std::int64_t rootsVersion) = 0;

  virtual std::optional<ProviderLocalItem> item(const ItemID& itemID) const = 0;
  // The stored children of `folderID` (never the folder itself) in keyset order, strictly after
  // `after`, at most `limit`.
  virtual std::vector<ProviderLocalItem> children(const ItemID& folderID, const std::optional<ProviderKeysetPosition>& after,
                                                  std::int64_t limit) const = 0;
  // Every announced item in keyset order, strictly after `after`, at most `limit`.
  virtual std::vector<ProviderLocalItem> workingSet(const std::optional<ProviderKeysetPosition>& after,
                                                    std::int64_t limit) const = 0;

  // unknown, 0 and no cursor for a folder the store does not hold.
  virtual ProviderFolderListing listingState(const ItemID& folderID) const = 0;
  // Starts a new listing and returns its generation, larger than every one handed out before for
  // the folder. The folder becomes listing; its cursor, largest page anchor, pending version and
  // last-page mark are cleared; its server version, revalidation mark and last complete generation
  // are kept.
  virtual std::int64_t beginListing(const ItemID& folderID) = 0;
  // Stores one page of the listing `listingGeneration`. Throws staleListing when that is not the
  // folder's current listing, the folder is unknown or complete, or its last page is written;
  // pageMismatch when the page's folder is not a folder or package or a record is not its child.
  // The folder becomes partial, and complete after the last page once serverAnchor has reached the
  // listing's largest page anchor.
  virtual std::vector<ProviderFPChange> writePage(const V3ListResponse& page, std::int64_t listingGeneration) = 0;

  // Applies one changes answer. On reset: marks every held folder for revalidation and stores the
  // anchor, deleting nothing. Otherwise applies changes under held folders only (deletions with
  // every stored descendant and a tombstone; a move out of the held tree leaves the announced set;
  // folderChanged marks that folder for revalidation), stores the anchor and completes every
  // waiting listing that anchor reaches.
  virtual std::vector<ProviderFPChange> apply(const V3ChangesResponse& changes) = 0;
  // Stores records fetched outside a listing (items answers, ancestors), reporting them updated.
  virtual std::vector<ProviderFPChange> upsertKnown(const std::vector<V3ItemRecord>& records) = 0;
  // Applies the effect of the phone's own mutation. A folder step moves the stored version to
  // `after` only from a matching `before`. With `replacing` (a provisional identifier made
  // offline) that row is removed, its children move under the server identifier and its local
  // state carries over.
  virtual std::vector<ProviderFPChange> applyLocalEffect(const V3MutationEffect& effect,
                                                         const std::optional<ItemID>& replacing) = 0;
  // Removes items the Mac confirmed missing, with their stored descendants.
  virtual std::vector<ProviderFPChange> removeConfirmedMissing(const std::vector<ItemID>& itemIDs) = 0;

  // Claims (folder, stored version) of held folders marked for revalidation that have a known
  // server version, by folder identifier, at most `limit`.
  virtual std::vector<V3FolderVersionClaim> foldersToRevalidate(std::int64_t limit) const = 0;
  // Marks every held folder when `all`, else every complete folder.
  virtual void markNeedsRevalidation(bool all) = 0;
  // Clears the mark of every checked folder the store holds and returns those of them the answer
  // lists as changed. Deletes nothing.
  virtual std::vector<ItemID> recordRevalidation(const V3RevalidateResponse& answer, const std::vector<ItemID>& checked) = 0;

  // Change-log entries with seq above `after`, ascending, at most `limit` (a negative limit counts
  // as 0). Throws fpAnchorExpired when `after` is below fpFloor.
  virtual ProviderFPChangePage fpChanges(std::int64_t after, std::int64_t limit) const = 0;

  virtual void setMaterialized(const std::vector<ItemID>& itemIDs, bool materialized) = 0;
  virtual void updateLocalState(const ItemID& itemID, SyncState syncState,
                                const std::optional<std::string>& cachedContentPath) = 0;

  // For a complete folder, its stored children that its last complete listing did not bring, in
  // keyset order, at most `limit`; empty for any other folder.
  virtual std::vector<ItemID> unconfirmedChildren(const ItemID& folderID, std::int64_t limit) const = 0;
};

}  // namespace kestrova
