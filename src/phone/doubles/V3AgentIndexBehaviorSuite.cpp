/*
 * Turns a table of named static functions into runnable checks and gathers the failures they
 * report. Running a check makes a driver from the factory, then drives its index and its origin or
 * API changes, and the first broken rule ends that check by throwing. The feed checks depend on
 * order: they take an anchor from hello, make their changes, then pull from that anchor, so the
 * feed holds only what came after it. Paging checks hand the cursor or anchor of one answer to the
 * next request and compare what was gathered with what was created.
 */
#include "phone/doubles/V3AgentIndexBehaviorSuite.h"

#include <algorithm>
#include <set>

#include "phone/doubles/V3AgentIndexBehaviorSteps.h"
#include "phone/doubles/V3Expect.h"
#include "core/v3/V3SortKey.h"

namespace kestrova {

using namespace behaviorsteps;

namespace {

// The changes helper has no default budget, unlike list, search and items, so calls that are not
// about the budget pass this one.
constexpr std::int64_t defaultAgentIndexBudget = AgentItemIndex::defaultMaxPlaintextBytes;

// A plain function pointer is enough because the checks are static members and take all they work
// on from the driver argument.
struct NamedOperation {
  const char* name;
  void (*operation)(AgentItemIndexBehaviorDriver&);
};

using Suite = V3AgentIndexBehaviorSuite;
// The order here is the order of checks() and so of the failures from run(). The text is the name
// a failure is reported under and need not equal the function's name.
constexpr NamedOperation namedChecks[] = {
    {"helloShape", &Suite::helloShape},
    {"listPagesEveryChildOnceInKeysetOrder", &Suite::listPaging},
    {"cursorBoundToFolderAndEpoch", &Suite::cursorBinding},
    {"requestLimitsRefused", &Suite::requestLimits},
    {"listUnknownAndFileRefused", &Suite::listRefusals},
    {"firstListingWritesNoRecords", &Suite::firstListingNoRecords},
    {"changesDeduplicatedAscendingBounded", &Suite::changesBounded},
    {"changesRespectPlaintextBudget", &Suite::changesPlaintextBudget},
    {"moveCarriesPreviousParentAndStepsBothVersions", &Suite::moveRecord},
    {"folderDeleteIsOneRecord", &Suite::folderDelete},
    {"burstFoldsIntoFolderChanged", &Suite::burstFolding},
    {"resetForForeignEpochAndBelowFloor", &Suite::resetRules},
    {"revalidateReportsOnlyChangedAndMissing", &Suite::revalidateRules},
    {"mutationEffectsAndRandomIDs", &Suite::mutationEffects},
    {"nameRulesAndConflictsRefused", &Suite::nameRefusals},
    {"itemsWithAncestorsOrdered", &Suite::itemsAncestors},
    {"searchCaseInsensitiveWithAncestors", &Suite::searchRules},
    {"pagingUnderConcurrentMutationsConverges", &Suite::pagingUnderMutations},
    {"listRespectsPlaintextBudget", &Suite::listPlaintextBudget},
    {"itemsRespectPlaintextBudget", &Suite::itemsPlaintextBudget},
    {"searchRespectsPlaintextBudget", &Suite::searchPlaintextBudget},
    {"truncatedCursorAdvancesPastSharedPrefix", &Suite::truncatedCursorAdvances},
};

// Comparing as sets ignores order and hides duplicates, so a caller that must catch a repeated
// item also compares the vector's size.
std::set<std::string> itemIDSet(const std::vector<ItemID>& ids) {
  std::set<std::string> texts;
  for (const auto& id : ids) texts.insert(id.rawValue());
  return texts;
}

}  // namespace

std::vector<V3BehaviorCheck> V3AgentIndexBehaviorSuite::checks(const DriverFactory& makeDriver) {
  std::vector<V3BehaviorCheck> list;
  for (const auto& named : namedChecks) {
    // The factory and the function pointer are captured by value, since a check may run after
    // checks() has returned and its parameter is gone.
    list.emplace_back(named.name, [makeDriver, operation = named.operation] {
      // This local shared pointer keeps the driver alive while the operation works through a plain
      // reference to it.
      const auto driver = makeDriver();
      operation(*driver);
    });
  }
  return list;
}

std::vector<V3BehaviorFailure> V3AgentIndexBehaviorSuite::run(const DriverFactory& makeDriver) {
  std::vector<V3BehaviorFailure> failures;
  for (const auto& check : checks(makeDriver)) {
    // A check hands its exception back as a value, so one failure does not stop the rest: if the
    // second check fails, the third still runs.
    if (auto failure = check.run()) failures.push_back(std::move(*failure));
  }
  return failures;
}

ItemID V3AgentIndexBehaviorSuite::root(Driver& driver) {
  const auto hello = driver.index().hello();
  // Calling front() on an empty vector is undefined, so an index without roots has to end the
  // check here.
  if (hello.roots.empty()) fail("no roots");
  return hello.roots.front().rootItemID;
}

void V3AgentIndexBehaviorSuite::helloShape(Driver& driver) {
  auto& index = driver.index();
  const auto hello = index.hello();
  require(hello.protocolVersion == 1, "protocolVersion");
  require(hello.anchor.epoch == hello.epoch, "anchor epoch differs from epoch");
  require(!hello.roots.empty(), "no roots");
  std::set<std::string> rootIDs;
  // insert reports false in second when the text is already in the set, which is how a repeated
  // root ID shows.
  for (const auto& root : hello.roots) require(rootIDs.insert(root.rootID.rawValue()).second, "duplicate root IDs");
  // These are upper bounds: an index may announce smaller limits and still pass. 524288 bytes is
  // 512 times 1024.
  require(hello.limits.listMax <= 1000 && hello.limits.responsePlaintextMaxBytes <= 524288, "limits above the contract");
  const auto answer = items(index, {hello.roots.front().rootItemID}, false);
  // The emptiness test comes first, so front() is reached only when the root was really returned.
  require(!answer.items.empty() && !answer.items.front().parentID && answer.items.front().kind == V3ItemKind::folder,
          "root item must be a folder without parent");
  const auto& version = answer.items.front().folderVersion;
  require(version && version->epoch == hello.epoch, "root folder version epoch");
}

void V3AgentIndexBehaviorSuite::listPaging(Driver& driver) {
  auto& index = driver.index();
  const ItemID rootID = root(driver);
  // The files are seeded before the folders, so an index that lists children in seeding order
  // fails the folders-first test further down.
  auto expected = driver.seed(rootID, numbered("File ", 1, 15, ".txt"), V3ItemKind::file);
  const auto folders = driver.seed(rootID, numbered("Folder ", 1, 10), V3ItemKind::folder);
  expected.insert(expected.end(), folders.begin(), folders.end());

  int pageCount = 1;
  std::vector<V3ItemRecord> gathered;
  std::optional<V3Cursor> cursor;
  while (true) {
    const auto page = list(index, rootID, cursor, 10);
    require(page.items.size() <= 10, "page above limit");
    // Besides checking the folder record, this guarantees the folderVersion that the pageAnchor
    // test dereferences below.
    require(page.folder.itemID == rootID && page.folder.folderVersion, "folder record");
    for (const auto& item : page.items) {
      require(item.parentID == rootID && item.rootID == page.folder.rootID, "foreign record in page");
    }
    require(page.pageAnchor.epoch == page.folder.folderVersion->epoch, "pageAnchor epoch");
    if (page.nextCursor) require(page.nextCursor->rawValue().size() <= 256, "cursor length");
    gathered.insert(gathered.end(), page.items.begin(), page.items.end());
    if (!page.nextCursor) break;
    // Guards against a cursor chain that never ends. The count starts at 1 and rises before each
    // further request, so 11 means ten pages were read and the tenth still offered a cursor.
    if (++pageCount == 11) fail("expected 3 pages, got 10");
    cursor = page.nextCursor;
  }
  // 25 children at 10 a page make pages of 10, 10 and 5. A fourth, empty page would fail here, so
  // the last page with items must come without a cursor.
  if (pageCount != 3) fail("expected 3 pages, got " + std::to_string(pageCount));
  // The size catches a child listed twice, which the set comparison would hide; the sets catch a
  // wrong or absent child when the size happens to fit.
  require(gathered.size() == 25 && itemIDSet(idsOf(gathered)) == itemIDSet(expected), "missing or duplicate children");
  for (std::size_t i = 1; i < gathered.size(); ++i) {
    const auto earlier = V3SortKey::make(gathered[i - 1].name, gathered[i - 1].kind);
    const auto later = V3SortKey::make(gathered[i].name, gathered[i].kind);
    // Only a later row that sorts strictly before its neighbour fails; equal keys are accepted in
    // either order.
    require(!V3SortKey::precedes(later, earlier), "not in sort key order");
  }
  // Ten folders were seeded, so they must fill exactly the first ten rows. The size bound keeps
  // the loop within the vector.
  for (std::size_t i = 0; i < gathered.size() && i < 10; ++i) {
    require(gathered[i].kind == V3ItemKind::folder, "folders must come first");
  }
  for (const auto& item : gathered) {
    if (item.kind == V3ItemKind::folder) require(item.folderVersion.has_value(), "folder records need folderVersion");
  }
  for (const auto& item : gathered) {
    if (item.kind == V3ItemKind::file) {
      require(!item.folderVersion && !item.childCount, "file records carry folder fields");
    }
  }
  // Asking for a single row shows that childCount covers the whole folder and not the page: 15
  // files and 10 folders give 25.
  const auto count = list(index, rootID, std::nullopt, 1).folder.childCount;
  if (count != 25) fail("root childCount " + (count ? std::to_string(*count) : std::string("nil")));
}

void V3AgentIndexBehaviorSuite::cursorBinding(Driver& driver) {
  auto& index = driver.index();
  const ItemID rootID = root(driver);
  const auto folders = driver.seed(rootID, {"A", "B"}, V3ItemKind::folder);
  // These references point into the local vector folders, which outlives their use.
  const ItemID& a = element(folders, 0, "seeded folder A");
  const ItemID& b = element(folders, 1, "seeded folder B");
  driver.seed(a, {"1", "2", "3"}, V3ItemKind::file);
  driver.seed(b, {"1", "2", "3"}, V3ItemKind::file);

  // One row out of three leaves two unread, so a next cursor is due. The refusals below all start
  // from this valid cursor of folder A.
  const auto cursor = list(index, a, std::nullopt, 1).nextCursor;
  require(cursor.has_value(), "expected a next cursor");
  V3Expect::error(V3ErrorCode::cursorInvalid, std::nullopt, "cursor of another folder",
                  [&] { list(index, b, cursor, 1); });
  std::string tampered = cursor->rawValue();
  char& middle = tampered[tampered.size() / 2];
  // Swapping to B when the character is already A makes sure the text really changes, while its
  // length stays the same.
  middle = middle == 'A' ? 'B' : 'A';
  V3Expect::error(V3ErrorCode::cursorInvalid, std::nullopt, "tampered cursor", [&] {
    // A text the wire could not carry as a cursor is refused before the index sees it.
    const auto tamperedCursor = V3Cursor::fromRawValue(tampered);
    // Text that cannot be parsed as a cursor raises the same code the index would, so refusal at
    // either stage satisfies the check.
    if (!tamperedCursor) throw V3Error(V3ErrorCode::cursorInvalid);
    list(index, a, tamperedCursor, 1);
  });
  // The limit of 200 is within the accepted range for search, so the refusal has to come from the
  // list cursor.
  V3Expect::error(V3ErrorCode::cursorInvalid, std::nullopt, "search cursor", [&] { search(index, "1", 200, cursor); });
}

// Limits are tried just outside their range, 0 below and one above the maximum, and must be
// refused with limitExceeded rather than cut down to fit.
void V3AgentIndexBehaviorSuite::requestLimits(Driver& driver) {
  auto& index = driver.index();
  const ItemID rootID = root(driver);
  const V3Anchor start = index.hello().anchor;
  const auto unknownIDs = [](int count) {
    std::vector<ItemID> ids;
    for (int n = 0; n < count; ++n) ids.emplace_back("item-" + std::to_string(n));
    return ids;
  };
  const auto refusesLimit = [](const std::string& label, const std::function<void()>& attempt) {
    V3Expect::error(V3ErrorCode::limitExceeded, std::nullopt, label, attempt);
  };
  refusesLimit("list 0", [&] { list(index, rootID, std::nullopt, 0); });
  refusesLimit("list 1001", [&] { list(index, rootID, std::nullopt, 1001); });
  refusesLimit("changes 2001", [&] { changes(index, start, 2001, defaultAgentIndexBudget); });
  refusesLimit("changes 0", [&] { changes(index, start, 0, defaultAgentIndexBudget); });
  refusesLimit("items 201", [&] { items(index, unknownIDs(201), false); });
  refusesLimit("revalidate 1001", [&] {
    // One claim repeated 1001 times is enough, because the limit is on the number of entries and
    // not on distinct folders.
    const V3FolderVersionClaim claim{.folderID = rootID, .version = V3FolderVersion(start.epoch, 0)};
    index.revalidate(V3RevalidateRequest{.folders = std::vector<V3FolderVersionClaim>(1001, claim)});
  });
  refusesLimit("search 201", [&] { search(index, "x", 201); });
  // The other side of the items limit: 200 unknown identifiers are accepted, and each comes back
  // as missing instead of failing the request.
  require(items(index, unknownIDs(200), false).missing.size() == 200, "items at the 200 boundary must be accepted");
}

void V3AgentIndexBehaviorSuite::listRefusals(Driver& driver) {
  auto& index = driver.index();
  // The vector from seed is a temporary that dies at the end of this statement, so the element is
  // copied rather than held by reference.
  const ItemID file = element(driver.seed(root(driver), {"a.txt"}, V3ItemKind::file), 0, "seeded file");
  V3Expect::error(V3ErrorCode::notFound, std::nullopt, "unknown folder",
                  [&] { list(index, ItemID("item-unknown"), std::nullopt, 1000); });
  // An item that exists but is a file gets its own code, distinct from the notFound of an unknown
  // identifier.
  V3Expect::error(V3ErrorCode::notAFolder, std::nullopt, "file", [&] { list(index, file, std::nullopt, 1000); });
  V3Expect::error(V3ErrorCode::notFound, std::nullopt, "originURL", [&] { index.originURL(ItemID("item-unknown")); });
}

void V3AgentIndexBehaviorSuite::firstListingNoRecords(Driver& driver) {
  auto& index = driver.index();
  const ItemID rootID = root(driver);
  // Taken before seeding, so a record written by the seeding or by the first listings would show
  // up in the pull below.
  const V3Anchor start = index.hello().anchor;
  const auto folders = driver.seed(rootID, {"A", "B"}, V3ItemKind::folder);
  const ItemID a = element(folders, 0, "seeded folder A");
  driver.seed(a, numbered("f", 1, 20), V3ItemKind::file);

  listFully(index, rootID);
  listFully(index, a);
  const auto feed = changes(index, start, 2000, defaultAgentIndexBudget);
  // A reset would also come without the expected records, so an empty change list alone does not
  // prove that nothing was written.
  if (feed.reset || !feed.changes.empty() || feed.moreComing) {
    fail("first listings wrote " + std::to_string(feed.changes.size()) + " records");
  }
  require(index.hello().anchor == start, "high-water moved without records");
  const auto again = listFully(index, a);
  // Rows that entered the index without a feed record must carry a seq no higher than the anchor
  // that was current before they were listed.
  require(element(again, 0, "listed row").seq <= start.seq, "first-listed row seq above high-water");
}

void V3AgentIndexBehaviorSuite::changesBounded(Driver& driver) {
  auto& index = driver.index();
  const ItemID rootID = root(driver);
  const V3Anchor start = index.hello().anchor;
  // The order of the four batches matters: a is created first but updated again after b, so its
  // latest seq is the higher one.
  const ItemID a = element(driver.originBatch({V3OriginOp::create(rootID, "a.txt", V3ItemKind::file)}), 0, "created a");
  driver.originBatch({V3OriginOp::update(a, 1, "sha256-1")});
  const ItemID b = element(driver.originBatch({V3OriginOp::create(rootID, "b.txt", V3ItemKind::file)}), 0, "created b");
  driver.originBatch({V3OriginOp::update(a, 2, "sha256-2")});

  const auto all = changes(index, start, 2000, defaultAgentIndexBudget);
  const auto returned = idsOfChanges(all.changes);
  // Four changes fold into two records. Item a moves behind b because its record takes the seq of
  // its last update, giving b, a and not a, b.
  if (returned != std::vector<ItemID>{b, a}) fail("one record per item, ascending seq: " + bracketed(returned));
  require(!all.changes.empty() && all.changes.back().item && all.changes.back().item->size == 2, "latest record wins");
  require(index.hello().anchor == all.anchor && !all.moreComing && !all.reset, "anchor/moreComing");
  for (const auto& change : all.changes) {
    require(change.item && change.item->seq == change.seq, "record seq equals change seq");
  }
  // With a limit of 1 the first pull ends after one of the two records, and its anchor must lead
  // the second pull to the other.
  const auto first = changes(index, start, 1, defaultAgentIndexBudget);
  require(first.changes.size() == 1 && first.moreComing, "limit 1 must leave moreComing");
  const auto second = changes(index, first.anchor, 2000, defaultAgentIndexBudget);
  auto paged = idsOfChanges(first.changes);
  for (const auto& id : idsOfChanges(second.changes)) paged.push_back(id);
  require(itemIDSet(paged) == itemIDSet({a, b}) && !second.moreComing, "paged changes lost an item");
  const V3Change* latestOfA = nullptr;
  for (const auto& change : second.changes) {
    if (change.itemID == a) {
      latestOfA = &change;
      break;
    }
  }
  // Size 2 comes from the second update; size 1 would mean the paged pull returned an older state
  // of a.
  require(latestOfA && latestOfA->item && latestOfA->item->size == 2, "paged changes lost the latest record");
  // Pulling from the final anchor must give nothing and return the same anchor, so a caller that
  // is up to date stays where it is.
  const auto caughtUp = changes(index, all.anchor, 2000, defaultAgentIndexBudget);
  require(caughtUp.changes.empty() && caughtUp.anchor == all.anchor && !caughtUp.moreComing, "caught-up pull");
}

void V3AgentIndexBehaviorSuite::changesPlaintextBudget(Driver& driver) {
  auto& index = driver.index();
  const ItemID rootID = root(driver);
  const V3Anchor start = index.hello().anchor;
  for (int i = 0; i < 20; ++i) {
    // One create per batch keeps the twenty from counting as a single burst in this folder, which
    // could be folded into one record.
    driver.originBatch({V3OriginOp::create(rootID, "file-" + std::to_string(i) + ".txt", V3ItemKind::file)});
  }
  const auto first = changes(index, start, 1000, 2048);
  // The row limit of 1000 cannot bind with 20 records, so only the budget can shorten the page. It
  // must still hold at least one record, or paging would make no progress.
  if (first.changes.empty() || first.changes.size() > 19 || !first.moreComing) {
    fail("budget ignored (" + std::to_string(first.changes.size()) + ")");
  }
  // Measures the whole encoded envelope, not just the records. An answer that cannot be encoded
  // counts as the largest value and fails too.
  const auto size = wireSize(first);
  if (size > 2048) fail("response above the plaintext budget (" + std::to_string(size) + ")");
  auto seen = itemIDSet(idsOfChanges(first.changes));
  V3ChangesResponse page = first;
  // At least one record came with the first page, so at most 19 remain and 40 pulls are ample even
  // at one record each. The bound ends the loop if moreComing never clears.
  for (int pull = 0; pull < 40 && page.moreComing; ++pull) {
    page = changes(index, page.anchor, 1000, 2048);
    for (const auto& id : idsOfChanges(page.changes)) seen.insert(id.rawValue());
  }
  if (seen.size() != 20) fail("budgeted paging lost records (" + std::to_string(seen.size()) + ")");
}

void V3AgentIndexBehaviorSuite::moveRecord(Driver& driver) {
  auto& index = driver.index();
  const ItemID rootID = root(driver);
  const auto folders = driver.seed(rootID, {"A", "B"}, V3ItemKind::folder);
  const ItemID a = element(folders, 0, "seeded folder A");
  const ItemID b = element(folders, 1, "seeded folder B");
  const ItemID x = element(driver.seed(a, {"x.txt"}, V3ItemKind::file), 0, "seeded file x.txt");
  driver.seed(b, {"y.txt"}, V3ItemKind::file);
  const V3Anchor start = index.hello().anchor;
  // The folder versions have to be read before the move, since the effect's before values are
  // compared with them.
  std::vector<V3FolderVersion> versions;
  for (const auto& item : list(index, rootID, std::nullopt, 1000).items) {
    if (item.folderVersion) versions.push_back(*item.folderVersion);
  }

  const auto effect = driver.apiMove(x, b, "x.txt");
  require(effect.op == V3ChangeOp::moved && effect.itemID == x && effect.item && effect.item->parentID == b,
          "move effect");
  std::vector<ItemID> stepped;
  for (const auto& step : effect.folders) stepped.push_back(step.folderID);
  require(itemIDSet(stepped) == itemIDSet({a, b}), "move must step both parents");
  for (const auto& step : effect.folders) {
    // The before version must be one that the listing showed ahead of the move, and after must
    // carry the seq of the move itself.
    const bool knownBefore = std::find(versions.begin(), versions.end(), step.before) != versions.end();
    require(step.after.seq == effect.seq && knownBefore, "folder steps before/after");
  }
  const auto feed = changes(index, start, 2000, defaultAgentIndexBudget);
  require(feed.changes.size() == 1, "one record for a move");
  const auto& change = feed.changes.front();
  // One record tells both sides of the move: the new parent in parentID and the old one in
  // previousParentID.
  require(change.op == V3ChangeOp::moved && change.parentID == b && change.previousParentID == a, "moved record parents");
  // The parent stays b and only the name differs, so this counts as an update and steps one folder
  // instead of two.
  const auto rename = driver.apiMove(x, b, "renamed.txt");
  require(rename.op == V3ChangeOp::updated && rename.folders.size() == 1,
          "rename in place is updated with one folder step");
}

void V3AgentIndexBehaviorSuite::folderDelete(Driver& driver) {
  auto& index = driver.index();
  const ItemID rootID = root(driver);
  const ItemID big = element(driver.seed(rootID, {"Big"}, V3ItemKind::folder), 0, "seeded folder Big");
  const ItemID sub = element(driver.seed(big, {"Sub"}, V3ItemKind::folder), 0, "seeded folder Sub");
  const auto files = driver.seed(sub, numbered("f", 1, 5), V3ItemKind::file);
  const V3Anchor start = index.hello().anchor;

  const auto effect = driver.apiDelete(big);
  require(effect.op == V3ChangeOp::deleted && !effect.item && effect.itemID == big, "delete effect");
  const auto feed = changes(index, start, 2000, defaultAgentIndexBudget);
  // Seven items disappear, but only the top folder gets a record; a reader of the feed has to drop
  // the descendants itself.
  if (feed.changes.size() != 1) fail("folder delete wrote " + std::to_string(feed.changes.size()) + " records");
  const auto& tombstone = feed.changes.front();
  require(tombstone.op == V3ChangeOp::deleted && !tombstone.item && tombstone.parentID == rootID &&
              tombstone.itemID == big,
          "tombstone shape");
  std::vector<ItemID> gone{big, sub};
  gone.insert(gone.end(), files.begin(), files.end());
  const auto answer = items(index, gone, false);
  // Seven is Big, Sub and the five files. Asking by identifier shows that the descendants are gone
  // from the index although the feed did not name them.
  require(answer.items.empty() && answer.missing.size() == 7, "descendants still present");
  V3Expect::error(V3ErrorCode::conflict, "rootItem", "delete root", [&] { driver.apiDelete(rootID); });
}

void V3AgentIndexBehaviorSuite::burstFolding(Driver& driver) {
  auto& index = driver.index();
  const ItemID rootID = root(driver);
  const ItemID folder = element(driver.seed(rootID, {"node"}, V3ItemKind::folder), 0, "seeded folder node");
  const V3Anchor start = index.hello().anchor;
  const int threshold = driver.burstThreshold();

  std::vector<V3OriginOp> burst;
  // The inclusive bound makes threshold + 1 creates, the smallest batch that must fold: a
  // threshold of 50 gives m0 to m50, 51 files.
  for (int i = 0; i <= threshold; ++i) {
    burst.push_back(V3OriginOp::create(folder, "m" + std::to_string(i) + ".js", V3ItemKind::file));
  }
  const auto created = driver.originBatch(burst);
  const auto feed = changes(index, start, 2000, defaultAgentIndexBudget);
  if (feed.changes.size() != 1) fail("burst wrote " + std::to_string(feed.changes.size()) + " records");
  const auto& folded = feed.changes.front();
  require(folded.op == V3ChangeOp::folderChanged && folded.itemID == folder && folded.parentID == rootID,
          "folderChanged shape");
  require(folded.item && folded.item->folderVersion && folded.item->folderVersion->seq == folded.seq,
          "folded folder version");
  // The folded record does not name the new files, so listing the folder is how they are found,
  // with the record's seq on every row.
  const auto listed = listFully(index, folder);
  require(itemIDSet(idsOf(listed)) == itemIDSet(created), "folded items listed");
  for (const auto& row : listed) require(row.seq == folded.seq, "folded rows take the record's seq");

  // A new anchor keeps the folded record out of the second pull, and the n names do not collide
  // with the m files already in the folder.
  const V3Anchor afterBurst = index.hello().anchor;
  std::vector<V3OriginOp> atThreshold;
  for (int i = 0; i < threshold; ++i) {
    atThreshold.push_back(V3OriginOp::create(folder, "n" + std::to_string(i) + ".js", V3ItemKind::file));
  }
  driver.originBatch(atThreshold);
  const auto unfolded = changes(index, afterBurst, 2000, defaultAgentIndexBudget);
  // Exactly threshold creates must stay separate records, so folding starts above the threshold
  // and not at it.
  require(static_cast<std::int64_t>(unfolded.changes.size()) == driver.burstThreshold(),
          "threshold itself must not fold");
}

}  // namespace kestrova
