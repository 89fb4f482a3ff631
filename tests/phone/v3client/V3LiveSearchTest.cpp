/*
 * Checks live search from the typed query to the joined results and the reveal request made from
 * one. A search passes through a real V3Client into a recording transport, which hands it to a
 * replaceable answer function; by default that is a loopback over an in-memory item index. The
 * tests seed the index, run a search, then look at the returned page, at the requests recorded on
 * the way, or at both. One test swaps the answer function for a scripted response to produce
 * ancestor lists the index would not give.
 */
#include "phone/v3client/V3LiveSearch.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "phone/doubles/DoublesTestSupport.h"
#include "phone/doubles/V3LoopbackTransport.h"
#include "core/v3/V3SearchRequest.h"
#include "V3ClientTestSupport.h"

namespace kestrova {
namespace v3_live_search_test {

using v3clienttest::answerWith;
using v3clienttest::RecordingTransport;

// The order of the members matters: loopback and root are built from index, and search from
// recorder.
struct LiveSearch : ::testing::Test {
  std::shared_ptr<InMemoryAgentItemIndex> index = doublestest::makeIndex();
  std::shared_ptr<V3LoopbackTransport> loopback = std::make_shared<V3LoopbackTransport>(index);
  std::function<Bytes(V3Route, ByteView)> answer = [this](V3Route route, ByteView body) {
    return loopback->exchange(route, body, {});
  };
  // Looks up answer at each request instead of copying it, so a test that assigns a new function
  // changes the replies to later searches.
  std::shared_ptr<RecordingTransport> recorder = std::make_shared<RecordingTransport>(
      [this](V3Route route, ByteView body, std::stop_token) { return answer(route, body); });
  V3LiveSearch search{V3Client(recorder, "ios-test")};
  ItemID root = index->rootItemIDs().front();
};

TEST_F(LiveSearch, TrimsTheQueryAndSendsNothingForABlankOne) {
  // An empty sent means that no request may go out at all.
  struct Case {
    std::string query;
    std::optional<std::string> sent;
  };
  // The rows cover ASCII and multi-byte spaces at either end; the space inside "two words" and the
  // multi-byte letters of the last row must come through untouched.
  const Case cases[] = {
      {"", std::nullopt},
      {"  \n\t \r\n", std::nullopt},
      {"\xC2\xA0\xE3\x80\x80", std::nullopt},  // no-break and ideographic spaces
      {"  report \n", "report"},
      {"\xE2\x80\x83two words\xC2\xA0", "two words"},
      {"r\xC3\xA9sum\xC3\xA9", "r\xC3\xA9sum\xC3\xA9"},
  };
  for (const auto& c : cases) {
    // The recorder keeps its requests across the whole loop, so each case is judged by how many it
    // adds.
    const std::size_t before = recorder->routes().size();
    const auto page = search.search(c.query, std::nullopt, V3LiveSearch::defaultLimit, std::nullopt);
    const auto sent = recorder->requests<V3SearchRequest>(V3Route::search);
    if (!c.sent) {
      EXPECT_EQ(recorder->routes().size(), before) << c.query;
      EXPECT_EQ(page, V3LiveSearch::Page{}) << c.query;
    } else {
      // Fatal, because the checks below call back() on the list of recorded requests, which must
      // not be empty.
      ASSERT_EQ(recorder->routes().size(), before + 1) << c.query;
      EXPECT_EQ(sent.back().query, *c.sent);
      EXPECT_EQ(sent.back().limit, V3LiveSearch::defaultLimit);
    }
  }
}

TEST_F(LiveSearch, JoinsEachHitWithTheAncestorsTheAnswerCarriedInTheHitsOrder) {
  const auto outer = index->seedChildren(root, {"Outer"}, V3ItemKind::folder).front();
  const auto inner = index->seedChildren(outer, {"Inner"}, V3ItemKind::folder).front();
  index->seedChildren(inner, {"report.txt"}, V3ItemKind::file);

  const auto page = search.search("report", std::nullopt, 10, std::nullopt);
  ASSERT_EQ(page.results.size(), 1u);
  EXPECT_EQ(page.results[0].hit.item.name, "report.txt");
  // The path runs from the root down and leaves out the file itself, the reverse of ancestorIDs,
  // which starts at the nearest folder.
  EXPECT_EQ(page.results[0].folderPath(), (std::vector<std::string>{"Documents", "Outer", "Inner"}));

  // An answer that lacks one ancestor (Outer) and carries another (Inner) twice: the later wins.
  V3SearchResponse scripted = index->search(V3SearchRequest{.query = "report", .rootID = std::nullopt, .limit = 10, .cursor = std::nullopt});
  ASSERT_EQ(scripted.hits.at(0).ancestorIDs, (std::vector<ItemID>{inner, outer, root}));
  // Only the record goes; the hit still lists Outer's ID, so the join meets an ID it has no record
  // for and must pass over it.
  std::erase_if(scripted.ancestors, [&](const V3ItemRecord& record) { return record.itemID == outer; });
  // A copy, so renaming it leaves the first Inner record as it was and the answer carries two with
  // the same ID.
  V3ItemRecord renamed = *std::find_if(scripted.ancestors.begin(), scripted.ancestors.end(),
                                       [&](const V3ItemRecord& record) { return record.itemID == inner; });
  renamed.name = "Inner, later";
  scripted.ancestors.push_back(renamed);
  scripted.nextCursor = *V3Cursor::fromRawValue("next-page");
  answer = [&](V3Route, ByteView) { return answerWith(scripted); };

  const auto joined = search.search("report", std::nullopt, 10, std::nullopt);
  ASSERT_EQ(joined.results.size(), 1u);
  // Nearest folder first, as in ancestorIDs: inner takes the later record's name, outer is
  // skipped, and root follows.
  EXPECT_EQ(doublestest::names(joined.results[0].ancestors), (std::vector<std::string>{"Inner, later", "Documents"}));
  EXPECT_EQ(joined.results[0].folderPath(), (std::vector<std::string>{"Documents", "Inner, later"}));
  EXPECT_EQ(joined.nextCursor, *V3Cursor::fromRawValue("next-page"));
  EXPECT_TRUE((V3LiveSearchResult{.hit = joined.results[0].hit, .ancestors = {}}).folderPath().empty());
}

TEST_F(LiveSearch, ARevealRequestCarriesTheHitAndItsAncestors) {
  const auto folder = index->seedChildren(root, {"Folder"}, V3ItemKind::folder).front();
  index->seedChildren(folder, {"photo.jpg"}, V3ItemKind::file);
  const auto result = search.search("photo", std::nullopt, 10, std::nullopt).results.at(0);
  // A fixed time, so createdAt can be compared exactly and both requests share it.
  const Date now{std::chrono::seconds(1'800'000'000)};
  const ProviderRequest first = V3LiveSearch::revealRequest(result, now);
  const ProviderRequest second = V3LiveSearch::revealRequest(result, now);
  EXPECT_EQ(first.kind, ProviderRequestKind::reveal);
  EXPECT_EQ(first.createdAt, now);
  EXPECT_EQ(first.reveal, result.hit);
  EXPECT_EQ(first.revealAncestors, result.ancestors);
  // The result and the time are the same for both, so the ID can't be derived from those alone:
  // each call makes a new request.
  EXPECT_NE(first.id, second.id);
}

}  // namespace v3_live_search_test
}  // namespace kestrova
