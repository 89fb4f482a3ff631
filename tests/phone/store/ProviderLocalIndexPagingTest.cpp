/*
 * Checks keyset paging over a folder's children and over the working set, and the changes that
 * setRoots reports when the set of roots differs. Pages are walked by handing the position of one
 * page's last item to the next request, until an empty page comes back. Rows are stored first and
 * then read with several limits, since page size must not alter the order or the set of items
 * seen.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>

#include "phone/store/ProviderStoreTestSupport.h"
#include "core/v3/V3SortKey.h"

namespace kestrova {
namespace provider_local_index_paging_test {

using testing::fileRecord;
using testing::folderRecord;
using testing::idsOf;
using Kind = ProviderFPChange::Kind;

// Built from the item as it was returned, so the position keeps its old sort key even if the row
// is renamed before the next page is asked for.
ProviderKeysetPosition positionOf(const ProviderLocalItem& item) {
  return ProviderKeysetPosition{.sortKey = V3SortKey::make(item.record.name, item.record.kind),
                                .itemID = item.record.itemID};
}

// Pages through `next` with `limit` until an empty page, and returns every identifier seen.
std::vector<std::string> pageThrough(
    const std::function<std::vector<ProviderLocalItem>(const std::optional<ProviderKeysetPosition>&)>& next) {
  std::vector<std::string> seen;
  std::optional<ProviderKeysetPosition> after;
  // The cap turns a position that never advances into a failure instead of an endless loop. The
  // longest walk here has 33 rows at limit 1, which takes 34 requests, so it stays well below 100.
  for (int pages = 0; pages < 100; ++pages) {
    const auto page = next(after);
    // An empty page is the end, not a short one, so the last rows always cost one more request.
    if (page.empty()) return seen;
    for (const auto& id : idsOf(page)) seen.push_back(id);
    after = positionOf(page.back());
  }
  ADD_FAILURE() << "paging did not end";
  return seen;
}

// Each test gets its own in-memory store, so rows from one cannot show up in another's working
// set.
struct PagingStore : ::testing::Test {
  std::unique_ptr<SQLiteProviderLocalIndex> index = SQLiteProviderLocalIndex::inMemory(0);

  std::vector<std::string> children(const std::string& folder, std::int64_t limit) {
    return pageThrough([&](const auto& after) { return index->children(ItemID(folder), after, limit); });
  }
};

// The folder A comes before a.txt because folders lead. The file 0.txt belongs to another folder
// and must stay out, although its name would put it ahead of both other files.
TEST_F(PagingStore, ChildrenComeFoldersFirstThenByFoldedNameAndEachPageOnce) {
  testing::store(*index, {folderRecord("f", std::nullopt, "F"), fileRecord("id-b", "f", "b.txt"),
                          folderRecord("id-A", "f", "A"), fileRecord("id-a", "f", "a.txt"),
                          fileRecord("other", "g", "0.txt")});
  EXPECT_EQ(idsOf(index->children(ItemID("f"), std::nullopt, 10)), (std::vector<std::string>{"id-A", "id-a", "id-b"}));
  EXPECT_EQ(children("f", 1), (std::vector<std::string>{"id-A", "id-a", "id-b"}));
  EXPECT_EQ(children("f", 2), (std::vector<std::string>{"id-A", "id-a", "id-b"}));
  // Zero and negative limits, down to the smallest 64-bit value, give an empty page, not the whole
  // table or an error.
  for (const std::int64_t limit : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_TRUE(index->children(ItemID("f"), std::nullopt, limit).empty()) << limit;
    EXPECT_TRUE(index->workingSet(std::nullopt, limit).empty()) << limit;
  }
  // A file used as a parent and an identifier that was never stored both read as an empty folder.
  EXPECT_TRUE(index->children(ItemID("id-b"), std::nullopt, 10).empty());
  EXPECT_TRUE(index->children(ItemID("not-stored"), std::nullopt, 10).empty());
}

// The names report and Report differ in case alone, so the identifier decides: id-1 comes first
// although it was inserted second.
TEST_F(PagingStore, NamesThatFoldAlikeTieByIdentifier) {
  testing::store(*index, {fileRecord("id-2", "f", "report"), fileRecord("id-1", "f", "Report"),
                          fileRecord("id-3", "f", "Réport")});
  const auto first = index->children(ItemID("f"), std::nullopt, 1);
  EXPECT_EQ(idsOf(first), std::vector<std::string>{"id-1"});
  // The position shares its sort key with id-2. Comparing keys alone would step over id-2, so the
  // identifier has to take part in the comparison.
  EXPECT_EQ(idsOf(index->children(ItemID("f"), positionOf(first[0]), 1)), std::vector<std::string>{"id-2"});
  EXPECT_EQ(children("f", 1), (std::vector<std::string>{"id-1", "id-2", "id-3"}));
}

TEST_F(PagingStore, ABoundaryItemRenamedPastThePositionIsNotRepeated) {
  testing::store(*index, {fileRecord("a", "f", "a.txt"), fileRecord("b", "f", "b.txt"), fileRecord("c", "f", "c.txt")});
  const auto first = index->children(ItemID("f"), std::nullopt, 1);
  ASSERT_EQ(idsOf(first), std::vector<std::string>{"a"});
  // The new name sorts after b.txt and c.txt, so by sort key alone a would be returned a second
  // time. The next page must leave out the identifier that the position itself names.
  testing::store(*index, {fileRecord("a", "f", "zz.txt", 2)});
  EXPECT_EQ(idsOf(index->children(ItemID("f"), positionOf(first[0]), 10)), (std::vector<std::string>{"b", "c"}));
}

TEST_F(PagingStore, TheWorkingSetHoldsEveryRowInOneOrderAndNeverRepeats) {
  std::vector<V3ItemRecord> records = {folderRecord("top-1", std::nullopt, "Documents"),
                                       folderRecord("top-2", std::nullopt, "Pictures")};
  std::set<std::string> expected = {"top-1", "top-2"};
  for (int number = 0; number < 30; ++number) {
    const std::string id = "item-" + std::to_string(number);
    // Names repeat, so many keys tie and the identifier decides.
    records.push_back(fileRecord(id, number % 2 ? "top-1" : "top-2", "name " + std::to_string(number % 4)));
    expected.insert(id);
  }
  testing::store(*index, records);
  // Written through writeItem with no listing generation, to show that an item which exists on the
  // device alone is part of the working set too.
  ProviderLocalItem localOnly{.record = fileRecord("local", "top-1", "draft"), .syncState = SyncState::localOnly,
                              .localOnly = true};
  index->write([&] { index->writeItem(localOnly, std::nullopt); });
  expected.insert("local");

  for (const std::int64_t limit : {1, 4, 7, 100}) {
    const auto seen = pageThrough([&](const auto& after) { return index->workingSet(after, limit); });
    // The size check finds an item returned twice, which the set comparison below would hide.
    EXPECT_EQ(seen.size(), expected.size()) << limit;
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expected) << limit;
    // Joining the pages must give the same order as one large read, ties included.
    EXPECT_EQ(seen, idsOf(index->workingSet(std::nullopt, 1000))) << limit;
  }
  EXPECT_EQ(idsOf(index->workingSet(std::nullopt, 2)), (std::vector<std::string>{"top-1", "top-2"}));
}

// One number gives both the root and its top folder their identifiers, so two calls with the same
// number describe the same root and can differ in display name.
V3Root root(const std::string& number, const std::string& displayName) {
  return V3Root{RootID("root-" + number), ItemID("top-" + number), displayName, V3NameRules::apfsDefault({}),
                V3DeleteDisposition::originTrash};
}

TEST_F(PagingStore, SettingRootsReportsRemovedSubtreesThenNewOrChangedRoots) {
  // On an empty store both roots are new, and they are reported by their top folders in the order
  // given.
  EXPECT_EQ(idsOf(index->setRoots({root("1", "Documents"), root("2", "Pictures")}, 1)),
            (std::vector<std::string>{"top-1", "top-2"}));
  testing::store(*index, {folderRecord("top-1", std::nullopt, "Documents"), fileRecord("a", "top-1", "a"),
                          folderRecord("s", "top-1", "S"), fileRecord("b", "s", "b"), fileRecord("p", "top-2", "p")});
  const std::int64_t sequence = index->fpSequence();

  // The same roots at the same version are no change: no entries, and the sequence stays where it
  // was.
  EXPECT_TRUE(index->setRoots({root("1", "Documents"), root("2", "Pictures")}, 1).empty());
  EXPECT_EQ(index->fpSequence(), sequence);

  // Root 1 disappears, root 2 stays as it was and roots 3 and 4 are new. The four rows under top-1
  // are reported first, parents before children, then top-3 and top-4; root 2 gets no entry.
  const auto changes = index->setRoots({root("2", "Pictures"), root("3", "Music"), root("4", "Films")}, 5);
  EXPECT_EQ(changes, (std::vector<ProviderFPChange>{
                         {.seq = sequence + 1, .itemID = ItemID("top-1"), .kind = Kind::deleted},
                         {.seq = sequence + 2, .itemID = ItemID("a"), .kind = Kind::deleted},
                         {.seq = sequence + 3, .itemID = ItemID("s"), .kind = Kind::deleted},
                         {.seq = sequence + 4, .itemID = ItemID("b"), .kind = Kind::deleted},
                         {.seq = sequence + 5, .itemID = ItemID("top-3"), .kind = Kind::updated},
                         {.seq = sequence + 6, .itemID = ItemID("top-4"), .kind = Kind::updated},
                     }));
  for (const char* id : {"top-1", "a", "s", "b"}) {
    EXPECT_EQ(index->item(ItemID(id)), std::nullopt) << id;
    EXPECT_EQ(index->tombstoneSeq(ItemID(id)), 0) << id;  // no server anchor yet
  }
  // Its root is still in the set, so p survives the removal of the other subtree.
  EXPECT_TRUE(index->item(ItemID("p")).has_value());
  EXPECT_EQ(index->roots(), (ProviderStoredRoots{.roots = {root("2", "Pictures"), root("3", "Music"), root("4", "Films")},
                                                 .rootsVersion = 5}));

  // A renamed root is reported; a lower version is stored as given.
  auto renamed = root("3", "Songs");
  // Root 3 keeps its identifiers and changes its display name, which is enough for an entry. Going
  // from version 5 to 2 does not block the call.
  EXPECT_EQ(idsOf(index->setRoots({root("2", "Pictures"), renamed, root("4", "Films")}, 2)),
            std::vector<std::string>{"top-3"});
  EXPECT_EQ(index->roots()->rootsVersion, 2);
}

}  // namespace provider_local_index_paging_test
}  // namespace kestrova
