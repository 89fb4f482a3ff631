/*
 * Drives a local item store against an in-memory origin and throws once the store's rows, listing
 * states or reported changes differ from what is expected. The check list is built first as
 * deferred operations, and running it gathers the failures. A typical check seeds the origin,
 * lists folders into the store page by page, changes the origin and pulls its change feed. The
 * order in which pages and change batches reach the store is what most race checks vary. Harness
 * ties one store to one origin, and the anchor kept in the store decides where the next pull
 * starts.
 */
#include "phone/doubles/V3ProviderLocalIndexBehaviorSuite.h"

#include <algorithm>
#include <set>

#include "phone/store/ProviderLocalIndexError.h"
#include "core/v3/V3RandomHex.h"
#include "core/v3/V3SortKey.h"

namespace kestrova {

namespace {

// The same byte budget goes to the origin's list, changes and items reads, so no check depends on
// a budget of its own.
constexpr std::int64_t storeReadBudget = AgentItemIndex::defaultMaxPlaintextBytes;

[[noreturn]] void failStoreCheck(std::string message) { throw V3BehaviorFailure(std::move(message)); }

void requireOfStore(bool holds, const char* message) {
  if (!holds) failStoreCheck(message);
}

// A plain function pointer is enough because the checks are static members that take just the
// store.
struct NamedStoreCheck {
  const char* name;
  void (*operation)(ProviderLocalIndex&);
};

using StoreSuite = V3ProviderLocalIndexBehaviorSuite;
// Table order is run order, and the text becomes the check's name. An entry must have the
// signature of NamedStoreCheck::operation.
constexpr NamedStoreCheck namedStoreChecks[] = {
    {"reviewListingRace", &StoreSuite::reviewRace},
    {"unheldFolderChangesDropped", &StoreSuite::unheldDropped},
    {"perRecordSeqAndTombstonesWin", &StoreSuite::seqWins},
    {"folderDeleteReportsLocalDescendants", &StoreSuite::folderDelete},
    {"pageMismatchAndStaleListingRefused", &StoreSuite::pageRefusals},
    {"completeOnlyAfterAnchorReachesPageAnchor", &StoreSuite::completeGate},
    {"resetRevalidateAndMissingIsNotDeleted", &StoreSuite::resetFlow},
    {"folderChangedMarksRevalidation", &StoreSuite::folderChanged},
    {"mutationEffectAdvancesOnlyFromBefore", &StoreSuite::effectSteps},
    {"provisionalIDReplaced", &StoreSuite::provisional},
    {"keysetPagingOfChildrenAndWorkingSet", &StoreSuite::keysetPaging},
    {"fpChangesPagedAndExpiredBelowFloor", &StoreSuite::fpLog},
    {"moveToUnknownParentLeavesAnnouncedSet", &StoreSuite::moveOut},
    {"rootsStoredAndRemovedRootsDeleted", &StoreSuite::rootsFlow},
    {"localStateAndMaterialized", &StoreSuite::localState},
};

std::shared_ptr<InMemoryAgentItemIndex> defaultOrigin() {
  return std::make_shared<InMemoryAgentItemIndex>(
      "1-" + v3RandomHex(8), 0, std::vector<std::string>{"Documents"},
      V3NameRules::apfsDefault(V3NameRules::defaultExcludedDirectoryNames()), V3DeleteDisposition::originTrash, 256);
}

V3ListResponse originPage(InMemoryAgentItemIndex& origin, const ItemID& folder, const std::optional<V3Cursor>& cursor,
                          std::int64_t limit) {
  return origin.list(V3ListRequest{.folderID = folder, .cursor = cursor, .limit = limit}, storeReadBudget);
}

// The switch has no default, so a compiler can warn when a new state is added here without a name.
// The return below it covers a value outside the enumerators.
const char* stateName(ProviderListingState state) {
  switch (state) {
    case ProviderListingState::unknown: return "unknown";
    case ProviderListingState::listing: return "listing";
    case ProviderListingState::partial: return "partial";
    case ProviderListingState::complete: return "complete";
  }
  return "unknown";
}

// Builds failure text. A deletion with seq 7 followed by an update with seq 8 reads "[7 id1
// deleted, 8 id2 updated]".
std::string changesText(const std::vector<ProviderFPChange>& changes) {
  std::string text = "[";
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const auto& change = changes[i];
    text += (i ? ", " : "") + std::to_string(change.seq) + " " + change.itemID.rawValue() +
            (change.kind == ProviderFPChange::Kind::deleted ? " deleted" : " updated");
  }
  return text + "]";
}

// The names of `children` sorted, as ["a", "b"].
std::string sortedNames(const std::map<std::string, std::string>& children) {
  std::vector<std::string> names;
  for (const auto& entry : children) names.push_back(entry.second);
  std::sort(names.begin(), names.end());
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", \"" : "\"") + names[i] + "\"";
  return text + "]";
}

// The error case a write throws; nothing when it returns. Other errors pass through.
std::optional<ProviderLocalIndexError::Case> refusal(const std::function<void()>& write) {
  try {
    write();
  } catch (const ProviderLocalIndexError& error) {
    // Only the case is kept, so a caller can tell "not refused" from "refused for another reason"
    // and throw the latter again as a store error.
    return error.errorCase();
  }
  return std::nullopt;
}

}  // namespace

// root_ is read from origin_, not from the parameter, which may already be moved from. This relies
// on origin_ being declared before root_ in the class.
V3ProviderLocalIndexBehaviorSuite::Harness::Harness(ProviderLocalIndex& store,
                                                    std::shared_ptr<InMemoryAgentItemIndex> origin)
    : store_(store), origin_(origin ? std::move(origin) : defaultOrigin()), root_(origin_->rootItemIDs().front()) {
  const auto hello = origin_->hello();
  store_.setRoots(hello.roots, hello.rootsVersion);
  // The batch carries an anchor but no changes. It gives the store the starting point that pull
  // needs.
  store_.apply(V3ChangesResponse{.anchor = hello.anchor, .rootsVersion = hello.rootsVersion});
  requireOfStore(store_.serverAnchor() == hello.anchor, "empty batch must store the hello anchor");
}

// The loop advances through the store: apply moves the stored anchor, and the next request starts
// from it. Changes reported by earlier rounds stay in front, so the result keeps the store's
// order.
std::vector<ProviderFPChange> V3ProviderLocalIndexBehaviorSuite::Harness::pull() {
  std::vector<ProviderFPChange> reported;
  while (true) {
    const auto anchor = store_.serverAnchor();
    if (!anchor) failStoreCheck("no anchor");
    const auto answer = origin_->changes(V3ChangesRequest{.since = *anchor, .limit = 2000}, storeReadBudget);
    const auto applied = store_.apply(answer);
    reported.insert(reported.end(), applied.begin(), applied.end());
    if (!answer.moreComing) return reported;
  }
}

// Reads through the store's keyset paging instead of one large page, so comparing the result with
// originChildren also tests the paging. The map is keyed by identifier, which lets a comparison
// catch a wrong name as well as a missing or extra item.
std::map<std::string, std::string> V3ProviderLocalIndexBehaviorSuite::Harness::localChildren(const ItemID& folder) const {
  std::map<std::string, std::string> children;
  std::optional<ProviderKeysetPosition> position;
  while (true) {
    const auto page = store_.children(folder, position, 4);
    for (const auto& item : page) {
      if (!children.emplace(item.record.itemID.rawValue(), item.record.name).second) {
        failStoreCheck("children paging repeated an item");
      }
    }
    // A short page ends the walk: six children arrive as 4 and 2, while exactly four need a
    // second, empty page. Returning here also keeps back() from being called on an empty page.
    if (page.size() != 4) return children;
    const auto& last = page.back().record;
    // The position is rebuilt from the last row's name, kind and identifier, so it must agree with
    // the order the store sorts by. Otherwise rows would repeat or be skipped.
    position = ProviderKeysetPosition{.sortKey = V3SortKey::make(last.name, last.kind), .itemID = last.itemID};
  }
}

std::map<std::string, std::string> V3ProviderLocalIndexBehaviorSuite::Harness::originChildren(const ItemID& folder) const {
  std::map<std::string, std::string> children;
  std::optional<V3Cursor> cursor;
  do {
    const auto page = originPage(*origin_, folder, cursor, 1000);
    for (const auto& item : page.items) children.emplace(item.itemID.rawValue(), item.name);
    cursor = page.nextCursor;
  } while (cursor);
  return children;
}

// One generation covers the whole listing, and it is taken before the first origin read. Nothing
// is pulled here, so a folder whose pages are newer than the store's anchor is expected to stay
// partial until a later pull.
void V3ProviderLocalIndexBehaviorSuite::Harness::listFully(const ItemID& folder) {
  const auto generation = store_.beginListing(folder);
  std::optional<V3Cursor> cursor;
  do {
    const auto page = originPage(*origin_, folder, cursor, 1000);
    store_.writePage(page, generation);
    cursor = page.nextCursor;
  } while (cursor);
}

// One op goes in, so the first returned identifier is the one that belongs to it.
ItemID V3ProviderLocalIndexBehaviorSuite::Harness::change(const V3OriginOp& op) {
  return origin_->applyOriginBatch({op}).front();
}

// Nothing runs here. The lambdas copy makeStore because they may run after the caller's reference
// is gone, and the store is made inside them so that no rows pass from one check to another. The
// table gives 15 checks and the five ops at five points give 25, so 40 in total.
std::vector<V3BehaviorCheck> V3ProviderLocalIndexBehaviorSuite::checks(const StoreFactory& makeStore) {
  std::vector<V3BehaviorCheck> list;
  for (const auto& named : namedStoreChecks) {
    list.emplace_back(named.name, [makeStore, operation = named.operation] {
      const auto store = makeStore();
      operation(*store);
    });
  }
  for (const RaceOp op : allRaceOps) {
    for (const RacePoint point : allRacePoints) {
      // For example, deleteItem at duringFirst is named "listingRace.delete.duringFirst".
      const std::string name = "listingRace." + std::string(rawValue(op)) + "." + std::string(rawValue(point));
      list.emplace_back(name, [makeStore, op, point] {
        const auto store = makeStore();
        race(*store, op, point);
      });
    }
  }
  return list;
}

std::string_view V3ProviderLocalIndexBehaviorSuite::rawValue(RaceOp op) {
  switch (op) {
    case RaceOp::create: return "create";
    case RaceOp::deleteItem: return "delete";
    case RaceOp::moveIn: return "moveIn";
    case RaceOp::moveOut: return "moveOut";
    case RaceOp::rename: return "rename";
  }
  // Reached only by a value outside the enumerators, which yields an empty view.
  return {};
}

std::string_view V3ProviderLocalIndexBehaviorSuite::rawValue(RacePoint point) {
  switch (point) {
    case RacePoint::before: return "before";
    case RacePoint::duringFirst: return "duringFirst";
    case RacePoint::between: return "between";
    case RacePoint::duringSecond: return "duringSecond";
    case RacePoint::after: return "after";
  }
  return {};
}

// A reported failure is stored and the loop goes on, so one broken rule does not hide the ones
// after it.
std::vector<V3BehaviorFailure> V3ProviderLocalIndexBehaviorSuite::run(const StoreFactory& makeStore) {
  std::vector<V3BehaviorFailure> failures;
  for (const auto& check : checks(makeStore)) {
    if (auto failure = check.run()) failures.push_back(std::move(*failure));
  }
  return failures;
}

V3ItemRecord V3ProviderLocalIndexBehaviorSuite::record(Harness& harness, const ItemID& itemID) {
  const auto answer = harness.origin().items(V3ItemsRequest{.ids = {itemID}, .includeAncestors = false}, storeReadBudget);
  if (answer.items.empty()) failStoreCheck("origin lost " + itemID.rawValue());
  return answer.items.front();
}

// The page is read after four of eight origin changes, but written once all eight have been
// pulled. It therefore lacks x while the store has already seen x, and writing it must not remove
// the newer row.
void V3ProviderLocalIndexBehaviorSuite::reviewRace(ProviderLocalIndex& store) {
  Harness harness(store);
  auto& origin = harness.origin();
  const ItemID folder = origin.seedChildren(harness.root(), {"F"}, V3ItemKind::folder).front();
  origin.seedChildren(folder, {"a", "b", "c"}, V3ItemKind::file);
  harness.listFully(harness.root());
  harness.pull();
  // Noise lands in the root, which is already listed, so it moves the change feed along without
  // touching F.
  const auto noise = [&](int i) {
    harness.change(V3OriginOp::create(harness.root(), "noise" + std::to_string(i), V3ItemKind::file));
  };
  for (int i = 0; i <= 3; ++i) noise(i);
  const auto generation = store.beginListing(folder);
  const auto earlyPage = originPage(origin, folder, std::nullopt, 1000);
  const ItemID x = harness.change(V3OriginOp::create(folder, "x", V3ItemKind::file));
  for (int i = 4; i <= 6; ++i) noise(i);
  harness.pull();
  store.writePage(earlyPage, generation);

  const auto local = harness.localChildren(folder);
  const auto found = local.find(x.rawValue());
  requireOfStore(found != local.end() && found->second == "x", "F/x lost (the review's race)");
  const auto state = store.listingState(folder).state;
  // No pull follows the page write. The store's anchor is already past the page, so writePage
  // itself has to complete the listing.
  if (state != ProviderListingState::complete) failStoreCheck(std::string("state ") + stateName(state));
  requireOfStore(local == harness.originChildren(folder), "F differs from the origin");
}

// F is known as a child of the root, but its own children have not been listed. A change inside it
// must be dropped, because holding x alone would make F look partly known; the later listing
// supplies x.
void V3ProviderLocalIndexBehaviorSuite::unheldDropped(ProviderLocalIndex& store) {
  Harness harness(store);
  const ItemID folder = harness.origin().seedChildren(harness.root(), {"F"}, V3ItemKind::folder).front();
  harness.listFully(harness.root());
  const ItemID x = harness.change(V3OriginOp::create(folder, "x", V3ItemKind::file));
  harness.pull();
  requireOfStore(!store.item(x), "change under an unheld folder was applied");
  requireOfStore(store.item(folder).has_value(), "listed child missing");
  harness.listFully(folder);
  requireOfStore(store.item(x).has_value(), "first listing must bring the item");
}

void V3ProviderLocalIndexBehaviorSuite::seqWins(ProviderLocalIndex& store) {
  Harness harness(store);
  const ItemID x = harness.change(V3OriginOp::create(harness.root(), "x.txt", V3ItemKind::file));
  harness.listFully(harness.root());
  // Copied before the update, so it carries a lower seq than the record the store will hold.
  auto older = record(harness, x);
  harness.change(V3OriginOp::update(x, 99, "sha256-new"));
  harness.pull();
  // A missing item gives nullopt, which is unequal to 99, so losing the row fails the size checks
  // too.
  const auto sizeOfX = [&]() -> std::optional<std::int64_t> {
    const auto item = store.item(x);
    return item ? std::optional(item->record.size) : std::nullopt;
  };
  requireOfStore(sizeOfX() == 99, "update not applied");
  // The altered size makes a wrong overwrite visible: the store would then show 1 instead of 99.
  older.size = 1;
  store.upsertKnown({older});
  requireOfStore(sizeOfX() == 99, "older record overwrote a newer one");
  // This copy has the seq the store already holds and differs only in its name. Only a strictly
  // newer record may replace a row, so "x.txt" must stay.
  auto sameSeq = record(harness, x);
  sameSeq.name = "same-seq.txt";
  store.upsertKnown({sameSeq});
  const auto kept = store.item(x);
  requireOfStore(kept && kept->record.name == "x.txt", "equal seq must not overwrite");
  // Taken just before the delete, this is the newest live record of x, and the tombstone must
  // still win over it. An empty result from upsertKnown shows that no change was announced either.
  const auto last = record(harness, x);
  harness.change(V3OriginOp::deleteItem(x));
  harness.pull();
  requireOfStore(!store.item(x), "delete not applied");
  const auto resurrected = store.upsertKnown({last});
  requireOfStore(!store.item(x) && resurrected.empty(), "record at or below the tombstone resurrected the item");
}

void V3ProviderLocalIndexBehaviorSuite::folderDelete(ProviderLocalIndex& store) {
  Harness harness(store);
  auto& origin = harness.origin();
  const ItemID folder = origin.seedChildren(harness.root(), {"F"}, V3ItemKind::folder).front();
  const ItemID sub = origin.seedChildren(folder, {"Sub"}, V3ItemKind::folder).front();
  const auto files = origin.seedChildren(sub, {"1", "2"}, V3ItemKind::file);
  // The folder, Sub and the root are all listed so that the store holds the whole tree and can
  // know the descendants.
  for (const auto& listed : {harness.root(), folder, sub}) harness.listFully(listed);
  const std::int64_t start = store.fpSequence();

  // One op deletes the top folder, yet four deletions must be reported: the folder, Sub and both
  // files.
  harness.change(V3OriginOp::deleteItem(folder));
  const auto reported = harness.pull();
  std::set<std::string> deleted;
  for (const auto& change : reported) {
    if (change.kind == ProviderFPChange::Kind::deleted) deleted.insert(change.itemID.rawValue());
  }
  const std::set<std::string> expected{folder.rawValue(), sub.rawValue(), files[0].rawValue(), files[1].rawValue()};
  if (deleted != expected) failStoreCheck("announced descendants not reported: " + changesText(reported));
  for (const auto& change : reported) requireOfStore(change.seq > start, "fp seq continuity");
  // Sequence numbers may not be skipped or spent unreported. Starting at 5 with four reported
  // changes, the store must end at 9.
  requireOfStore(store.fpSequence() == start + static_cast<std::int64_t>(reported.size()), "fp seq continuity");
  for (const auto& gone : {folder, sub, files[0], files[1]}) requireOfStore(!store.item(gone), "descendant left behind");
  requireOfStore(store.listingState(folder).state == ProviderListingState::unknown, "deleted folder still held");
}

void V3ProviderLocalIndexBehaviorSuite::pageRefusals(ProviderLocalIndex& store) {
  Harness harness(store);
  auto& origin = harness.origin();
  const auto folders = origin.seedChildren(harness.root(), {"F", "G"}, V3ItemKind::folder);
  origin.seedChildren(folders[1], {"g"}, V3ItemKind::file);
  const auto first = store.beginListing(folders[0]);
  // The page still names the first folder and has its anchor, but its items belong to the second.
  // The item parents are thus the only thing wrong with it.
  auto forged = originPage(origin, folders[0], std::nullopt, 1000);
  forged.items = originPage(origin, folders[1], std::nullopt, 1000).items;

  const auto mismatch = refusal([&] { store.writePage(forged, first); });
  if (!mismatch) failStoreCheck("foreign records accepted");
  // A refusal for a different reason is thrown on as the store's own error, not as a broken rule.
  if (*mismatch != ProviderLocalIndexError::Case::pageMismatch) throw ProviderLocalIndexError(*mismatch);
  requireOfStore(store.children(folders[0], std::nullopt, 10).empty(), "rejected page partly written");
  // This is a step as well as a check: the new listing makes the first generation stale for the
  // write below.
  requireOfStore(store.beginListing(folders[0]) > first, "listing generation must grow");
  // The page is genuine and freshly read, so the old generation is the only ground for refusing
  // it.
  const auto fresh = originPage(origin, folders[0], std::nullopt, 1000);
  const auto stale = refusal([&] { store.writePage(fresh, first); });
  if (!stale) failStoreCheck("stale listing generation accepted");
  if (*stale != ProviderLocalIndexError::Case::staleListing) throw ProviderLocalIndexError(*stale);
}

void V3ProviderLocalIndexBehaviorSuite::completeGate(ProviderLocalIndex& store) {
  Harness harness(store);
  auto& origin = harness.origin();
  const ItemID folder = origin.seedChildren(harness.root(), {"F"}, V3ItemKind::folder).front();
  std::vector<std::string> names;
  for (int i = 0; i <= 5; ++i) names.push_back("c" + std::to_string(i));
  origin.seedChildren(folder, names, V3ItemKind::file);
  harness.listFully(harness.root());
  // Created after the root listing and not pulled, this puts the origin ahead of the store's
  // anchor. Without it the last page could complete the folder at once and the gate would go
  // untested.
  harness.change(V3OriginOp::create(harness.root(), "later", V3ItemKind::file));

  const auto generation = store.beginListing(folder);
  requireOfStore(store.listingState(folder).state == ProviderListingState::listing, "beginListing must mark listing");
  const auto firstPage = originPage(origin, folder, std::nullopt, 3);
  store.writePage(firstPage, generation);
  const auto afterFirst = store.listingState(folder);
  requireOfStore(afterFirst.state == ProviderListingState::partial && afterFirst.nextCursor == firstPage.nextCursor,
          "partial with the next cursor");
  requireOfStore(store.children(folder, std::nullopt, 10).size() == 3, "partial folder serves its rows");
  // Pages of 3 and 3 cover the six files, yet the folder must stay partial. Changes between the
  // store's anchor and the page's anchor have not been applied yet.
  store.writePage(originPage(origin, folder, firstPage.nextCursor, 3), generation);
  requireOfStore(store.listingState(folder).state == ProviderListingState::partial,
          "complete before the anchor reached pageAnchor");
  harness.pull();
  requireOfStore(store.listingState(folder).state == ProviderListingState::complete, "not complete after the anchor caught up");
  requireOfStore(store.foldersToRevalidate(10).empty(), "fresh listing needs no revalidation");
}

// Runs one change at one point of a two-page listing. With pages in name order, take a rename at
// between: page one held c1, c2, c3, then c6 becomes "a-renamed" and sorts before the cursor. Page
// two brings only c4 and c5, so the pulled change alone keeps the item.
void V3ProviderLocalIndexBehaviorSuite::race(ProviderLocalIndex& store, RaceOp op, RacePoint point) {
  Harness harness(store);
  auto& origin = harness.origin();
  const auto folders = origin.seedChildren(harness.root(), {"F", "G"}, V3ItemKind::folder);
  const ItemID& f = folders[0];
  const ItemID& g = folders[1];
  const auto children = origin.seedChildren(f, {"c1", "c2", "c3", "c4", "c5", "c6"}, V3ItemKind::file);
  // G is never listed, so for moveIn the store has no earlier row of this item to fall back on.
  const ItemID incoming = origin.seedChildren(g, {"incoming"}, V3ItemKind::file).front();
  harness.listFully(harness.root());
  harness.pull();

  const auto mutate = [&] {
    switch (op) {
      case RaceOp::create: harness.change(V3OriginOp::create(f, "a-new", V3ItemKind::file)); break;
      // In name order c5 and the renamed c6 belong to the second page and the moved-out c2 to the
      // first, so both pages are affected across the ops.
      case RaceOp::deleteItem: harness.change(V3OriginOp::deleteItem(children[4])); break;
      case RaceOp::moveIn: harness.change(V3OriginOp::move(incoming, f, "a-in")); break;
      case RaceOp::moveOut: harness.change(V3OriginOp::move(children[1], g, "out")); break;
      case RaceOp::rename: harness.change(V3OriginOp::move(children[5], f, "a-renamed")); break;
    }
    // Pulling at once makes the change reach the store before the next page is written, which is
    // what sets the points apart.
    harness.pull();
  };
  const auto at = [&](RacePoint here) {
    if (point == here) mutate();
  };

  // The listing begins ahead of the first point, so even a change at before meets a folder that is
  // already being listed.
  const auto generation = store.beginListing(f);
  at(RacePoint::before);
  const auto firstPage = originPage(origin, f, std::nullopt, 3);
  at(RacePoint::duringFirst);
  // At duringFirst this page is older than the change the store has just pulled, so its rows must
  // not undo that change.
  store.writePage(firstPage, generation);
  at(RacePoint::between);
  // A missing cursor would make the second read start again from the beginning, and the later
  // points would lose their meaning.
  if (!firstPage.nextCursor) failStoreCheck("expected two pages");
  const auto secondPage = originPage(origin, f, firstPage.nextCursor, 1000);
  at(RacePoint::duringSecond);
  store.writePage(secondPage, generation);
  at(RacePoint::after);
  // Brings the store's anchor level with the origin, so the listing has no reason left to be
  // incomplete.
  harness.pull();

  const auto local = harness.localChildren(f);
  const auto truth = harness.originChildren(f);
  if (local != truth) failStoreCheck("F: local " + sortedNames(local) + " truth " + sortedNames(truth));
  const auto state = store.listingState(f).state;
  if (state != ProviderListingState::complete) failStoreCheck(std::string("state ") + stateName(state));
}

}  // namespace kestrova
