/*
 * Tests the read side of the in-memory index: fetching items by identifier, with or without their
 * ancestors, and searching by name in pages. A small seeded tree under two roots serves both. The
 * tests compare whole identifier lists, because the order of items, ancestors, missing and
 * deferred entries is part of what callers get.
 */
#include <gtest/gtest.h>

#include "DoublesTestSupport.h"
#include "core/v3/V3PlaintextBudget.h"

namespace kestrova {
namespace in_memory_agent_item_index_lookups_test {

using doublestest::makeIndex;
using doublestest::names;
using doublestest::refusal;

constexpr std::int64_t unlimited = 1 << 30;

// Keeps order and repeats, so a duplicate in an answer shows up in the comparison.
std::vector<ItemID> ids(const std::vector<V3ItemRecord>& records) {
  std::vector<ItemID> result;
  for (const auto& record : records) result.push_back(record.itemID);
  return result;
}

// The tree is Documents/Docs with a.txt and b.txt, plus an empty Archive. Members are initialized
// in declaration order, and each one needs those above it.
struct IndexLookups : ::testing::Test {
  std::shared_ptr<InMemoryAgentItemIndex> index = makeIndex({"Documents", "Archive"});
  ItemID root = index->rootItemIDs()[0];
  ItemID archive = index->rootItemIDs()[1];
  ItemID docs = index->seedChildren(root, {"Docs"}, V3ItemKind::folder).front();
  std::vector<ItemID> files = index->seedChildren(docs, {"a.txt", "b.txt"}, V3ItemKind::file);

  // Ancestors are left out, so the answer holds just this record; the item must exist for front()
  // to be valid.
  V3ItemRecord recordOf(const ItemID& itemID) {
    return index->items(V3ItemsRequest{.ids = {itemID}, .includeAncestors = false}).items.front();
  }
};

TEST_F(IndexLookups, ItemsAnswerFoundOnceMissingPerOccurrenceAndAncestorsOnceAfterTheItems) {
  const ItemID unknown("item-unknown");
  // A repeated known item is answered once, while an unknown one is reported for each time it was
  // asked.
  const auto twice = index->items(V3ItemsRequest{.ids = {files[0], unknown, files[0], unknown}, .includeAncestors = false});
  EXPECT_EQ(ids(twice.items), std::vector<ItemID>{files[0]});
  EXPECT_EQ(twice.missing, (std::vector<ItemID>{unknown, unknown}));
  EXPECT_EQ(twice.anchor, index->currentAnchor());

  // The shared ancestors follow after both files, nearest first, and are not repeated for the
  // second file.
  const auto siblings = index->items(V3ItemsRequest{.ids = {files[0], files[1]}, .includeAncestors = true});
  EXPECT_EQ(ids(siblings.items), (std::vector<ItemID>{files[0], files[1], docs, root}));

  // A requested folder that is also an ancestor is answered once, as requested.
  const auto withFolder = index->items(V3ItemsRequest{.ids = {files[0], docs}, .includeAncestors = true});
  EXPECT_EQ(ids(withFolder.items), (std::vector<ItemID>{files[0], docs, root}));
  EXPECT_TRUE(withFolder.deferred.empty());

  V3Limits limits;
  // The limit counts requested identifiers as given, repeats and unknown ones included: two pass
  // and three are refused.
  limits.itemsMax = 2;
  index->setLimits(limits);
  EXPECT_NO_THROW(index->items(V3ItemsRequest{.ids = {unknown, unknown}}));
  EXPECT_EQ(refusal([&] { index->items(V3ItemsRequest{.ids = {unknown, unknown, unknown}}); }),
            V3Error(V3ErrorCode::limitExceeded));
}

TEST_F(IndexLookups, OnceOneGroupIsDeferredEveryLaterIdentifierIsDeferredToo) {
  const ItemID elsewhere = index->seedChildren(archive, {"e.txt"}, V3ItemKind::file).front();
  const std::vector<ItemID> request{files[0], elsewhere, files[1]};
  // Room for files[0] with its two ancestors and then files[1] alone, but not for elsewhere with
  // its root: files[1] would fit, yet it waits behind elsewhere.
  const V3ItemsResponse emptyAnswer{.items = {}, .missing = request, .anchor = index->currentAnchor(), .deferred = {}};
  // The base is an answer without items that lists every requested identifier as missing. Four
  // record sizes are added: a.txt, Docs and Documents make up the first group, which leaves the
  // room of one record for b.txt. The group of elsewhere needs two, e.txt and Archive.
  const std::int64_t budget = V3PlaintextBudget::size(emptyAnswer) + V3PlaintextBudget::resultWrapperBytes + 14 +
                              V3PlaintextBudget::elementSize(recordOf(files[0])) + V3PlaintextBudget::elementSize(recordOf(docs)) +
                              V3PlaintextBudget::elementSize(recordOf(root)) + V3PlaintextBudget::elementSize(recordOf(files[1]));
  const auto first = index->items(V3ItemsRequest{.ids = request, .includeAncestors = true}, budget);
  EXPECT_EQ(ids(first.items), (std::vector<ItemID>{files[0], docs, root}));
  EXPECT_EQ(first.deferred, (std::vector<ItemID>{elsewhere, files[1]}));

  // Deferred identifiers can be sent back as the next request. Docs and Documents come again,
  // since ancestors are made unique within one answer, not across answers.
  const auto rest = index->items(V3ItemsRequest{.ids = first.deferred, .includeAncestors = true}, unlimited);
  EXPECT_EQ(ids(rest.items), (std::vector<ItemID>{elsewhere, files[1], archive, docs, root}));
  EXPECT_TRUE(rest.deferred.empty());

  // The first group always goes, however small the budget.
  EXPECT_EQ(index->items(V3ItemsRequest{.ids = request, .includeAncestors = true}, 1).deferred.size(), 2u);
}

TEST_F(IndexLookups, SearchFoldsCaseAndCompositionSkipsRootItemsAndFiltersByRoot) {
  index->seedChildren(root, {"Annual Report", "Caf\u00e9"}, V3ItemKind::folder);
  index->seedChildren(docs, {"report.txt", "other.txt"}, V3ItemKind::file);
  const ItemID archived = index->seedChildren(archive, {"old REPORT.pdf"}, V3ItemKind::file).front();
  // The root's own name contains the query, so an empty result shows that root items are not
  // searched.
  const auto reportRoot = makeIndex({"Reports"});
  EXPECT_TRUE(reportRoot->search(V3SearchRequest{.query = "report", .limit = 10}).hits.empty());

  const auto all = index->search(V3SearchRequest{.query = "REPORT", .rootID = std::nullopt, .limit = 10, .cursor = std::nullopt});
  std::vector<std::string> hitNames;
  for (const auto& hit : all.hits) hitNames.push_back(hit.item.name);
  // The hits come in name order across both roots, not grouped by root.
  EXPECT_EQ(hitNames, (std::vector<std::string>{"Annual Report", "old REPORT.pdf", "report.txt"}));
  // Ancestors run from the direct parent up to the root.
  EXPECT_EQ(all.hits[2].ancestorIDs, (std::vector<ItemID>{docs, root}));
  // Each ancestor once per page, in the order the hits first needed them.
  EXPECT_EQ(ids(all.ancestors), (std::vector<ItemID>{root, archive, docs}));

  const RootID archiveRoot = index->hello().roots[1].rootID;
  const auto filtered = index->search(V3SearchRequest{.query = "report", .rootID = archiveRoot, .limit = 10});
  ASSERT_EQ(filtered.hits.size(), 1u);
  EXPECT_EQ(filtered.hits[0].item.itemID, archived);

  // The query spells the accented letter as E plus a combining accent, while the stored name uses
  // the single composed character.
  const auto decomposed = index->search(V3SearchRequest{.query = "CAFE\u0301", .limit = 10});
  ASSERT_EQ(decomposed.hits.size(), 1u);
  EXPECT_EQ(decomposed.hits[0].item.name, "Caf\u00e9");
}

TEST_F(IndexLookups, ASearchCursorIsBoundToTheFoldedQueryAndTheRootFilter) {
  index->seedChildren(docs, {"note-1", "note-2", "note-3"}, V3ItemKind::file);
  const auto first = index->search(V3SearchRequest{.query = "note", .limit = 1});
  ASSERT_TRUE(first.nextCursor);

  // The same query in other letter case shares the scope and goes on where the page ended.
  std::vector<std::string> served{first.hits[0].item.name};
  // Only the letter case differs from the query that made the cursor, and both fold to the same
  // text.
  V3SearchRequest next{.query = "NOTE", .rootID = std::nullopt, .limit = 1, .cursor = first.nextCursor};
  // The last page has no cursor, which ends the loop; the page bound stops it if a cursor keeps
  // coming back.
  for (int page = 0; page < 10 && next.cursor; ++page) {
    const auto answer = index->search(next);
    served.push_back(answer.hits[0].item.name);
    next.cursor = answer.nextCursor;
  }
  EXPECT_EQ(served, (std::vector<std::string>{"note-1", "note-2", "note-3"}));

  const RootID rootID = index->hello().roots[0].rootID;
  // "not" would match the same three notes, but the cursor belongs to the query, not to its
  // results.
  EXPECT_EQ(refusal([&] { index->search(V3SearchRequest{.query = "not", .limit = 1, .cursor = first.nextCursor}); }),
            V3Error(V3ErrorCode::cursorInvalid));
  // Likewise the notes all lie under this root, yet adding the filter changes the scope and the
  // cursor is refused.
  EXPECT_EQ(refusal([&] { index->search(V3SearchRequest{.query = "note", .rootID = rootID, .limit = 1, .cursor = first.nextCursor}); }),
            V3Error(V3ErrorCode::cursorInvalid));

  // An empty folded query answers nothing without opening the cursor, but only after the limit.
  const auto empty = index->search(V3SearchRequest{.query = "", .limit = 1, .cursor = first.nextCursor});
  EXPECT_TRUE(empty.hits.empty());
  EXPECT_EQ(empty.nextCursor, std::nullopt);
  // The limit is checked first, so even an empty query fails with a limit of 0.
  EXPECT_EQ(refusal([&] { index->search(V3SearchRequest{.query = "", .limit = 0}); }), V3Error(V3ErrorCode::limitExceeded));
  EXPECT_EQ(refusal([&] { index->search(V3SearchRequest{.query = "note", .limit = 201}); }), V3Error(V3ErrorCode::limitExceeded));
}

}  // namespace in_memory_agent_item_index_lookups_test
}  // namespace kestrova
