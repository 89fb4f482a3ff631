/*
 * Checks the read side of the in-memory agent index: hello, listing, item lookup, search cursors,
 * revalidation and origin paths. The tests mostly start from the fixture's fresh index, fill it
 * with silent seeding, then read it back and compare whole answers or the exact error that a call
 * throws. Paging is followed by feeding the next cursor of one answer into the next request until
 * an answer comes without one. Item and root identifiers are generated, so tests check their shape
 * or carry them over from earlier answers.
 */
#include <gtest/gtest.h>

#include <set>

#include "DoublesTestSupport.h"
#include "core/v3/V3PlaintextBudget.h"

namespace kestrova {
namespace in_memory_agent_item_index_reads_test {

using doublestest::makeIndex;
using doublestest::names;
using doublestest::refusal;

// A byte budget far larger than the listings built here, so that when a test passes it the record
// limit alone decides where a page ends.
constexpr std::int64_t unlimited = 1 << 30;

// Members initialise in declaration order, so `index` has to stay above `root`, which asks it for
// its first root.
struct IndexReads : ::testing::Test {
  std::shared_ptr<InMemoryAgentItemIndex> index = makeIndex();
  ItemID root = index->rootItemIDs().front();

  ItemID seed(const ItemID& parent, const std::string& name, V3ItemKind kind = V3ItemKind::file) {
    return index->seedChildren(parent, {name}, kind).front();
  }

  // Every page of a listing, each with the given limit and budget; fails when paging never ends.
  std::vector<V3ListResponse> pages(const ItemID& folderID, std::int64_t limit, std::int64_t budget,
                                    const std::function<void(const V3ListResponse&)>& betweenPages = {}) {
    std::vector<V3ListResponse> result;
    V3ListRequest request{.folderID = folderID, .cursor = std::nullopt, .limit = limit};
    // The cap turns a cursor that never advances into a test failure instead of a hang. The pages
    // gathered so far are still returned, so callers must not take the result as a finished
    // listing after that failure.
    for (int page = 0; page < 1000; ++page) {
      result.push_back(index->list(request, budget));
      if (!result.back().nextCursor) return result;
      // Runs only when another page is due, before that page is requested, so the callback can
      // change the index between two reads. The last page is never handed to it; callers read that
      // one from the returned vector.
      if (betweenPages) betweenPages(result.back());
      request.cursor = result.back().nextCursor;
    }
    ADD_FAILURE() << "paging did not end";
    return result;
  }
};

TEST_F(IndexReads, ANewIndexHoldsItsRootsAndAnswersHelloAtTheStartSeq) {
  // Both roots carry the same display name on purpose: they must still come out as two roots with
  // their own identifiers. The start seq is 7 rather than 0 so that a value left at its default
  // would show.
  const auto twoRoots = makeIndex({"Photos", "Photos"}, "ep-7", 7);
  const auto hello = twoRoots->hello();
  EXPECT_EQ(hello.protocolVersion, 1);
  EXPECT_EQ(hello.epoch, "ep-7");
  EXPECT_EQ(hello.anchor, V3Anchor("ep-7", 7));
  EXPECT_EQ(hello.rootsVersion, 1);
  EXPECT_EQ(hello.index, (V3IndexStatus{V3IndexState::ready, 2, 2}));
  EXPECT_EQ(hello.limits, V3Limits{});
  ASSERT_EQ(hello.roots.size(), 2u);
  EXPECT_TRUE(doublestest::isPrefixedHex(hello.roots[0].rootID.rawValue(), "root-1-", 8));
  EXPECT_TRUE(doublestest::isPrefixedHex(hello.roots[1].rootID.rawValue(), "root-2-", 8));
  EXPECT_TRUE(doublestest::isPrefixedHex(hello.roots[0].rootItemID.rawValue(), "item-", 64));

  const auto roots = twoRoots->items(V3ItemsRequest{.ids = twoRoots->rootItemIDs(), .includeAncestors = true}).items;
  ASSERT_EQ(roots.size(), 2u);
  // Roots share the start seq 7 but their modification times step by one in creation order:
  // 1700000001 for the first, 1700000002 for the second.
  for (int position = 0; position < 2; ++position) {
    EXPECT_EQ(roots[position].parentID, std::nullopt);
    EXPECT_EQ(roots[position].kind, V3ItemKind::folder);
    EXPECT_EQ(roots[position].modifiedAt, 1700000001 + position);
    EXPECT_EQ(roots[position].seq, 7);
    EXPECT_EQ(roots[position].folderVersion, V3FolderVersion("ep-7", 7));
    EXPECT_EQ(roots[position].childCount, 0);
  }
}

TEST_F(IndexReads, ChildrenListFoldersFirstByFoldedNameWithTiesInCreationOrder) {
  // Taken before seeding and compared afterwards, which is how the test shows that seeding leaves
  // the folder version where it was.
  const auto versionBefore = index->items(V3ItemsRequest{.ids = {root}}).items.front().folderVersion;
  const ItemID file = seed(root, "b.txt");
  const auto folders = index->seedChildren(root, {"Z-dir", "A", "a", ".hidden", "A"}, V3ItemKind::folder);

  const auto listing = index->list(V3ListRequest{.folderID = root, .cursor = std::nullopt, .limit = 1000});
  // Folders come first, so "Z-dir" precedes the file "b.txt" although z sorts after b. "A", "a"
  // and "A" fold to the same name and keep the order in which they were created.
  EXPECT_EQ(names(listing.items), (std::vector<std::string>{".hidden", "A", "a", "A", "Z-dir", "b.txt"}));
  // The two folders named "A" cannot be told apart by name, so identifiers prove the tie order:
  // the second one seeded sits at position 1 and the fifth at position 3.
  EXPECT_EQ(listing.items[1].itemID, folders[1]);
  EXPECT_EQ(listing.items[3].itemID, folders[4]);
  EXPECT_EQ(listing.nextCursor, std::nullopt);
  EXPECT_EQ(index->childIDs(root).size(), 6u);
  // Asking for the children of a file yields an empty list here, not an error.
  EXPECT_TRUE(index->childIDs(file).empty());

  // Seeding is silent: no record, no anchor movement, no version step; files get a content token.
  EXPECT_EQ(index->journalCount(), 0);
  EXPECT_EQ(index->currentAnchor(), V3Anchor("ep1", 0));
  EXPECT_EQ(listing.folder.folderVersion, versionBefore);
  EXPECT_EQ(listing.folder.childCount, 6);
  EXPECT_TRUE(doublestest::isPrefixedHex(*listing.items.back().contentHash, "sha256-", 16));
  EXPECT_EQ(listing.items.back().size, 0);
  EXPECT_EQ(refusal([&] { index->seedChildren(ItemID("item-gone"), {"x"}, V3ItemKind::file); }),
            V3Error::notFound(ItemID("item-gone")));
}

TEST_F(IndexReads, TheLimitIsCheckedBeforeTheFolderIsLookedUp) {
  const ItemID file = seed(root, "notes.txt");
  const ItemID unknown("item-unknown");
  struct Case {
    ItemID folder;
    std::int64_t limit;
    std::optional<V3Error> refusal;
  };
  // Accepted limits run from 1 to 1000. The unknown folder with 0 or 1001 must report the limit,
  // and with 1000 must report the missing folder; that pair proves the order of the two checks.
  const Case cases[] = {
      {unknown, 0, V3Error(V3ErrorCode::limitExceeded)},
      {unknown, 1001, V3Error(V3ErrorCode::limitExceeded)},
      {unknown, 1000, V3Error::notFound(unknown)},
      {file, 1, V3Error(V3ErrorCode::notAFolder, file)},
      {root, 1000, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto attempt = [&] { index->list(V3ListRequest{.folderID = c.folder, .cursor = std::nullopt, .limit = c.limit}); };
    if (c.refusal) {
      EXPECT_EQ(refusal(attempt), *c.refusal) << c.limit;
    } else {
      EXPECT_NO_THROW(attempt());
    }
  }
}

TEST_F(IndexReads, ACursorOpensOnlyForItsFolderEpochAndInstance) {
  const ItemID other = seed(root, "Other", V3ItemKind::folder);
  index->seedChildren(root, {"a", "b", "c"}, V3ItemKind::file);
  const auto first = index->list(V3ListRequest{.folderID = root, .cursor = std::nullopt, .limit = 1});
  ASSERT_TRUE(first.nextCursor);
  // The cursor is intact and the epoch and instance are unchanged, so the folder is the sole
  // reason for this refusal.
  EXPECT_EQ(refusal([&] { index->list(V3ListRequest{.folderID = other, .cursor = first.nextCursor, .limit = 1}); }),
            V3Error(V3ErrorCode::cursorInvalid));

  // A search scope names no folder, so only the key tells two instances of one epoch apart.
  const auto twin = makeIndex();
  twin->seedChildren(twin->rootItemIDs().front(), {"a1", "a2"}, V3ItemKind::file);
  index->seedChildren(root, {"a1", "a2"}, V3ItemKind::file);
  const auto hits = index->search(V3SearchRequest{.query = "a", .rootID = std::nullopt, .limit = 1, .cursor = std::nullopt});
  ASSERT_TRUE(hits.nextCursor);
  // The control case: the issuing index accepts the very cursor that its twin refuses next, so the
  // refusal cannot come from the query or the limit.
  EXPECT_NO_THROW(index->search(V3SearchRequest{.query = "a", .rootID = std::nullopt, .limit = 1, .cursor = hits.nextCursor}));
  EXPECT_EQ(refusal([&] {
              twin->search(V3SearchRequest{.query = "a", .rootID = std::nullopt, .limit = 1, .cursor = hits.nextCursor});
            }),
            V3Error(V3ErrorCode::cursorInvalid));

  index->rebuild("ep2");
  EXPECT_EQ(refusal([&] { index->list(V3ListRequest{.folderID = root, .cursor = first.nextCursor, .limit = 1}); }),
            V3Error(V3ErrorCode::cursorInvalid));
}

TEST_F(IndexReads, AOneByteBudgetPagesOneRecordAtATimeToTheEnd) {
  // Seeded in reverse, so the served order a to e comes from sorting and not from insertion.
  const auto children = index->seedChildren(root, {"e", "d", "c", "b", "a"}, V3ItemKind::file);
  // One byte cannot hold any record, yet a page still carries one. Without that minimum the cursor
  // would not advance and paging would never end. Five children give exactly five pages, with no
  // empty page at the end.
  const auto tiny = pages(root, 1000, 1);
  ASSERT_EQ(tiny.size(), 5u);
  std::vector<std::string> served;
  for (const auto& page : tiny) {
    ASSERT_EQ(page.items.size(), 1u);
    served.push_back(page.items.front().name);
  }
  EXPECT_EQ(served, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  const auto whole = pages(root, 1000, unlimited);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole.front().items.size(), 5u);

  const ItemID empty = seed(root, "Empty", V3ItemKind::folder);
  const auto nothing = index->list(V3ListRequest{.folderID = empty, .cursor = std::nullopt, .limit = 10});
  EXPECT_TRUE(nothing.items.empty());
  EXPECT_EQ(nothing.nextCursor, std::nullopt);
}

TEST_F(IndexReads, TheBudgetCountsThePageAsEncoded) {
  index->seedChildren(root, {"one", "two", "three"}, V3ItemKind::file);
  const auto all = index->list(V3ListRequest{.folderID = root, .cursor = std::nullopt, .limit = 10}, unlimited);
  // The fixed cost of a page is measured with the longest possible cursor, because room for the
  // cursor has to be reserved before it is known which record ends the page.
  const V3ListResponse emptyAnswer{all.folder, all.pageAnchor, {}, V3PlaintextBudget::longestCursor()};
  // The names sort as "one", "three", "two", so the sum covers the records of "one" and "three".
  // At exactly this budget both fit; one byte less drops "three". The limit of 10 stays above the
  // three children, so it never cuts the page.
  const std::int64_t twoRecords = V3PlaintextBudget::size(emptyAnswer) + V3PlaintextBudget::resultWrapperBytes +
                                  V3PlaintextBudget::elementSize(all.items[0]) + V3PlaintextBudget::elementSize(all.items[1]);
  EXPECT_EQ(index->list(V3ListRequest{.folderID = root, .cursor = std::nullopt, .limit = 10}, twoRecords).items.size(), 2u);
  EXPECT_EQ(index->list(V3ListRequest{.folderID = root, .cursor = std::nullopt, .limit = 10}, twoRecords - 1).items.size(), 1u);
}

TEST_F(IndexReads, LongSharedPrefixesPageThroughCutCursorsAndNeverSkipAfterTheBoundaryGoes) {
  const std::string prefix(200, 'x');
  std::vector<std::string> childNames;
  // Seven names that differ only in their 201st character, so a cursor with a shortened name
  // cannot tell them apart by name. With a limit of 2 they page as 2, 2, 2 and 1.
  for (char suffix = 'a'; suffix <= 'g'; ++suffix) childNames.push_back(prefix + suffix);
  index->seedChildren(root, childNames, V3ItemKind::file);

  std::vector<std::string> served;
  for (const auto& page : pages(root, 2, unlimited)) {
    for (const auto& name : names(page.items)) served.push_back(name);
  }
  EXPECT_EQ(served, childNames);

  // The boundary row of the first page disappears: the next page starts again at the shared prefix.
  std::set<std::string> seen;
  std::vector<V3ListResponse> all = pages(root, 2, unlimited, [&](const V3ListResponse& page) {
    // `seen` is empty only during the first callback, so exactly one item is deleted. The check
    // has to precede the insert below, which fills the set. The deleted row, ending in b, still
    // counts as seen because the first page served it.
    if (seen.empty()) doublestest::deleted(*index, page.items.back().itemID);
    for (const auto& name : names(page.items)) seen.insert(name);
  });
  for (const auto& name : names(all.back().items)) seen.insert(name);
  // The second page opens with the first child again. A repeated row is acceptable and a skipped
  // one is not, which is why the names are collected in a set.
  EXPECT_EQ(all[1].items.front().name, childNames[0]);
  EXPECT_EQ(seen, std::set<std::string>(childNames.begin(), childNames.end()));
}

TEST_F(IndexReads, RevalidateReportsChangedAndMissingFoldersClaimByClaim) {
  const ItemID folder = seed(root, "Docs", V3ItemKind::folder);
  const ItemID file = seed(root, "a.txt");
  const ItemID unknown("item-unknown");
  const V3FolderVersion current("ep1", 0);
  // Claims are answered in request order. A file counts as missing just like an unknown
  // identifier, a matching claim yields nothing, and a repeated outdated claim is answered twice,
  // both times with the current version.
  const auto answer = index->revalidate(V3RevalidateRequest{.folders = {
                                                                {unknown, current},
                                                                {file, current},
                                                                {folder, current},
                                                                {folder, V3FolderVersion("old", 0)},
                                                                {folder, V3FolderVersion("old", 0)},
                                                            }});
  EXPECT_EQ(answer.missing, (std::vector<ItemID>{unknown, file}));
  EXPECT_EQ(answer.changed, (std::vector<V3FolderVersionClaim>(2, {folder, current})));
  EXPECT_EQ(answer.anchor, V3Anchor("ep1", 0));

  V3Limits limits;
  limits.revalidateMax = 1;
  index->setLimits(limits);
  // The same folder claimed twice still counts as two claims against the limit of 1; duplicates
  // are not merged first.
  EXPECT_EQ(refusal([&] { index->revalidate(V3RevalidateRequest{.folders = {{folder, current}, {folder, current}}}); }),
            V3Error(V3ErrorCode::limitExceeded));
}

TEST_F(IndexReads, OriginURLsFollowTheFolderNamesUnderTheRoot) {
  const ItemID folder = seed(root, "Docs", V3ItemKind::folder);
  const ItemID file = seed(folder, "a.txt");
  const std::string rootID = index->hello().roots.front().rootID.rawValue();
  // The root contributes its identifier to the path, not its display name; below it the item names
  // follow, as in "/Docs/a.txt".
  EXPECT_EQ(index->originURL(root), std::filesystem::path("/fake-origin/" + rootID));
  EXPECT_EQ(index->originURL(file), std::filesystem::path("/fake-origin/" + rootID + "/Docs/a.txt"));
  EXPECT_EQ(refusal([&] { index->originURL(ItemID("item-none")); }), V3Error::notFound(ItemID("item-none")));
}

}  // namespace in_memory_agent_item_index_reads_test
}  // namespace kestrova
