/*
 * Brings the local store back in line with the agent. revalidatePass compares folder versions in
 * batches, then confirms the missing folders and lists the changed ones anew;
 * confirmUnconfirmedChildren and confirmOrphans pick out items whose standing is in doubt. Lookups
 * of single items go through confirm, which asks the agent and hands the answer to
 * storeConfirmation. Network exchanges run between withStore calls, not inside them, so the store
 * may change while an answer is on its way. The counts returned are those of entries the store
 * reported for its writes.
 */
#include <algorithm>
#include <unordered_set>

#include "phone/store/ProviderLocalIndexError.h"
#include "core/v3/V3SortKey.h"
#include "phone/v3client/V3ProviderEngine.h"

namespace kestrova {
namespace {

constexpr std::int64_t largestRevalidationBatch = 1000;
constexpr std::int64_t foldersPerRevalidateRequest = 1000;
constexpr std::int64_t identifiersPerItemsRequest = 200;
constexpr std::int64_t unconfirmedChildrenPerBatch = 200;
constexpr std::int64_t orphanPageSize = 200;

bool contains(const std::vector<ItemID>& list, const ItemID& itemID) {
  return std::find(list.begin(), list.end(), itemID) != list.end();
}

}  // namespace

V3ProviderEngine::Revalidation V3ProviderEngine::revalidatePass(std::stop_token stop) {
  // Held between 1 and 1000: an agent limit of 0 still asks for one folder, a limit of 5000 for
  // 1000.
  const std::int64_t batchSize = std::max<std::int64_t>(1, std::min(limits().revalidateMax, largestRevalidationBatch));
  std::unordered_set<ItemID> done;
  std::vector<ItemID> relistQueue;
  std::vector<ItemID> confirmQueue;
  while (true) {
    auto claims = withStore([&](ProviderLocalIndex& store) { return store.foldersToRevalidate(batchSize); });
    // The store may offer a folder again after its check. Dropping those already done lets the
    // loop end: a batch with nothing new in it is the last.
    std::erase_if(claims, [&](const V3FolderVersionClaim& claim) { return done.contains(claim.folderID); });
    if (claims.empty()) break;
    const auto answer = network(
        [&](std::stop_token exchange) { return client_.revalidate(claims, foldersPerRevalidateRequest, exchange); }, stop);
    std::vector<ItemID> checked;
    for (const auto& claim : claims) {
      checked.push_back(claim.folderID);
      done.insert(claim.folderID);
    }
    // The store gets the folders asked about along with the answer, and returns those that need a
    // new listing.
    const auto changed = withStore([&](ProviderLocalIndex& store) { return store.recordRevalidation(answer, checked); });
    relistQueue.insert(relistQueue.end(), changed.begin(), changed.end());
    confirmQueue.insert(confirmQueue.end(), answer.missing.begin(), answer.missing.end());
  }

  Revalidation outcome;
  outcome.appended = confirm(confirmQueue, stop);
  std::unordered_set<ItemID> handled;
  for (const ItemID& folderID : relistQueue) {
    // A folder the agent reported missing was confirmed above; listing it again would only fail.
    if (contains(confirmQueue, folderID) || !handled.insert(folderID).second) continue;
    outcome.appended += relistFolder(folderID, stop);
    outcome.relisted.push_back(folderID);
  }
  return outcome;
}

// Lists one folder page by page into the store. The generation from beginListing ties each page to
// this listing, so a page that arrives after a newer listing began is refused as staleListing.
std::int64_t V3ProviderEngine::relistFolder(const ItemID& folderID, std::stop_token stop) {
  const std::int64_t limit = std::min(limits().listMax, configuration_.listPageLimit);
  const auto begin = [&] { return withStore([&](ProviderLocalIndex& store) { return store.beginListing(folderID); }); };
  std::int64_t generation = begin();
  std::int64_t appended = 0;
  // One rejected cursor is forgiven: the listing begins again at the first page under a new
  // generation. A second rejection is thrown to the caller. The count carries on across the
  // restart, since entries already logged stay logged.
  int restartsLeft = 1;
  std::optional<V3Cursor> cursor;
  while (true) {
    std::optional<V3ListResponse> page;
    try {
      page = network([&](std::stop_token exchange) { return client_.list(folderID, cursor, limit, exchange); }, stop);
    } catch (const V3Error& error) {
      if (error.code == V3ErrorCode::notFound || error.code == V3ErrorCode::notAFolder) {
        // The folder is gone or is no folder any more, so it is looked up as an item; that either
        // updates its record or removes it. Pages written before this still count.
        return appended + confirm({folderID}, stop);
      }
      if (error.code != V3ErrorCode::cursorInvalid || restartsLeft < 1) throw;
      --restartsLeft;
      generation = begin();
      cursor.reset();
      continue;
    }
    try {
      appended += withStore([&](ProviderLocalIndex& store) {
        return static_cast<std::int64_t>(store.writePage(*page, generation).size());
      });
    } catch (const ProviderLocalIndexError& error) {
      // A newer listing of the folder took over; it brings the folder up to date.
      if (error.errorCase() == ProviderLocalIndexError::Case::staleListing) return appended;
      throw;
    }
    if (!page->nextCursor) return appended;
    cursor = page->nextCursor;
  }
}

std::int64_t V3ProviderEngine::confirm(const std::vector<ItemID>& itemIDs, std::stop_token stop) {
  if (itemIDs.empty()) return 0;
  const auto answer = network(
      [&](std::stop_token exchange) { return client_.items(itemIDs, true, identifiersPerItemsRequest, exchange); }, stop);
  return withStore([&](ProviderLocalIndex& store) { return storeConfirmation(store, answer, itemIDs); });
}

// Applies one lookup answer: records found are stored, and of the missing only those asked for are
// removed. If A was asked about and the answer lists A and its parent P as missing, only A goes.
std::int64_t V3ProviderEngine::storeConfirmation(ProviderLocalIndex& store, const V3ItemsResponse& answer,
                                                 const std::vector<ItemID>& asked) {
  // The agent lists an item before its ancestors; the store wants parents first.
  const std::vector<V3ItemRecord> ancestorsFirst(answer.items.rbegin(), answer.items.rend());
  auto appended = static_cast<std::int64_t>(store.upsertKnown(ancestorsFirst).size());
  std::vector<ItemID> missing;
  for (const ItemID& itemID : answer.missing) {
    // An ancestor reported missing was not asked about: its children say nothing of it here.
    if (contains(asked, itemID)) missing.push_back(itemID);
  }
  appended += static_cast<std::int64_t>(store.removeConfirmedMissing(missing).size());
  return appended;
}

// Each round takes up to 200 children and ends when the store offers none that is new. With 450
// children that are settled as they are confirmed, the rounds take 200, 200 and 50, and a fourth
// finds nothing.
std::int64_t V3ProviderEngine::confirmUnconfirmedChildren(const ItemID& folderID, std::stop_token stop) {
  std::int64_t appended = 0;
  std::unordered_set<ItemID> attempted;
  while (true) {
    auto children = withStore(
        [&](ProviderLocalIndex& store) { return store.unconfirmedChildren(folderID, unconfirmedChildrenPerBatch); });
    // The store may offer a child again that the agent deferred; each is asked about once.
    std::erase_if(children, [&](const ItemID& child) { return attempted.contains(child); });
    if (children.empty()) return appended;
    attempted.insert(children.begin(), children.end());
    appended += confirm(children, stop);
  }
}

// Walks the working set and confirms the items whose parent folder has no known listing state.
// Items without a parent and the root items themselves are passed over.
std::int64_t V3ProviderEngine::confirmOrphans(std::stop_token stop) {
  std::int64_t appended = 0;
  std::optional<ProviderKeysetPosition> position;
  while (true) {
    std::vector<ItemID> orphans;
    // The page, the roots and the parent states are read in one withStore call; only the IDs and
    // the next position leave it for the lookup that follows.
    withStore([&](ProviderLocalIndex& store) {
      const auto page = store.workingSet(position, orphanPageSize);
      std::vector<ItemID> rootItems;
      for (const V3Root& root : readRoots(store).value_or(std::vector<V3Root>{})) rootItems.push_back(root.rootItemID);
      for (const ProviderLocalItem& entry : page) {
        const auto& parentID = entry.record.parentID;
        if (!parentID || contains(rootItems, entry.record.itemID)) continue;
        // Stays unknown if the state cannot be read, so such an item is asked about rather than
        // skipped.
        ProviderListingState parentState = ProviderListingState::unknown;
        try {
          parentState = store.listingState(*parentID).state;
        } catch (...) {
        }
        if (parentState == ProviderListingState::unknown) orphans.push_back(entry.record.itemID);
      }
      position.reset();
      // A full page may have more behind it; a shorter one is the last. The position is a sort key
      // with an item ID, not a row number, so items that confirm removes do not shift the next
      // page.
      if (static_cast<std::int64_t>(page.size()) == orphanPageSize) {
        const auto& last = page.back().record;
        position = ProviderKeysetPosition{V3SortKey::make(last.name, last.kind), last.itemID};
      }
    });
    appended += confirm(orphans, stop);
    if (!position) return appended;
  }
}

}  // namespace kestrova
