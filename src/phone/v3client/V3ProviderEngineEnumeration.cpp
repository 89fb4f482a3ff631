/*
 * Serves the host's listings and single item lookups, from the local store where it can and from
 * the remote side otherwise. A request is routed by container to the working set, the root list or
 * a folder; folder pages move from stored children to remote pages, which are written to the store
 * before they are returned. Page tokens are either local, a position in the stored sort order, or
 * remote, a cursor tied to a listing generation. Most failures pass through throwForHost, which
 * turns them into errors for the host.
 */
#include <algorithm>

#include "phone/store/ProviderLocalIndexError.h"
#include "core/v3/V3SortKey.h"
#include "phone/v3client/V3EngineError.h"
#include "phone/v3client/V3ProviderEngine.h"
#include "phone/v3client/V3TransportError.h"

namespace kestrova {
namespace {

constexpr std::int64_t largestPage = 1000;
constexpr std::int64_t itemLookupsPerRequest = 200;

V3PageToken localTokenAfter(const ProviderLocalItem& last) {
  return V3PageToken::local(V3SortKey::make(last.record.name, last.record.kind), last.record.itemID);
}

// A token that is not local has no stored position, so the store query gets nullopt.
std::optional<ProviderKeysetPosition> positionOf(const V3PageToken& token) {
  if (const auto* local = token.asLocal()) return ProviderKeysetPosition{local->sortKey, local->itemID};
  return std::nullopt;
}

// A full page is taken to mean that more may follow. If the items end exactly there, the host
// makes one further request.
bool isFull(const std::vector<ProviderLocalItem>& items, std::int64_t size) {
  return static_cast<std::int64_t>(items.size()) == size;
}

}  // namespace

V3EnumerationPage V3ProviderEngine::enumerate(const V3EngineContainer& container, const V3PageToken& page,
                                              std::int64_t pageSize, std::stop_token stop) {
  // Keeps the size between 1 and largestPage: 0 becomes 1 and 5000 becomes 1000.
  const std::int64_t size = std::max<std::int64_t>(1, std::min(pageSize, largestPage));
  switch (container.kind) {
    case V3EngineContainer::Kind::workingSet: return workingSetPage(page, size);
    case V3EngineContainer::Kind::folder: return folderPage(*container.folderID, page, size, stop);
    case V3EngineContainer::Kind::root: break;
  }
  // Hello is needed here only when no root list is stored at all; a stored list, even an empty
  // one, skips it.
  const bool rootsStored = withStore([](ProviderLocalIndex& store) { return readRoots(store).has_value(); });
  if (!rootsStored) {
    try {
      ensureHello(false, stop);
    } catch (...) {
      throwForHost(std::current_exception());
    }
  }
  // A single root is not shown as an item; its folder's children take the place of the root list.
  if (const std::optional<ItemID> flattened = flattenedRootID()) return folderPage(*flattened, page, size, stop);
  return rootsPage(stop);
}

V3EnumerationPage V3ProviderEngine::rootsPage(std::stop_token stop) {
  std::exception_ptr fetchFailure;
  try {
    fetchMissingRootRecords(stop);
  } catch (...) {
    // The failure is held back until it is known whether the store has any root folder to show.
    fetchFailure = std::current_exception();
  }
  std::vector<ProviderLocalItem> rootItems = withStore([](ProviderLocalIndex& store) {
    std::vector<ProviderLocalItem> found;
    for (const V3Root& root : readRoots(store).value_or(std::vector<V3Root>{})) {
      try {
        // A root whose record is missing or cannot be read is left out, so it does not cost the
        // host the others.
        if (auto item = store.item(root.rootItemID)) found.push_back(std::move(*item));
      } catch (...) {
      }
    }
    return found;
  });
  // Root folders already stored are worth showing even while the agent is out of reach.
  if (fetchFailure && rootItems.empty()) throwForHost(fetchFailure);
  return V3EnumerationPage{std::move(rootItems), std::nullopt};
}

V3EnumerationPage V3ProviderEngine::workingSetPage(const V3PageToken& token, std::int64_t size) {
  return withStore([&](ProviderLocalIndex& store) {
    V3EnumerationPage page{store.workingSet(positionOf(token), size), std::nullopt};
    // The token is taken before the root's folder is erased below. That folder may be the last
    // item, and the shortened page would no longer count as full, which would end the enumeration
    // early.
    if (isFull(page.items, size)) page.nextPage = localTokenAfter(page.items.back());
    // The single root's folder is the top container in the host's view, never an item of it.
    const auto roots = readRoots(store);
    if (roots && roots->size() == 1) {
      std::erase_if(page.items, [&](const ProviderLocalItem& item) { return item.record.itemID == roots->front().rootItemID; });
    }
    return page;
  });
}

// Chooses the source of a folder page. A remote token continues its listing, an unknown folder
// starts one, and otherwise stored children are served until they run out, after which the saved
// cursor of a partial listing takes over.
V3EnumerationPage V3ProviderEngine::folderPage(const ItemID& folderID, const V3PageToken& token, std::int64_t size,
                                               std::stop_token stop) {
  const ProviderFolderListing listing = withStore([&](ProviderLocalIndex& store) { return store.listingState(folderID); });
  if (const auto* remote = token.asRemote()) {
    // A cursor is only good for the listing that produced it: a token of generation 4 against a
    // listing now at 5 starts over from the first page.
    if (listing.state == ProviderListingState::partial && listing.generation == remote->listingGeneration) {
      return remotePage(folderID, remote->cursor, listing.generation, 1, stop);
    }
    return startListing(folderID, stop);
  }
  if (listing.state == ProviderListingState::unknown) return startListing(folderID, stop);

  std::vector<ProviderLocalItem> items =
      withStore([&](ProviderLocalIndex& store) { return store.children(folderID, positionOf(token), size); });
  if (isFull(items, size)) {
    V3PageToken next = localTokenAfter(items.back());
    return V3EnumerationPage{std::move(items), std::move(next)};
  }
  if (listing.state == ProviderListingState::partial && listing.nextCursor) {
    // With nothing stored left to return, the remote page is fetched at once instead of handing
    // the host an empty page. Otherwise the stored items go out first and the cursor travels in
    // the token.
    if (items.empty()) return remotePage(folderID, listing.nextCursor, listing.generation, 1, stop);
    return V3EnumerationPage{std::move(items), V3PageToken::remote(*listing.nextCursor, listing.generation)};
  }
  // A listing begun but never given a page starts again.
  if (listing.state == ProviderListingState::listing && items.empty() && token.isFirst()) {
    return startListing(folderID, stop);
  }
  return V3EnumerationPage{std::move(items), std::nullopt};
}

V3EnumerationPage V3ProviderEngine::startListing(const ItemID& folderID, std::stop_token stop) {
  try {
    ensureHello(false, stop);
  } catch (...) {
    throwForHost(std::current_exception());
  }
  // The new generation marks each page and token of this listing, so those of an earlier one can
  // be told apart.
  const std::int64_t generation = withStore([&](ProviderLocalIndex& store) { return store.beginListing(folderID); });
  return remotePage(folderID, std::nullopt, generation, 1, stop);
}

// Fetches one page, stores it under the given generation and returns it as stored. An invalid
// cursor or a stale listing restarts from the first page under a new generation. Callers pass
// restartsLeft as 1 and the restart passes 0, so a second such failure is thrown instead of
// looping.
V3EnumerationPage V3ProviderEngine::remotePage(const ItemID& folderID, const std::optional<V3Cursor>& cursor,
                                               std::int64_t generation, int restartsLeft, std::stop_token stop) {
  const auto restart = [&] {
    const std::int64_t fresh = withStore([&](ProviderLocalIndex& store) { return store.beginListing(folderID); });
    return remotePage(folderID, std::nullopt, fresh, restartsLeft - 1, stop);
  };
  const std::int64_t limit = std::min(limits().listMax, configuration_.listPageLimit);
  std::optional<V3ListResponse> response;
  try {
    response = network([&](std::stop_token exchange) { return client_.list(folderID, cursor, limit, exchange); }, stop);
  } catch (const V3Error& error) {
    const bool gone = error.code == V3ErrorCode::notFound || error.code == V3ErrorCode::notAFolder;
    // Other protocol errors leave here unchanged; the catch-all below does not see them, so they
    // are not translated by throwForHost.
    if (!gone && !(error.code == V3ErrorCode::cursorInvalid && restartsLeft >= 1)) throw;
    if (!gone) return restart();
    // The folder is gone remotely, so it is removed from the store. A failure to remove it counts
    // as zero changes, and the host gets noSuchItem either way.
    const std::int64_t removed = withStore([&](ProviderLocalIndex& store) -> std::int64_t {
      try {
        return static_cast<std::int64_t>(store.removeConfirmedMissing({folderID}).size());
      } catch (...) {
        return 0;
      }
    });
    reportAppended(removed);
    throw V3EngineError::noSuchItem(folderID);
  } catch (...) {
    throwForHost(std::current_exception());
  }
  try {
    return withStore([&](ProviderLocalIndex& store) {
      store.writePage(*response, generation);
      V3EnumerationPage page{{}, std::nullopt};
      for (const V3ItemRecord& record : response->items) {
        try {
          auto stored = store.item(record.itemID);
          // Items are read back so that the host gets the stored version, and those the store now
          // places under another parent are skipped.
          if (stored && stored->record.parentID == folderID) page.items.push_back(std::move(*stored));
        } catch (...) {
        }
      }
      if (response->nextCursor) page.nextPage = V3PageToken::remote(*response->nextCursor, generation);
      return page;
    });
  } catch (const ProviderLocalIndexError& error) {
    if (error.errorCase() != ProviderLocalIndexError::Case::staleListing || restartsLeft < 1) throw;
  }
  // Reached only after a stale listing with a restart left, once the withStore call has ended.
  return restart();
}

// Looks in the store first and asks the remote side only for an unknown item. The answer is
// written to the store and read back, so a remote item that the store did not take in still ends
// as noSuchItem.
ProviderLocalItem V3ProviderEngine::item(const ItemID& itemID, std::stop_token stop) {
  if (auto stored = withStore([&](ProviderLocalIndex& store) { return store.item(itemID); })) return std::move(*stored);
  std::optional<V3ItemsResponse> answer;
  try {
    answer = network(
        [&](std::stop_token exchange) { return client_.items({itemID}, true, itemLookupsPerRequest, exchange); }, stop);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    // Unlike the listings, a lookup while the agent is out of reach reports noSuchItem, not
    // serverUnreachable.
    if (isUnreachable(failure)) throw V3EngineError::noSuchItem(itemID);
    throwForHost(failure);
  }
  if (std::find(answer->missing.begin(), answer->missing.end(), itemID) != answer->missing.end()) {
    throw V3EngineError::noSuchItem(itemID);
  }
  const std::int64_t appended = withStore([&](ProviderLocalIndex& store) {
    // The answer is reversed so that parents are stored before their children: item, folder, root
    // becomes root, folder, item.
    const std::vector<V3ItemRecord> ancestorsFirst(answer->items.rbegin(), answer->items.rend());
    return static_cast<std::int64_t>(store.upsertKnown(ancestorsFirst).size());
  });
  reportAppended(appended);
  if (auto stored = withStore([&](ProviderLocalIndex& store) { return store.item(itemID); })) return std::move(*stored);
  throw V3EngineError::noSuchItem(itemID);
}

// Never returns, and callers rely on that when they use a response after their catch block. Engine
// errors pass through as they are, two transport cases get their own engine error, other
// unreachable failures become serverUnreachable, and the rest is rethrown unchanged.
void V3ProviderEngine::throwForHost(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const V3TransportError& error) {
    if (error.errorCase() == V3TransportError::Case::needsRepair) throw V3EngineError(V3EngineError::Case::needsRepair);
    if (error.errorCase() == V3TransportError::Case::originTooOld) throw V3EngineError(V3EngineError::Case::originTooOld);
  } catch (const V3EngineError&) {
    throw;
  } catch (...) {
  }
  if (isUnreachable(failure)) throw V3EngineError(V3EngineError::Case::serverUnreachable);
  std::rethrow_exception(failure);
}

void V3ProviderEngine::reportAppended(std::int64_t appended) const {
  // Has to be called outside withStore, since the callback is foreign code that may call back into
  // the engine. It is skipped when nothing was appended or no callback is set.
  checkNoLockHeld();
  if (appended > 0 && onWorkingSetChanged) onWorkingSetChanged();
}

}  // namespace kestrova
