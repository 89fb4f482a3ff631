// The in-process loopback and the agent's own V3 dispatcher, over one SQLite index of a real folder
// tree, must give the same answers: the loopback is what the phone-side client is tested against.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>

#include "agent/index/IndexMutationTestSupport.h"
#include "agent/index/IndexTestSupport.h"
#include "agent/v3/V3RouteDispatcher.h"
#include "phone/doubles/V3LoopbackTransport.h"
#include "core/v3/V3Empty.h"
#include "core/v3/V3HelloRequest.h"

namespace kestrova {
namespace v3_loopback_agreement_test {

using indextest::configurationFor;
using indextest::markListed;
using indextest::ScratchFolder;

// Decodes both answers as envelopes of Answer and compares them.
template <class Answer>
std::function<void(const Bytes&, const Bytes&, const std::string&)> same() {
  // Equality is judged on the decoded envelopes, so bytes that differ but decode to equal values
  // still pass. A refusal goes through the same type: its envelope holds an error in place of a
  // result, and the two errors must then be equal.
  return [](const Bytes& agent, const Bytes& loopback, const std::string& label) {
    EXPECT_EQ(V3Protocol::decode<V3Response<Answer>>(loopback), V3Protocol::decode<V3Response<Answer>>(agent)) << label;
  };
}

// Builds one real folder tree with a matching SQLite index and puts both answerers over it. As
// they share index_, a differing answer comes from the dispatcher or the loopback and not from
// differing data.
class LoopbackAgreement : public ::testing::Test {
 protected:
  LoopbackAgreement()
      : index_(std::make_shared<SQLiteItemIndex>(configurationFor(folder_ / "index.sqlite", {folder_.folder("Root")}))),
        root_(index_->roots()[0].rootItemID),
        dispatcher_(index_, folder_.folder("uploads")),
        loopback_(index_) {
    markListed(*index_, index_->roots()[0].rowID);
    docs_ = add(root_, "Docs", V3ItemKind::folder, "Root/Docs");
    // Five files let a page of 2 leave a next cursor. Two of them, with the Reports folder below,
    // contain "report" in different cases, so a search with limit 1 leaves a next cursor too.
    for (const auto* name : {"b.txt", "Report.txt", "a.txt", "annual report.pdf", "C.txt"}) {
      files_.push_back(add(docs_, name, V3ItemKind::file, std::string("Root/Docs/") + name));
    }
    add(root_, "Reports", V3ItemKind::folder, "Root/Reports");
  }

  // Makes the item on disk first and then in the index, and returns its ID. The caller keeps
  // parent, name and relative in agreement. A parent folder must be added before its files,
  // because opening an ofstream creates no folders.
  ItemID add(const ItemID& parent, const std::string& name, V3ItemKind kind, const std::string& relative) {
    if (kind == V3ItemKind::folder) {
      folder_.folder(relative);
    } else {
      // The unnamed stream is closed at the end of this statement, so the contents are written out
      // before the index entry is made.
      std::ofstream(folder_ / relative) << name;
    }
    return indextest::create(*index_, parent, name, kind, folder_ / relative).itemID;
  }

  // Turns a refusal into the error envelope, which makes it comparable with what respond returns.
  // An exception of another type passes through and fails the test.
  Bytes agentAnswer(V3Route route, const Bytes& body) {
    try {
      return dispatcher_.route(route, body, V3RequestContext{"phone-1"});
    } catch (const V3Error& error) {
      return dispatcher_.encodeError(error);
    }
  }

  // The order of these members matters: index_ is opened inside folder_, root_ is read from
  // index_, and both answerers take index_. Destruction runs in reverse, so the folder outlives
  // the index file's users.
  ScratchFolder folder_;
  std::shared_ptr<SQLiteItemIndex> index_;
  ItemID root_;
  V3RouteDispatcher dispatcher_;
  V3LoopbackTransport loopback_;
  ItemID docs_{"unset"};
  // In order of creation, not of name: files_[0] is b.txt, files_[1] Report.txt and files_[3]
  // annual report.pdf.
  std::vector<ItemID> files_;
};

TEST_F(LoopbackAgreement, ReadsAndRefusalsAnswerAlikeOverTheAgentsIndex) {
  // Taken after the constructor has filled the index, so a request from this anchor is caught up,
  // while the same epoch with 0 starts at the beginning.
  const V3Anchor anchor(index_->epoch(), index_->highWater());
  // The cursors are drawn from the shared index itself, so both sides are handed the very same
  // cursor in the cases below.
  const auto firstPage = index_->list(V3ListRequest{.folderID = docs_, .cursor = std::nullopt, .limit = 2});
  const auto firstHits = index_->search(V3SearchRequest{.query = "REPORT", .rootID = std::nullopt, .limit = 1, .cursor = std::nullopt});
  ASSERT_TRUE(firstPage.nextCursor);
  ASSERT_TRUE(firstHits.nextCursor);
  // One ID repeated: the case using this list expects a refusal, so repeats count toward the
  // limit.
  std::vector<ItemID> tooMany(201, files_[0]);

  // succeeds states the expected outcome apart from the comparison, and compare carries the answer
  // type of the route.
  struct Case {
    const char* label;
    V3Route route;
    Bytes body;
    bool succeeds;
    std::function<void(const Bytes&, const Bytes&, const std::string&)> compare;
  };
  // Supplies bodies that the typed requests cannot produce, such as a malformed anchor or broken
  // JSON.
  const auto text = [](std::string_view body) { return Bytes(body.begin(), body.end()); };
  // Some odd requests are still successes: an unknown or repeated ID in items, an anchor of
  // another epoch, and a file named in revalidate. A search cursor is tied to its query but not to
  // the letter case: the one obtained for "REPORT" works for "report" and is refused for "rep".
  const Case cases[] = {
      {"hello", V3Route::hello, V3Protocol::encode(V3HelloRequest{1, "test"}), true, same<V3HelloResponse>()},
      {"hello below 1", V3Route::hello, V3Protocol::encode(V3HelloRequest{0, "test"}), false, same<V3HelloResponse>()},
      {"list first page", V3Route::list, V3Protocol::encode(V3ListRequest{docs_, std::nullopt, 2}), true, same<V3ListResponse>()},
      {"list next page", V3Route::list, V3Protocol::encode(V3ListRequest{docs_, firstPage.nextCursor, 10}), true, same<V3ListResponse>()},
      {"list root", V3Route::list, V3Protocol::encode(V3ListRequest{root_, std::nullopt, 1000}), true, same<V3ListResponse>()},
      {"list cursor of another folder", V3Route::list, V3Protocol::encode(V3ListRequest{root_, firstPage.nextCursor, 2}),
       false, same<V3ListResponse>()},
      {"list a file", V3Route::list, V3Protocol::encode(V3ListRequest{files_[0], std::nullopt, 2}), false, same<V3ListResponse>()},
      {"list unknown", V3Route::list, V3Protocol::encode(V3ListRequest{ItemID("item-none"), std::nullopt, 2}), false, same<V3ListResponse>()},
      {"list limit 0", V3Route::list, V3Protocol::encode(V3ListRequest{docs_, std::nullopt, 0}), false, same<V3ListResponse>()},
      {"items", V3Route::items, V3Protocol::encode(V3ItemsRequest{{files_[0], ItemID("item-none"), files_[0], files_[3]}, true}),
       true, same<V3ItemsResponse>()},
      {"items above the limit", V3Route::items, V3Protocol::encode(V3ItemsRequest{tooMany, false}), false, same<V3ItemsResponse>()},
      {"changes from the start", V3Route::changes, V3Protocol::encode(V3ChangesRequest{V3Anchor(anchor.epoch, 0), 3}),
       true, same<V3ChangesResponse>()},
      {"changes caught up", V3Route::changes, V3Protocol::encode(V3ChangesRequest{anchor, 100}), true, same<V3ChangesResponse>()},
      {"changes of another epoch", V3Route::changes, V3Protocol::encode(V3ChangesRequest{V3Anchor("other", 1), 100}),
       true, same<V3ChangesResponse>()},
      {"changes malformed anchor", V3Route::changes, text(R"({"since":"nope","limit":1})"), false, same<V3ChangesResponse>()},
      {"revalidate", V3Route::revalidate,
       V3Protocol::encode(V3RevalidateRequest{{{docs_, V3FolderVersion("other", 1)}, {files_[1], V3FolderVersion("other", 1)}}}),
       true, same<V3RevalidateResponse>()},
      {"search", V3Route::search, V3Protocol::encode(V3SearchRequest{"REPORT", std::nullopt, 1, std::nullopt}), true, same<V3SearchResponse>()},
      {"search next page", V3Route::search, V3Protocol::encode(V3SearchRequest{"report", std::nullopt, 5, firstHits.nextCursor}),
       true, same<V3SearchResponse>()},
      {"search cursor of another query", V3Route::search, V3Protocol::encode(V3SearchRequest{"rep", std::nullopt, 5, firstHits.nextCursor}),
       false, same<V3SearchResponse>()},
      {"search limit 0", V3Route::search, V3Protocol::encode(V3SearchRequest{"x", std::nullopt, 0, std::nullopt}), false, same<V3SearchResponse>()},
      {"not JSON", V3Route::items, text("{"), false, same<V3ItemsResponse>()},
  };
  for (const auto& c : cases) {
    const Bytes loopback = loopback_.respond(c.route, c.body);
    c.compare(agentAnswer(c.route, c.body), loopback, c.label);
    // Agreement alone would also pass if both sides refused a good request. Only the presence of a
    // result is read here, and checking one side is enough because the line above compares the
    // two.
    EXPECT_EQ(V3Protocol::decode<V3Response<V3Empty>>(loopback).result.has_value(), c.succeeds) << c.label;
  }
}

}  // namespace v3_loopback_agreement_test
}  // namespace kestrova
