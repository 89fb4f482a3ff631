/*
 * Checks full-index name search: which names a query hits, their order, the ancestor records sent
 * with the hits, and how a result is paged. The fixture fills two served roots with names that
 * differ in case, composition and spacing, and each test reads the answer through the helpers for
 * searching and listing names. A page's cursor is handed back as an argument of the next search.
 * The tests pin what a cursor is tied to and what is refused, since clients continue from it
 * across requests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "IndexMutationTestSupport.h"
#include "IndexTestSupport.h"
#include "core/v3/V3Error.h"

namespace kestrova {
namespace index_search_test {

using indextest::changeEpoch;
using indextest::configurationFor;
using indextest::create;
using indextest::ScratchFolder;

class IndexSearchTest : public ::testing::Test {
 protected:
  // The initializers run in the order the members are declared, so the index exists before the
  // root IDs are read from it, and those before the two folders are created below them.
  IndexSearchTest()
      : index_(configurationFor(folder_ / "index.sqlite", {folder_.folder("Root"), folder_.folder("Other")})),
        root_(index_.roots()[0].rootItemID),
        other_(index_.roots()[1].rootItemID),
        docs_(create(index_, root_, "Docs", V3ItemKind::folder).itemID),
        archive_(create(index_, root_, "Archive", V3ItemKind::folder).itemID) {
    create(index_, docs_, "Report.pdf");
    create(index_, docs_, "quarterly-report", V3ItemKind::folder);
    create(index_, archive_, "report.PDF");
    create(index_, docs_, "caf\u00e9.txt");     // composed
    create(index_, archive_, "cafe\u0301.doc");  // decomposed
    create(index_, docs_, "two  spaces.txt");
    create(index_, other_, "other-report.txt");
  }

  // A null root searches across both roots. The budget is a size in bytes, separate from the hit
  // limit, so either one can end a page.
  V3SearchResponse search(const std::string& query, std::int64_t limit = 50,
                          std::optional<V3Cursor> cursor = std::nullopt, std::optional<RootID> rootID = std::nullopt,
                          std::int64_t budget = AgentItemIndex::defaultMaxPlaintextBytes) {
    return index_.search(V3SearchRequest{query, std::move(rootID), limit, std::move(cursor)}, budget);
  }

  static std::vector<std::string> names(const V3SearchResponse& response) {
    std::vector<std::string> result;
    for (const auto& hit : response.hits) result.push_back(hit.item.name);
    return result;
  }

  // folder_ stays first: the index is opened on a path inside it and destroyed before it.
  ScratchFolder folder_;
  SQLiteItemIndex index_;
  ItemID root_, other_, docs_, archive_;
};

// Hits of different folders and roots come in one order, folders ahead of files: quarterly-report
// lies in Docs yet precedes other-report.txt of the second root.
TEST_F(IndexSearchTest, FindsFoldedQueriesInAnyCaseOrCompositionInSortKeyOrder) {
  const struct {
    const char* query;
    std::vector<std::string> expected;
  } cases[] = {
      {"REPORT", {"quarterly-report", "other-report.txt", "Report.pdf", "report.PDF"}},
      {"Caf\u00c9", {"cafe\u0301.doc", "caf\u00e9.txt"}},  // composed query, both spellings
      {"cafe\u0301", {"cafe\u0301.doc", "caf\u00e9.txt"}},  // decomposed query
      {"  ", {"two  spaces.txt"}},                          // spaces are searched literally
      {"root", {}},                                         // the root items' own names never hit
      {"nothing-like-this", {}},
  };
  for (const auto& test : cases) EXPECT_EQ(names(search(test.query)), test.expected) << test.query;

  EXPECT_EQ(names(search("report", 50, std::nullopt, index_.roots()[1].rootID)),
            (std::vector<std::string>{"other-report.txt"}));
  // A root ID the index does not serve gives an empty answer, not an error.
  EXPECT_TRUE(search("report", 50, std::nullopt, RootID("root-not-served")).hits.empty());
}

TEST_F(IndexSearchTest, HitsNameTheirAncestorsAndEachAncestorRecordComesOnce) {
  const auto answer = search("report", 50, std::nullopt, index_.roots()[0].rootID);
  ASSERT_EQ(names(answer), (std::vector<std::string>{"quarterly-report", "Report.pdf", "report.PDF"}));
  EXPECT_EQ(answer.hits[0].ancestorIDs, (std::vector<ItemID>{docs_, root_}));
  EXPECT_EQ(answer.hits[1].ancestorIDs, (std::vector<ItemID>{docs_, root_}));
  EXPECT_EQ(answer.hits[2].ancestorIDs, (std::vector<ItemID>{archive_, root_}));
  EXPECT_EQ(answer.hits[1].item.parentID, docs_);
  std::vector<ItemID> ancestors;
  for (const auto& record : answer.ancestors) ancestors.push_back(record.itemID);
  // Records follow first mention, nearest ancestor first: the first hit brings Docs and the root,
  // the second nothing new, the third just Archive.
  EXPECT_EQ(ancestors, (std::vector<ItemID>{docs_, root_, archive_}));
  EXPECT_EQ(answer.ancestors[1].parentID, std::nullopt);
  EXPECT_EQ(answer.nextCursor, std::nullopt);
}

TEST_F(IndexSearchTest, PagesByCursorAndAlwaysAnswersTheFirstHit) {
  const auto first = search("pdf", 1);
  EXPECT_EQ(names(first), (std::vector<std::string>{"Report.pdf"}));
  ASSERT_TRUE(first.nextCursor.has_value());
  const auto second = search("pdf", 1, first.nextCursor);
  EXPECT_EQ(names(second), (std::vector<std::string>{"report.PDF"}));
  // The second page is full at one hit, yet has no cursor, so a full page alone does not mean that
  // more follows.
  EXPECT_EQ(second.nextCursor, std::nullopt);

  // A budget smaller than any hit: one hit a page, and the cursor goes on from it.
  const auto tiny = search("pdf", 50, std::nullopt, std::nullopt, 1);
  EXPECT_EQ(names(tiny), (std::vector<std::string>{"Report.pdf"}));
  ASSERT_TRUE(tiny.nextCursor.has_value());
  EXPECT_EQ(names(search("pdf", 50, tiny.nextCursor, std::nullopt, 1)), (std::vector<std::string>{"report.PDF"}));
}

TEST_F(IndexSearchTest, ACursorIsBoundToTheFoldedQueryTheRootAndTheEpoch) {
  const auto cursor = search("report", 1).nextCursor;
  ASSERT_TRUE(cursor.has_value());
  // The cursor stands after quarterly-report, and RePoRt folds to the same query, so the page goes
  // on with other-report.txt.
  EXPECT_EQ(names(search("RePoRt", 1, cursor)), (std::vector<std::string>{"other-report.txt"}));

  const auto refused = [&](const std::function<void()>& call, const char* label) {
    try {
      call();
      ADD_FAILURE() << label;
    } catch (const V3Error& error) {
      EXPECT_EQ(error, V3Error(V3ErrorCode::cursorInvalid)) << label;
    }
  };
  refused([&] { search("reporz", 1, cursor); }, "another query");
  refused([&] { search("report", 1, cursor, index_.roots()[0].rootID); }, "a root restriction");
  // The epoch changes last; done earlier, it would by itself explain the refusals above and they
  // would prove nothing about query or root.
  changeEpoch(index_, "1-00000000000000aa");
  refused([&] { search("report", 1, cursor); }, "another epoch");

  // An empty query answers empty before its cursor is looked at.
  const auto empty = search("", 1, V3Cursor::fromRawValue("not-a-cursor"));
  EXPECT_TRUE(empty.hits.empty());
  EXPECT_TRUE(empty.ancestors.empty());
  EXPECT_EQ(empty.nextCursor, std::nullopt);
}

TEST_F(IndexSearchTest, RefusesLimitsOutsideOneToSearchMax) {
  for (const std::int64_t limit : {std::int64_t{0}, std::int64_t{-1}, V3Limits{}.searchMax + 1}) {
    try {
      search("", limit);  // the limit is checked before the query
      ADD_FAILURE() << limit;
    } catch (const V3Error& error) {
      EXPECT_EQ(error, V3Error(V3ErrorCode::limitExceeded)) << limit;
    }
  }
  // The upper bound itself is accepted, and all four report names in both roots fit in the page.
  EXPECT_EQ(search("report", V3Limits{}.searchMax).hits.size(), 4u);
}

}  // namespace index_search_test
}  // namespace kestrova
