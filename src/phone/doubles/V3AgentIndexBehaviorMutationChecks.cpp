// Checks 12 to 22 of the agent-index suite: feed resets, revalidation, API mutations, name
// refusals, items and search, convergence under concurrent changes, byte budgets and long prefixes.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <map>
#include <set>

#include "phone/doubles/V3AgentIndexBehaviorSteps.h"
#include "phone/doubles/V3AgentIndexBehaviorSuite.h"
#include "phone/doubles/V3Expect.h"
#include "core/v3/V3NameProblem.h"
#include "core/v3/V3SortKey.h"

namespace kestrova {

using namespace behaviorsteps;

namespace {

constexpr std::int64_t defaultBudget = AgentItemIndex::defaultMaxPlaintextBytes;
// Used to fetch a complete answer first; the budget checks then derive their smaller limits from
// its measured size.
constexpr std::int64_t unboundedBudget = std::numeric_limits<std::int64_t>::max();

// A set hides order and repetition, so checks that care about duplicates compare the element count
// as well.
std::set<std::string> idSet(const std::vector<ItemID>& ids) {
  std::set<std::string> texts;
  for (const auto& id : ids) texts.insert(id.rawValue());
  return texts;
}

// `number` written as "%03d-" followed by `fill` repeated `count` times and `suffix`.
std::string paddedName(int number, char fill, int count, const std::string& suffix) {
  char head[32];
  // Padding to three digits makes text order equal number order up to 999: 7 becomes "007-" and 29
  // becomes "029-". The buffer has room for any int.
  std::snprintf(head, sizeof head, "%03d-", number);
  return head + std::string(static_cast<std::size_t>(count), fill) + suffix;
}

std::vector<std::string> rawValues(const std::vector<ItemID>& ids) {
  std::vector<std::string> texts;
  for (const auto& id : ids) texts.push_back(id.rawValue());
  return texts;
}

std::string printedClaims(const std::vector<V3FolderVersionClaim>& claims) {
  std::vector<std::string> texts;
  for (const auto& claim : claims) texts.push_back(claim.folderID.rawValue() + " " + claim.version.description());
  return printed(texts);
}

bool isHexDigits(std::string_view text) {
  // The cast is needed because isxdigit is undefined for negative char values. Empty text passes,
  // so callers have to check the length themselves.
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

// Walks the anchor through each case of the change feed. The two creations take the seqs right
// after start, which gives the journal a known content to compact and serve.
void V3AgentIndexBehaviorSuite::resetRules(Driver& driver) {
  auto& index = driver.index();
  const ItemID rootID = root(driver);
  const V3Anchor start = index.hello().anchor;
  driver.originBatch({V3OriginOp::create(rootID, "a", V3ItemKind::file)});
  driver.originBatch({V3OriginOp::create(rootID, "b", V3ItemKind::file)});

  // The seq is a valid one, so only the epoch can cause this reset. Nothing is mutated before the
  // next hello, so the anchor in the answer must equal the one read there.
  const auto foreign = changes(index, V3Anchor("0-foreign", start.seq), 100, defaultBudget);
  const auto current = index.hello().anchor;
  require(foreign.reset && foreign.changes.empty() && foreign.anchor == current, "foreign epoch must reset");
  const auto above = changes(index, V3Anchor(start.epoch, start.seq + 1000), 100, defaultBudget);
  require(above.reset && above.changes.empty(), "anchor above high-water must reset");
  // Moves the floor one past start. The anchor start now lies below it and must reset, while
  // start.seq + 1 lies exactly on it and is served with the one change after it, the creation of
  // "b".
  driver.compactJournal(start.seq + 1);
  const auto below = changes(index, start, 2000, defaultBudget);
  require(below.reset && below.changes.empty(), "anchor below the floor must reset");
  const auto atFloor = changes(index, V3Anchor(start.epoch, start.seq + 1), 2000, defaultBudget);
  require(!atFloor.reset && atFloor.changes.size() == 1, "anchor at the floor is served");
}

void V3AgentIndexBehaviorSuite::revalidateRules(Driver& driver) {
  auto& index = driver.index();
  const ItemID rootID = root(driver);
  const auto folders = driver.seed(rootID, {"A", "B"}, V3ItemKind::folder);
  const ItemID a = element(folders, 0, "seeded folder A");
  const ItemID b = element(folders, 1, "seeded folder B");

  std::vector<V3FolderVersionClaim> claims;
  for (const auto& record : listFully(index, rootID)) {
    // Only records that carry a folder version can be claimed. The claims keep the listing order,
    // which the use of claims[0] for A and claims[1] for B below depends on.
    if (record.folderVersion) claims.push_back({.folderID = record.itemID, .version = *record.folderVersion});
  }
  require(claims.size() == 2, "folder versions in list");
  const auto unchanged = index.revalidate(V3RevalidateRequest{.folders = claims});
  require(unchanged.changed.empty() && unchanged.missing.empty(), "unchanged folders reported");

  driver.originBatch({V3OriginOp::create(b, "new.txt", V3ItemKind::file)});
  // Three claims for three outcomes: B's version is out of date after the creation, A's has the
  // right seq but a foreign epoch, and the last folder does not exist. The first two belong in
  // changed, the third in missing.
  const auto answer = index.revalidate(V3RevalidateRequest{.folders = {
      claims[1],
      {.folderID = a, .version = V3FolderVersion("0-foreign", claims[0].version.seq)},
      {.folderID = ItemID("item-gone"), .version = claims[0].version},
  }});
  std::vector<ItemID> changedIDs;
  for (const auto& claim : answer.changed) changedIDs.push_back(claim.folderID);
  if (idSet(changedIDs) != idSet({a, b})) fail("changed: " + printedClaims(answer.changed));
  if (answer.missing != std::vector<ItemID>{ItemID("item-gone")}) fail("missing: " + printed(rawValues(answer.missing)));
  // A fresh listing supplies B's current version to compare with. The claim sent above held the
  // old one, so an answer that merely echoed it would fail.
  const auto listedB = list(index, b, std::nullopt, 1000).folder.folderVersion;
  const auto reportedB = std::find_if(answer.changed.begin(), answer.changed.end(),
                                      [&](const V3FolderVersionClaim& claim) { return claim.folderID == b; });
  // The test against end() comes first, because the iterator may be dereferenced only when B was
  // reported.
  require(reportedB != answer.changed.end() && std::optional(reportedB->version) == listedB,
          "changed carries the current version");
}

void V3AgentIndexBehaviorSuite::mutationEffects(Driver& driver) {
  auto& index = driver.index();
  const ItemID rootID = root(driver);
  const V3Anchor start = index.hello().anchor;
  // One row is enough here, since only the record of the folder itself is needed. It must be read
  // before the creation, as it is the expected start of the folder step.
  const auto rootVersion = list(index, rootID, std::nullopt, 1).folder.folderVersion;
  require(rootVersion.has_value(), "root folder record without folderVersion");

  const auto first = driver.apiCreate(rootID, "Notes", V3ItemKind::folder);
  require(first.item.has_value(), "create effect without item");
  const auto& record = *first.item;
  // A creation takes exactly one seq, so the first one after start must be start.seq + 1.
  require(first.op == V3ChangeOp::created && first.itemID == record.itemID && first.seq == start.seq + 1,
          "create effect op/seq");
  require(record.seq == first.seq && record.parentID == rootID && record.folderVersion, "created record");
  const std::string& id = record.itemID.rawValue();
  // 32 bytes give 64 hex digits, so the full length is 69. The length is tested first, which also
  // keeps substr(5) within the text.
  require(id.size() == 5 + 64 && id.starts_with("item-") && isHexDigits(std::string_view(id).substr(5)),
          "ID must be item- + 32 random bytes hex");
  // The step has to run from the version listed before the creation to one made of the same epoch
  // and the seq of the creation itself.
  const V3FolderVersionStep expectedStep{
      .folderID = rootID, .before = *rootVersion, .after = V3FolderVersion(start.epoch, first.seq)};
  require(first.folders == std::vector<V3FolderVersionStep>{expectedStep}, "root folder step");

  const auto second = driver.apiCreate(rootID, "Other", V3ItemKind::folder);
  // The check above demands exactly one step in the first effect, so firstAfter has a value and a
  // second effect without steps cannot match it.
  const auto firstAfter = first.folders.empty() ? std::nullopt : std::optional(first.folders.front().after);
  const auto secondBefore = second.folders.empty() ? std::nullopt : std::optional(second.folders.front().before);
  require(second.itemID != record.itemID && secondBefore == firstAfter, "second step starts where the first ended");

  std::vector<V3ChangeOp> ops;
  // Reading from start must give the two creations and nothing else. The version change of the
  // root is therefore carried by the effects, not by feed records of its own.
  for (const auto& change : changes(index, start, 2000, defaultBudget).changes) ops.push_back(change.op);
  require(ops == std::vector<V3ChangeOp>{V3ChangeOp::created, V3ChangeOp::created},
          "API mutations journal one record each");
}

// Seeds Report with Inner inside it, then tries one forbidden operation at a time and compares the
// error code, plus its detail where one is given.
void V3AgentIndexBehaviorSuite::nameRefusals(Driver& driver) {
  const ItemID rootID = root(driver);
  const ItemID report = element(driver.seed(rootID, {"Report"}, V3ItemKind::folder), 0, "seeded folder Report");
  const ItemID inner = element(driver.seed(report, {"Inner"}, V3ItemKind::folder), 0, "seeded folder Inner");

  struct Refusal {
    std::string name;
    V3ItemKind kind;
    V3NameProblem problem;
  };
  const Refusal refusals[] = {
      {"", V3ItemKind::file, V3NameProblem::empty},
      {"..", V3ItemKind::folder, V3NameProblem::dotName},
      {"a/b", V3ItemKind::file, V3NameProblem::forbiddenCharacter},
      {std::string(256, 'a'), V3ItemKind::file, V3NameProblem::tooLong},
      {".secret", V3ItemKind::file, V3NameProblem::hidden},
      {"node_modules", V3ItemKind::folder, V3NameProblem::excluded},
  };
  // Each row is built to break a single naming rule, and the raw value of that problem is expected
  // as the detail of the error.
  for (const auto& refusal : refusals) {
    const std::string problem(rawValue(refusal.problem));
    V3Expect::error(V3ErrorCode::nameInvalid, problem, "create " + problem,
                    [&] { driver.apiCreate(rootID, refusal.name, refusal.kind); });
  }
  // No error is expected here: a file may be called "build", in contrast to the refused folder
  // name "node_modules" above.
  driver.apiCreate(rootID, "build", V3ItemKind::file);

  V3Expect::error(V3ErrorCode::nameExists, std::nullopt, "case-insensitive duplicate",
                  [&] { driver.apiCreate(rootID, "REPORT", V3ItemKind::folder); });
  // The parent stays the same, so this move is a pure rename and only the new name can be the
  // reason for the refusal.
  V3Expect::error(V3ErrorCode::nameInvalid, "excluded", "rename to excluded",
                  [&] { driver.apiMove(inner, report, "DerivedData"); });
  // The target is the folder's own child and the name is unchanged, which leaves the cycle as the
  // only conflict.
  V3Expect::error(V3ErrorCode::conflict, "cycle", "move into descendant", [&] { driver.apiMove(report, inner, "Report"); });
  // The first creation is valid and only provides a file to use as parent. Were it to fail with
  // another code, the check would not pass by accident.
  V3Expect::error(V3ErrorCode::notAFolder, std::nullopt, "create under a file", [&] {
    const auto plain = driver.apiCreate(rootID, "plain.txt", V3ItemKind::file);
    driver.apiCreate(plain.itemID, "x", V3ItemKind::file);
  });
  V3Expect::error(V3ErrorCode::notFound, std::nullopt, "create under unknown",
                  [&] { driver.apiCreate(ItemID("item-none"), "x", V3ItemKind::file); });
}

void V3AgentIndexBehaviorSuite::itemsAncestors(Driver& driver) {
  auto& index = driver.index();
  const ItemID rootID = root(driver);
  const ItemID a = element(driver.seed(rootID, {"A"}, V3ItemKind::folder), 0, "seeded folder A");
  const ItemID b = element(driver.seed(a, {"B"}, V3ItemKind::folder), 0, "seeded folder B");
  const ItemID f = element(driver.seed(b, {"f.txt"}, V3ItemKind::file), 0, "seeded file f.txt");

  const auto withAncestors = items(index, {f, ItemID("item-missing")}, true);
  const auto answered = idsOf(withAncestors.items);
  // The order matters here, so vectors are compared: the requested item first, then its ancestors
  // from the nearest folder up to the root. The unknown ID must not spoil the rest of the answer.
  if (answered != std::vector<ItemID>{f, b, a, rootID}) fail("order: " + printed(rawValues(answered)));
  require(withAncestors.missing == std::vector<ItemID>{ItemID("item-missing")}, "missing");
  require(idsOf(items(index, {f, f}, false).items) == std::vector<ItemID>{f}, "duplicate IDs answered once");
}

void V3AgentIndexBehaviorSuite::searchRules(Driver& driver) {
  auto& index = driver.index();
  const ItemID rootID = root(driver);
  const ItemID projects = element(driver.seed(rootID, {"Projects"}, V3ItemKind::folder), 0, "seeded folder Projects");
  // Two of the three names contain the query in different letter case, and the third serves the
  // query that the cursor does not belong to.
  const auto files = driver.seed(projects, {"Budget 2026.xlsx", "budget-old.xlsx", "Notes.txt"}, V3ItemKind::file);
  const std::vector<ItemID> budgets{element(files, 0, "seeded file"), element(files, 1, "seeded file")};

  const auto answer = search(index, "BUDGET", 200);
  std::vector<ItemID> hitIDs;
  std::vector<std::string> hitNames;
  for (const auto& hit : answer.hits) {
    hitIDs.push_back(hit.item.itemID);
    hitNames.push_back(hit.item.name);
  }
  if (idSet(hitIDs) != idSet(budgets)) fail("hits: " + printed(hitNames));
  for (const auto& hit : answer.hits) {
    require(hit.ancestorIDs == std::vector<ItemID>{projects, rootID}, "ancestorIDs nearest first");
  }
  // Both hits lie in the same folder, so their two ancestors must appear once each and not four
  // times in total. The size is checked too, because the set alone would hide repeats.
  require(answer.ancestors.size() == 2 && idSet(idsOf(answer.ancestors)) == idSet({projects, rootID}),
          "ancestors deduplicated");

  // Two hits at one per page force a cursor, and the second page has to bring the other hit for
  // the sets to match.
  const auto firstPage = search(index, "budget", 1);
  require(firstPage.nextCursor.has_value(), "search page cursor");
  const auto secondPage = search(index, "budget", 1, firstPage.nextCursor);
  std::vector<ItemID> paged;
  for (const auto& page : {firstPage, secondPage}) {
    for (const auto& hit : page.hits) paged.push_back(hit.item.itemID);
  }
  require(idSet(paged) == idSet(budgets), "search paging");
  // A cursor belongs to the query that produced it; using it with another text must be refused
  // rather than continue at some arbitrary place.
  V3Expect::error(V3ErrorCode::cursorInvalid, std::nullopt, "cursor of another query",
                  [&] { search(index, "notes", 200, firstPage.nextCursor); });
}

// Plays a client that lists a folder while it changes, then replays the feed from an anchor taken
// before the first page. Whatever the pages missed or showed too early, the result must equal a
// fresh listing.
void V3AgentIndexBehaviorSuite::pagingUnderMutations(Driver& driver) {
  auto& index = driver.index();
  const ItemID rootID = root(driver);
  const auto folders = driver.seed(rootID, {"F", "G"}, V3ItemKind::folder);
  const ItemID f = element(folders, 0, "seeded folder F");
  const ItemID g = element(folders, 1, "seeded folder G");
  const auto children = driver.seed(f, numbered("c", 10, 39), V3ItemKind::file);
  const ItemID incoming = element(driver.seed(g, {"incoming"}, V3ItemKind::file), 0, "seeded file incoming");
  // The children start at number 10, so child(39) is element 29 of the 30 seeded files.
  const auto child = [&](int number) { return element(children, static_cast<std::size_t>(number - 10), "seeded child"); };

  // Has to be taken before the first page. A later anchor would leave out mutations that the pages
  // did not show either.
  const V3Anchor start = index.hello().anchor;
  std::int64_t largestPageAnchor = start.seq;
  // The folder as a client rebuilds it: last accepted record per item, and the seq at which an
  // item was last seen leaving, so an older record cannot bring it back.
  std::map<std::string, V3ItemRecord> known;
  std::map<std::string, std::int64_t> departures;
  const auto knownSeq = [&](const std::string& id) {
    // The -1 lets a record with seq 0 through for an item never seen. Otherwise the higher of the
    // held record and the departure counts.
    std::int64_t seq = -1;
    if (auto it = known.find(id); it != known.end()) seq = it->second.seq;
    if (auto it = departures.find(id); it != departures.end()) seq = std::max(seq, it->second);
    return seq;
  };
  const auto take = [&](const V3ItemRecord& record) {
    const std::string& id = record.itemID.rawValue();
    // An equal seq is skipped as well, so a record that arrives by page and again by feed is taken
    // once.
    if (record.seq <= knownSeq(id)) return;
    if (record.parentID == f) {
      known.insert_or_assign(id, record);
    } else {
      // A record with another parent means the item left the folder. Its seq is kept: after a
      // departure at 40, a record with seq 12 can no longer bring the item back.
      known.erase(id);
      departures[id] = record.seq;
    }
  };

  std::optional<V3Cursor> cursor;
  // Thirty children at 7 a page need five pages, so the limit of 20 only stops a cursor that never
  // ends.
  for (int page = 1; page <= 20; ++page) {
    const auto answer = list(index, f, cursor, 7);
    for (const auto& record : answer.items) take(record);
    largestPageAnchor = std::max(largestPageAnchor, answer.pageAnchor.seq);
    if (page == 1) {
      // "a-early" sorts into the part already read, so only the feed can bring it. child(30) is
      // deleted before paging gets to it.
      driver.apiCreate(f, "a-early", V3ItemKind::file);
      driver.apiDelete(child(30));
    } else if (page == 2) {
      // The rename moves the last child from the unread end to the front already passed, so the
      // listing may never show it. The other move brings in a file from G.
      driver.apiMove(child(39), f, "b-renamed");
      driver.apiMove(incoming, f, "z-incoming");
    } else if (page == 3) {
      // child(11) was already listed and now leaves the folder, so the feed has to take it out
      // again.
      driver.apiMove(child(11), g, "gone");
      driver.apiCreate(f, "zz-late", V3ItemKind::file);
    }
    // This cursor was issued before the mutations above, so the next page continues from a
    // position in the older state.
    cursor = answer.nextCursor;
    if (!cursor) break;
  }

  V3ChangesResponse feed = changes(index, start, 2000, defaultBudget);
  while (true) {
    for (const auto& change : feed.changes) {
      const std::string& id = change.itemID.rawValue();
      if (change.op == V3ChangeOp::deleted) {
        const auto it = known.find(id);
        // A known item is removed only by a deletion newer than its record. For an unknown one,
        // such as child(30), there is nothing to erase, but the departure is still noted.
        if (it != known.end() ? change.seq > it->second.seq : change.seq >= 0) {
          known.erase(id);
          departures[id] = change.seq;
        }
      } else if (change.item) {
        // The kind of change is not looked at; the parent and seq in the record decide whether the
        // item enters, stays or leaves.
        take(*change.item);
      }
    }
    if (!feed.moreComing) break;
    feed = changes(index, feed.anchor, 2000, defaultBudget);
  }
  // Pages may already show state up to their anchor. A feed that ended earlier would leave that
  // state without the changes around it.
  require(feed.anchor.seq >= largestPageAnchor, "changes did not reach the largest pageAnchor");

  const auto truth = listFully(index, f);
  std::set<std::string> knownIDs;
  for (const auto& entry : known) knownIDs.insert(entry.first);
  if (knownIDs != idSet(idsOf(truth))) {
    fail("converged set differs: local " + std::to_string(known.size()) + ", truth " + std::to_string(truth.size()));
  }
  for (const auto& record : truth) {
    const auto it = known.find(record.itemID.rawValue());
    // Matching IDs do not prove convergence, since a missed rename such as child(39) keeps its ID
    // and shows only in the name.
    require(it != known.end() && it->second.name == record.name, "stale names after convergence");
  }
}

void V3AgentIndexBehaviorSuite::listPlaintextBudget(Driver& driver) {
  auto& index = driver.index();
  const ItemID folder = element(driver.seed(root(driver), {"Long"}, V3ItemKind::folder), 0, "seeded folder Long");
  std::vector<std::string> names;
  // Each name is 4 + 196 + 4 = 204 characters long, so the names take up much of the answer and
  // the budget can split it.
  for (int i = 0; i < 30; ++i) names.push_back(paddedName(i, 'n', 196, ".txt"));
  const auto seeded = driver.seed(folder, names, V3ItemKind::file);

  const auto whole = list(index, folder, std::nullopt, 1000, unboundedBudget);
  require(whole.items.size() == 30 && !whole.nextCursor, "unbounded page");
  // At a third of the full size the listing cannot fit on fewer than three pages. The row limit of
  // 1000 is far above 30, so only the budget can end a page.
  const std::int64_t budget = wireSize(whole) / 3;

  std::vector<ItemID> collected;
  std::optional<V3Cursor> cursor;
  int pages = 0;
  bool ended = false;
  // With at least one record per page, 30 children take at most 30 pages; 50 is a stop for a
  // cursor that does not advance.
  while (pages < 50 && !ended) {
    const auto page = list(index, folder, cursor, 1000, budget);
    const auto size = wireSize(page);
    if (size > budget) {
      fail("page " + std::to_string(pages) + " is " + std::to_string(size) + " B, budget " + std::to_string(budget) +
           " B");
    }
    require(!page.items.empty(), "empty page before the end");
    for (const auto& item : page.items) collected.push_back(item.itemID);
    ++pages;
    cursor = page.nextCursor;
    ended = !cursor;
  }
  if (ended && pages < 3) fail("budget did not split the listing (" + std::to_string(pages) + " pages)");
  // The count and the set together rule out both a lost child and a repeated one.
  if (collected.size() != 30 || idSet(collected) != idSet(seeded)) {
    fail("pages lost or repeated children (" + std::to_string(collected.size()) + ")");
  }
  // One byte is less than any record needs, yet one must be sent, or the paging could not move on.
  const auto tiny = list(index, folder, std::nullopt, 1000, 1);
  require(tiny.items.size() == 1 && tiny.nextCursor, "a page always carries at least one record");
}

// Builds three branches of four nested folders with a file at the bottom, then asks for the files
// with ancestors under a tight budget, sending deferred IDs again until none are left.
void V3AgentIndexBehaviorSuite::itemsPlaintextBudget(Driver& driver) {
  auto& index = driver.index();
  const ItemID rootID = root(driver);
  std::vector<ItemID> files;
  std::vector<std::vector<ItemID>> chains;
  for (int branch = 0; branch < 3; ++branch) {
    ItemID parent = rootID;
    std::vector<ItemID> chain;
    for (int depth = 0; depth < 4; ++depth) {
      const auto name = paddedName(10 * branch + depth, 'd', 60, "");
      parent = element(driver.seed(parent, {name}, V3ItemKind::folder), 0, "seeded folder");
      // Inserting at the front puts the nearest folder first, and the root is added last after the
      // loop.
      chain.insert(chain.begin(), parent);
    }
    chain.push_back(rootID);
    files.push_back(element(driver.seed(parent, {paddedName(branch, 'n', 196, ".txt")}, V3ItemKind::file), 0,
                            "seeded file"));
    chains.push_back(chain);
  }
  const ItemID unknown("item-unknown-budget");
  std::vector<ItemID> pending = files;
  pending.push_back(unknown);

  const auto whole = items(index, pending, true, unboundedBudget);
  // Sixteen records: 3 files, 3 times 4 folders, and the shared root counted once.
  require(whole.deferred.empty() && whole.missing == std::vector<ItemID>{unknown} && whole.items.size() == 16,
          "unbounded items");
  // One byte below the full size is just enough to rule out answering everything in one pass.
  const std::int64_t budget = wireSize(whole) - 1;

  std::vector<bool> answeredFiles(files.size(), false);
  for (int pass = 0; pass < 10 && !pending.empty(); ++pass) {
    const auto answer = items(index, pending, true, budget);
    const auto size = wireSize(answer);
    if (size > budget) {
      fail("items response " + std::to_string(size) + " B above " + std::to_string(budget) + " B");
    }
    const auto answered = idSet(idsOf(answer.items));
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (!answered.contains(files[i].rawValue())) continue;
      // An answered file must bring its whole chain in the same answer, including folders that an
      // earlier pass has already sent.
      for (const auto& ancestor : chains[i]) {
        require(answered.contains(ancestor.rawValue()), "an answered item came without its ancestors");
      }
      answeredFiles[i] = true;
    }
    const auto missing = idSet(answer.missing);
    for (const auto& deferred : answer.deferred) {
      // A deferred ID is one to ask for again, so it may not also be answered or reported missing.
      require(!answered.contains(deferred.rawValue()) && !missing.contains(deferred.rawValue()), "deferred overlaps");
    }
    if (pass == 0) {
      // The unknown ID is settled as missing in the first pass. It is not deferred, so later
      // passes no longer ask for it.
      require(!answer.deferred.empty() && answer.missing == std::vector<ItemID>{unknown},
              "the budget did not defer anything");
    }
    pending = answer.deferred;
  }
  const bool allAnswered = std::all_of(answeredFiles.begin(), answeredFiles.end(), [](bool done) { return done; });
  // An empty pending list would also result if an ID were silently dropped, so the flag of each
  // file is checked too.
  require(pending.empty() && allAnswered, "deferred items never answered");
}

void V3AgentIndexBehaviorSuite::searchPlaintextBudget(Driver& driver) {
  auto& index = driver.index();
  const ItemID folder = element(driver.seed(root(driver), {"Search"}, V3ItemKind::folder), 0, "seeded folder Search");
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back(paddedName(i, 'n', 196, "-match.txt"));
  const auto seeded = driver.seed(folder, names, V3ItemKind::file);

  // The query is in upper case here and in lower case in the paging below; both must find the same
  // 20 names.
  const auto whole = search(index, "-MATCH", 200, std::nullopt, unboundedBudget);
  if (whole.hits.size() != 20 || whole.nextCursor) fail("unbounded search (" + std::to_string(whole.hits.size()) + ")");
  const std::int64_t budget = wireSize(whole) / 3;

  std::vector<ItemID> collected;
  std::optional<V3Cursor> cursor;
  int pages = 0;
  bool ended = false;
  while (pages < 50 && !ended) {
    const auto page = search(index, "-match", 200, cursor, budget);
    const auto size = wireSize(page);
    if (size > budget) fail("search page " + std::to_string(size) + " B above " + std::to_string(budget) + " B");
    // Built anew for each page: a page has to carry the ancestors of its own hits, even if an
    // earlier page already contained the same folders.
    const auto ancestorIDs = idSet(idsOf(page.ancestors));
    for (const auto& hit : page.hits) {
      for (const auto& ancestor : hit.ancestorIDs) {
        require(ancestorIDs.contains(ancestor.rawValue()), "hit without its ancestor records");
      }
      collected.push_back(hit.item.itemID);
    }
    ++pages;
    cursor = page.nextCursor;
    ended = !cursor;
  }
  // A third of the full size needs at least three pages, and the count with the set shows that
  // each hit came exactly once.
  if ((ended && pages < 3) || collected.size() != 20 || idSet(collected) != idSet(seeded)) {
    fail("search paging under the budget (" + std::to_string(pages) + " pages, " + std::to_string(collected.size()) +
         " hits)");
  }
}

void V3AgentIndexBehaviorSuite::truncatedCursorAdvances(Driver& driver) {
  auto& index = driver.index();
  std::string prefix;
  // Ten syllables five times make a prefix of 50 that all names share. They differ only in the
  // number after it, so a position cut off inside the prefix would fit every row.
  for (int i = 0; i < 5; ++i) prefix += "가나다라마바사아자차";
  std::vector<std::string> names;
  for (int i = 0; i < 25; ++i) {
    char tail[32];
    // Two digits keep 00 to 24 in text order, so the order of seeding is also the expected order
    // of the listing.
    std::snprintf(tail, sizeof tail, "-%02d.txt", i);
    names.push_back(prefix + tail);
  }
  require(V3SortKey::make(names.front(), V3ItemKind::file).size() > 128, "names too short for the test");
  const ItemID folder = element(driver.seed(root(driver), {"Korean"}, V3ItemKind::folder), 0, "seeded folder Korean");
  const auto expected = driver.seed(folder, names, V3ItemKind::file);

  // Pages until one carries no cursor, at most `maxPages`; the identifiers in order and the count.
  struct Paged {
    std::vector<ItemID> ids;
    int pages = 0;
    bool ended = false;
  };
  // The cursor is passed by value, so the loop can advance its own copy and the caller's stays as
  // it was.
  const auto pageList = [&](std::optional<V3Cursor> cursor, int maxPages) {
    Paged paged;
    while (paged.pages < maxPages && !paged.ended) {
      const auto page = list(index, folder, cursor, 4);
      for (const auto& item : page.items) paged.ids.push_back(item.itemID);
      ++paged.pages;
      cursor = page.nextCursor;
      paged.ended = !cursor;
    }
    return paged;
  };

  const auto listed = pageList(std::nullopt, 40);
  // 25 children at 4 a page make six full pages and one with a single row.
  if (listed.pages != 7) fail("expected 7 pages, got " + std::to_string(listed.pages) + " (a stuck cursor repeats pages)");
  if (listed.ids != expected) fail("every child exactly once, in order (" + std::to_string(listed.ids.size()) + ")");

  Paged searched;
  std::optional<V3Cursor> cursor;
  while (searched.pages < 40 && !searched.ended) {
    // The query is the shared prefix itself, so it matches every file and the search has to page
    // through the same 25 names.
    const auto page = search(index, prefix, 4, cursor);
    for (const auto& hit : page.hits) searched.ids.push_back(hit.item.itemID);
    ++searched.pages;
    cursor = page.nextCursor;
    searched.ended = !cursor;
  }
  if (searched.pages != 7 || searched.ids != expected) {
    fail("search paging over a shared prefix (" + std::to_string(searched.pages) + " pages)");
  }

  const auto first = list(index, folder, std::nullopt, 4);
  require(!first.items.empty() && first.nextCursor, "no boundary row");
  const ItemID boundary = first.items.back().itemID;
  // Deletes the very row after which the first page ended, so the cursor now points to a position
  // whose row is gone.
  driver.apiDelete(boundary);
  const auto rest = pageList(first.nextCursor, 39);
  require(rest.ended, "paging stalled after the boundary row was deleted");
  const auto restIDs = idSet(rest.ids);
  const auto firstPage = idSet(idsOf(first.items));
  for (const auto& id : expected) {
    // Only the 21 rows after the first page are required here; those already delivered are not
    // looked for again.
    if (firstPage.contains(id.rawValue())) continue;
    require(restIDs.contains(id.rawValue()), "rows lost after the boundary row was deleted");
  }
  require(!restIDs.contains(boundary.rawValue()), "deleted row listed");
}

}  // namespace kestrova
