// The provider-index checks that follow the store through resets, folded folders, local effects,
// provisional items, paging, its change log, moves out of the held tree, roots and local state.
#include <algorithm>
#include <set>

#include "phone/doubles/V3ProviderLocalIndexBehaviorSuite.h"
#include "phone/store/ProviderLocalIndexError.h"
#include "core/v3/V3RandomHex.h"
#include "core/v3/V3SortKey.h"

namespace kestrova {

namespace {

constexpr std::int64_t budget = AgentItemIndex::defaultMaxPlaintextBytes;

[[noreturn]] void failFlowCheck(std::string message) { throw V3BehaviorFailure(std::move(message)); }

// Takes a fixed text. Checks that put found values in the message call failFlowCheck themselves,
// so that text is built only on failure.
void requireInFlow(bool holds, const char* message) {
  if (!holds) failFlowCheck(message);
}

// The burst threshold is what checks vary besides the root names: folderChanged passes 3 to have
// five creates folded, rootsFlow passes 256.
std::shared_ptr<InMemoryAgentItemIndex> makeOrigin(std::vector<std::string> rootNames, int burstThreshold) {
  return std::make_shared<InMemoryAgentItemIndex>(
      "1-" + v3RandomHex(8), 0, rootNames, V3NameRules::apfsDefault(V3NameRules::defaultExcludedDirectoryNames()),
      V3DeleteDisposition::originTrash, burstThreshold);
}

// Comparing these sets ignores order and duplicates; checks that care about order compare the
// vectors.
std::set<std::string> flowItemIDSet(const std::vector<ItemID>& ids) {
  std::set<std::string> texts;
  for (const auto& id : ids) texts.insert(id.rawValue());
  return texts;
}

// Keeps the order of the claims, so the result can be compared as a vector or handed to
// recordRevalidation.
std::vector<ItemID> claimedFolders(const std::vector<V3FolderVersionClaim>& claims) {
  std::vector<ItemID> folders;
  for (const auto& claim : claims) folders.push_back(claim.folderID);
  return folders;
}

// "[a, b]", or each element in double quotes when `quoted`.
std::string listed(const std::vector<ItemID>& ids, bool quoted) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    text += i ? ", " : "";
    text += quoted ? "\"" + ids[i].rawValue() + "\"" : ids[i].rawValue();
  }
  return text + "]";
}

// Copies one folder from the origin to the store with a chosen page size. beginListing comes
// first, and its generation goes with every page written. The loop body runs at least once, so an
// empty folder still gets its page; it ends at the first page without a cursor.
void listFully(V3ProviderLocalIndexBehaviorSuite::Harness& harness, const ItemID& folder, std::int64_t limit) {
  auto& store = harness.store();
  const auto generation = store.beginListing(folder);
  std::optional<V3Cursor> cursor;
  do {
    const auto page = harness.origin().list(V3ListRequest{.folderID = folder, .cursor = cursor, .limit = limit}, budget);
    store.writePage(page, generation);
    cursor = page.nextCursor;
  } while (cursor);
}

// Changes the origin alone and returns the effect, so the caller decides whether the store learns
// of it through applyLocalEffect or through a later pull.
V3MutationEffect originCreate(InMemoryAgentItemIndex& origin, const ItemID& parent, const std::string& name,
                              const std::string& at) {
  return origin.mutate({parent}, [&](AgentIndexMutation& mutation) {
    return mutation.created(parent, name, V3ItemKind::file, at);
  });
}

}  // namespace

// Follows a store across an origin rebuild: the held folders are marked, revalidated and
// re-listed, then the children absent from the new listing are settled. One file is deleted and
// another moved because both look alike from F, where each is simply gone.
void V3ProviderLocalIndexBehaviorSuite::resetFlow(ProviderLocalIndex& store) {
  Harness harness(store);
  auto& origin = harness.origin();
  const auto folders = origin.seedChildren(harness.root(), {"F", "G"}, V3ItemKind::folder);
  const ItemID& f = folders[0];
  const ItemID& g = folders[1];
  const auto files = origin.seedChildren(f, {"keep", "gone", "moved"}, V3ItemKind::file);
  const ItemID& gone = files[1];
  const ItemID& moved = files[2];
  for (const auto& folder : {harness.root(), f, g}) harness.listFully(folder);
  harness.pull();

  // The delete and the move come after the rebuild, yet the next pull may report neither. The
  // store has to find them by listing again.
  origin.rebuild("1-" + v3RandomHex(8));
  origin.applyOriginBatch({V3OriginOp::deleteItem(gone), V3OriginOp::move(moved, g, "moved")});
  requireInFlow(harness.pull().empty(), "reset must not report changes");
  requireInFlow(store.serverAnchor() == origin.currentAnchor(), "reset stores the new anchor");
  const auto claims = store.foldersToRevalidate(1000);
  const auto claimed = claimedFolders(claims);
  if (flowItemIDSet(claimed) != flowItemIDSet({harness.root(), f, g})) failFlowCheck("held folders not marked: " + listed(claimed, false));
  const auto answer = origin.revalidate(V3RevalidateRequest{.folders = claims});
  // The root is expected here too, though the batch changed nothing directly under it: the claimed
  // versions date from before the rebuild.
  requireInFlow(flowItemIDSet(store.recordRevalidation(answer, claimed)) == flowItemIDSet({harness.root(), f, g}),
          "new epoch: every folder changed");
  // Recording the answer clears the marks. From here on, the returned list is what tells the
  // caller which folders to list again.
  requireInFlow(store.foldersToRevalidate(1000).empty(), "checked folders still marked");
  // Only F is listed again, so the store cannot learn from G's listing where `moved` went; the
  // fetch by ID has to supply it.
  harness.listFully(f);
  requireInFlow(store.listingState(f).state == ProviderListingState::complete, "re-list complete");
  const auto missing = store.unconfirmedChildren(f, 100);
  if (flowItemIDSet(missing) != flowItemIDSet({gone, moved})) failFlowCheck("missing-from-relist: " + listed(missing, true));
  // Absence from a listing does not prove deletion, so the row must stay until the origin is asked
  // about the item itself.
  requireInFlow(store.item(gone).has_value(), "missing is not deleted before confirmation");
  // Asking by ID tells the two apart: `moved` comes back as an item with G as its parent, `gone`
  // comes back as missing.
  const auto fetched = origin.items(V3ItemsRequest{.ids = missing, .includeAncestors = true}, budget);
  store.upsertKnown(fetched.items);
  const auto removed = store.removeConfirmedMissing(fetched.missing);
  const bool onlyGone = removed.size() == 1 && removed.front().itemID == gone &&
                        removed.front().kind == ProviderFPChange::Kind::deleted;
  requireInFlow(onlyGone, "confirmed missing removal");
  const auto movedItem = store.item(moved);
  requireInFlow(movedItem && movedItem->record.parentID == g, "moved item must follow its new parent");
  requireInFlow(store.unconfirmedChildren(f, 100).empty(), "confirmed items still unconfirmed");
}

// Five creates in one batch exceed the burst threshold of 3, so the origin reports a changed
// folder in place of single items. The store must then mark a folder it has listed and ignore one
// it has not.
void V3ProviderLocalIndexBehaviorSuite::folderChanged(ProviderLocalIndex& store) {
  Harness harness(store, makeOrigin({"Documents"}, 3));
  auto& origin = harness.origin();
  const auto folders = origin.seedChildren(harness.root(), {"F", "Unheld"}, V3ItemKind::folder);
  const ItemID& f = folders[0];
  const ItemID& unheld = folders[1];
  harness.listFully(harness.root());
  harness.listFully(f);
  const auto burst = [&](const ItemID& folder, const std::string& prefix) {
    std::vector<V3OriginOp> ops;
    for (int i = 0; i < 5; ++i) ops.push_back(V3OriginOp::create(folder, prefix + std::to_string(i), V3ItemKind::file));
    origin.applyOriginBatch(ops);
  };
  burst(f, "m");
  burst(unheld, "u");
  harness.pull();

  const auto claims = store.foldersToRevalidate(10);
  const auto claimed = claimedFolders(claims);
  // `Unheld` has a row from the root's listing, but its own children were never listed, so its
  // burst must leave no mark.
  if (claimed != std::vector<ItemID>{f}) failFlowCheck("folderChanged must mark only the held folder: " + listed(claimed, false));
  const auto answer = origin.revalidate(V3RevalidateRequest{.folders = claims});
  // The mark alone brings no rows; m0 to m4 arrive with the listing that follows this answer.
  requireInFlow(store.recordRevalidation(answer, {f}) == std::vector<ItemID>{f}, "folded folder must be re-listed");
  harness.listFully(f);
  harness.pull();
  requireInFlow(harness.localChildren(f) == harness.originChildren(f), "re-list after fold");
  requireInFlow(harness.localChildren(unheld).empty(), "unheld folder gained rows");
}

// A local effect may advance a folder's stored version only when its `before` equals that version.
// Call the root's version v0: the first create leads to v1 and is applied, the second leads to v2
// unseen by the store, and the third runs from v2 to v3 while the store still holds v1.
void V3ProviderLocalIndexBehaviorSuite::effectSteps(ProviderLocalIndex& store) {
  Harness harness(store);
  auto& origin = harness.origin();
  harness.listFully(harness.root());
  harness.pull();

  const auto first = originCreate(origin, harness.root(), "new.txt", "/fake-origin/new");
  const auto reported = store.applyLocalEffect(first, std::nullopt);
  requireInFlow(reported.size() == 1 && reported.front().itemID == first.itemID, "effect reported");
  requireInFlow(store.foldersToRevalidate(10).empty(), "matching before must advance without revalidation");
  originCreate(origin, harness.root(), "other.txt", "/fake-origin/o");
  const auto third = originCreate(origin, harness.root(), "third.txt", "/fake-origin/t");
  store.applyLocalEffect(third, std::nullopt);
  const auto claims = store.foldersToRevalidate(10);
  // The gap must mark the root for revalidation, or other.txt would go unnoticed.
  requireInFlow(claimedFolders(claims) == std::vector<ItemID>{harness.root()}, "mismatched before must not advance");
  // An effect without folders gives an empty value, which fails the comparison below instead of
  // reading front() of an empty list. The claim must carry v1, since claiming v3 would hide the
  // missed create.
  const auto firstAfter = first.folders.empty() ? std::nullopt : std::optional(first.folders.front().after);
  requireInFlow(std::optional(claims.front().version) == firstAfter, "stored version must stay at the last matching step");
  harness.pull();
  requireInFlow(harness.localChildren(harness.root()) == harness.originChildren(harness.root()),
          "pull after effects converges");
}

// Follows a row made under a temporary ID until the server's record takes its place. Passing that
// ID to applyLocalEffect links the two, so the old row can go and its cached path can move to the
// new ID.
void V3ProviderLocalIndexBehaviorSuite::provisional(ProviderLocalIndex& store) {
  Harness harness(store);
  harness.listFully(harness.root());
  const auto rootRecord = record(harness, harness.root());
  const ItemID provisionalID("offline-create-1");
  store.upsertKnown({V3ItemRecord{.itemID = provisionalID,
                                  .parentID = harness.root(),
                                  .rootID = rootRecord.rootID,
                                  .name = "draft.txt",
                                  .kind = V3ItemKind::file}});
  store.updateLocalState(provisionalID, SyncState::pendingUpload, "contents/offline-create-1.bin");
  const auto effect = originCreate(harness.origin(), harness.root(), "draft.txt", "/fake-origin/d");
  store.applyLocalEffect(effect, provisionalID);

  requireInFlow(!store.item(provisionalID), "provisional row left behind");
  const auto stored = store.item(effect.itemID);
  // A missing row becomes an empty optional, so it is compared and not dereferenced.
  const auto storedRecord = stored ? std::optional(stored->record) : std::nullopt;
  requireInFlow(storedRecord == effect.item, "server record stored");
  requireInFlow(stored && stored->cachedContentPath == "contents/offline-create-1.bin",
          "local state not carried to the server ID");
}

// Three folders and five files, with mixed case and one non-ASCII name, are listed three at a
// time, so page borders fall inside the order being tested.
void V3ProviderLocalIndexBehaviorSuite::keysetPaging(ProviderLocalIndex& store) {
  Harness harness(store);
  auto& origin = harness.origin();
  const auto folders = origin.seedChildren(harness.root(), {"Beta", "alpha", "Gamma"}, V3ItemKind::folder);
  origin.seedChildren(harness.root(), {"b.txt", "A.txt", "c.txt", "\xC3\x84.txt", "a.txt"}, V3ItemKind::file);
  listFully(harness, harness.root(), 3);
  harness.pull();

  requireInFlow(harness.localChildren(harness.root()) == harness.originChildren(harness.root()),
          "children differ from the origin");
  const auto page = store.children(harness.root(), std::nullopt, 100);
  // Stops at three because that is how many folders were seeded under the root.
  for (std::size_t i = 0; i < page.size() && i < 3; ++i) {
    requireInFlow(page[i].record.kind == V3ItemKind::folder, "folders first");
  }
  for (std::size_t i = 1; i < page.size(); ++i) {
    const auto earlier = V3SortKey::make(page[i - 1].record.name, page[i - 1].record.kind);
    const auto later = V3SortKey::make(page[i].record.name, page[i].record.kind);
    // Fails only when the later key sorts before the earlier one, so equal keys are allowed.
    requireInFlow(!V3SortKey::precedes(later, earlier), "children not in sort key order");
  }
  std::set<std::string> seen;
  std::optional<ProviderKeysetPosition> position;
  while (true) {
    const auto set = store.workingSet(position, 2);
    for (const auto& item : set) {
      // Besides finding duplicates, this ends the walk for a store that keeps returning the same
      // full page.
      requireInFlow(seen.insert(item.record.itemID.rawValue()).second, "working set repeated an item");
    }
    // Any page that is not exactly two items is the last, so back() below is never called on an
    // empty page. Eight items end with an empty fifth page, nine with a fifth page of one.
    if (set.size() != 2) break;
    const auto& last = set.back().record;
    // The ID goes with the sort key because two items may share a key.
    position = ProviderKeysetPosition{.sortKey = V3SortKey::make(last.name, last.kind), .itemID = last.itemID};
  }
  const bool foldersSeen = std::all_of(folders.begin(), folders.end(),
                                       [&](const ItemID& folder) { return seen.contains(folder.rawValue()); });
  // Eight is the number of seeded items. More are accepted, so a store may also include the root.
  if (!foldersSeen || seen.size() < 8) {
    failFlowCheck("working set misses announced items (" + std::to_string(seen.size()) + ")");
  }
}

// The start is read before the listing, so the changes for f0 to f6 come after it. Read in pages
// of three, they must join into one unbroken run of sequence numbers.
void V3ProviderLocalIndexBehaviorSuite::fpLog(ProviderLocalIndex& store) {
  Harness harness(store);
  const std::int64_t start = store.fpSequence();
  std::vector<std::string> names;
  for (int i = 0; i <= 6; ++i) names.push_back("f" + std::to_string(i));
  harness.origin().seedChildren(harness.root(), names, V3ItemKind::file);
  harness.listFully(harness.root());

  auto page = store.fpChanges(start, 3);
  requireInFlow(page.changes.size() == 3 && page.moreComing, "first fp page");
  std::vector<ProviderFPChange> collected = page.changes;
  while (page.moreComing) {
    page = store.fpChanges(collected.back().seq, 3);
    // An empty page that still promises more would loop forever; after the break, the count below
    // exposes any change not delivered.
    if (page.changes.empty()) break;
    collected.insert(collected.end(), page.changes.begin(), page.changes.end());
  }
  const std::int64_t end = store.fpSequence();
  // The count must match before single numbers are compared. With start 10 and end 17, seven
  // changes are needed, numbered 11 to 17.
  bool contiguous = static_cast<std::int64_t>(collected.size()) == std::max<std::int64_t>(end - start, 0);
  for (std::size_t i = 0; contiguous && i < collected.size(); ++i) {
    contiguous = collected[i].seq == start + 1 + static_cast<std::int64_t>(i);
  }
  requireInFlow(contiguous, "fp seqs must be contiguous and ascending");
  const auto caughtUp = store.fpChanges(end, 10);
  requireInFlow(caughtUp.changes.empty() && !caughtUp.moreComing, "caught up");
  try {
    // One below the floor is the nearest anchor that must be refused. Another error case is
    // rethrown, and a normal return falls through to the failure at the end.
    store.fpChanges(store.fpFloor() - 1, 10);
  } catch (const ProviderLocalIndexError& error) {
    if (error.errorCase() == ProviderLocalIndexError::Case::fpAnchorExpired) return;
    throw;
  }
  failFlowCheck("anchor below the floor accepted");
}

// Moves x from a listed folder into `Inner`, which lies under `Deep`. The store has a row for
// `Deep` but never listed it, so it does not know `Inner`, and for the store x has left the tree.
void V3ProviderLocalIndexBehaviorSuite::moveOut(ProviderLocalIndex& store) {
  Harness harness(store);
  auto& origin = harness.origin();
  const auto folders = origin.seedChildren(harness.root(), {"F", "Deep"}, V3ItemKind::folder);
  const ItemID inner = origin.seedChildren(folders[1], {"Inner"}, V3ItemKind::folder).front();
  const ItemID x = origin.seedChildren(folders[0], {"x"}, V3ItemKind::file).front();
  harness.listFully(harness.root());
  harness.listFully(folders[0]);
  harness.pull();

  origin.applyOriginBatch({V3OriginOp::move(x, inner, "x")});
  const auto reported = harness.pull();
  requireInFlow(!store.item(x), "item moved to an unknown parent stayed announced");
  // The expected change borrows the sequence number of the last one reported, so the deletion of x
  // has to carry that number. With an empty report the number is -1 and the search finds nothing.
  const ProviderFPChange expected{
      .seq = reported.empty() ? -1 : reported.back().seq, .itemID = x, .kind = ProviderFPChange::Kind::deleted};
  requireInFlow(std::find(reported.begin(), reported.end(), expected) != reported.end(), "move out reported as deleted");
  // Asking for ancestors brings `Inner` along with x, which gives x a known parent again. The
  // earlier deletion must not keep it out.
  store.upsertKnown(origin.items(V3ItemsRequest{.ids = {x}, .includeAncestors = true}, budget).items);
  const auto fetched = store.item(x);
  requireInFlow(fetched && fetched->record.parentID == inner && store.item(inner),
          "fetched chain must be accepted after the move-out");
}

// Two roots are used so that one can be withdrawn while the other stays.
void V3ProviderLocalIndexBehaviorSuite::rootsFlow(ProviderLocalIndex& store) {
  Harness harness(store, makeOrigin({"Documents", "Desktop"}, 256));
  const auto hello = harness.origin().hello();
  const auto stored = store.roots();
  requireInFlow(stored && stored->rootsVersion == hello.rootsVersion && stored->roots == hello.roots, "roots stored");
  const ItemID second = hello.roots.at(1).rootItemID;
  const ItemID x = harness.origin().seedChildren(second, {"x"}, V3ItemKind::file).front();
  // Listing the second root gives the store a row for x, without which there would be nothing to
  // report as deleted.
  harness.listFully(second);
  const std::int64_t newVersion = stored->rootsVersion + 1;
  // The roots are changed in the store alone; the origin still has both. `stored` can be read here
  // because the check above throws when it is empty.
  const auto reported = store.setRoots({hello.roots.front()}, newVersion);
  const bool xDeleted = std::any_of(reported.begin(), reported.end(), [&](const ProviderFPChange& change) {
    return change.itemID == x && change.kind == ProviderFPChange::Kind::deleted;
  });
  requireInFlow(xDeleted, "items of a removed root must be reported deleted");
  const auto after = store.roots();
  requireInFlow(!store.item(x) && after && after->rootsVersion == newVersion, "root removal");
}

// An update pulled from the origin must change the server's record and leave the materialized
// flag, cached path and sync state as they were set locally.
void V3ProviderLocalIndexBehaviorSuite::localState(ProviderLocalIndex& store) {
  Harness harness(store);
  const ItemID x = harness.origin().seedChildren(harness.root(), {"x"}, V3ItemKind::file).front();
  harness.listFully(harness.root());
  // Local state is set after the listing, which is what gives the store its row for x.
  store.setMaterialized({x}, true);
  store.updateLocalState(x, SyncState::materialized, "contents/x.bin");
  harness.origin().applyOriginBatch({V3OriginOp::update(x, 5, "sha256-5")});
  harness.pull();
  const auto item = store.item(x);
  requireInFlow(item && item->materialized && item->cachedContentPath == "contents/x.bin" &&
              item->syncState == SyncState::materialized,
          "local state lost on update");
  // Shows that the update really arrived; otherwise the check above would also pass on an
  // untouched row.
  requireInFlow(item->record.size == 5, "update not applied");
}

}  // namespace kestrova
