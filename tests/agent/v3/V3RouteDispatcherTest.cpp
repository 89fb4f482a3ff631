/*
 * Checks the dispatcher by giving it JSON bodies and comparing the JSON text that comes back. A
 * request is decoded, checked against limits that the dispatcher fetches from the index with hello
 * and keeps, and then passed to the index or to the writing operations. CountingItemIndex and
 * CountingWrites record what reaches them, so a test can tell a refusal made by the dispatcher
 * from an answer given behind it. Many expectations are whole strings, so they also fix the order
 * of the fields.
 */
#include "agent/v3/V3RouteDispatcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "CountingItemIndex.h"

namespace kestrova {
namespace v3_route_dispatcher_test {

using testing::CountingItemIndex;

// Counts what reaches the writing operations and answers each with a fixed value.
class CountingWrites final : public V3WriteOperations {
 public:
  // Takes no context, unlike the three upload operations, so a create raises calls but adds
  // nothing to deviceIDs.
  V3MutationEffect create(const V3CreateRequest&) override {
    ++calls;
    return effect();
  }
  V3UploadStartResponse startUpload(const V3UploadStartRequest&, const V3RequestContext& context) override {
    ++calls;
    deviceIDs.push_back(context.deviceID);
    return V3UploadStartResponse{"up-1", 524288};
  }
  V3UploadChunkResponse receiveChunk(const V3UploadChunkRequest&, const V3RequestContext& context) override {
    ++calls;
    deviceIDs.push_back(context.deviceID);
    return V3UploadChunkResponse{V3UploadChunkStatus::accepted, 3, 3};
  }
  V3MutationEffect commitUpload(const V3UploadCommitRequest&, const V3RequestContext& context) override {
    ++calls;
    deviceIDs.push_back(context.deviceID);
    return effect();
  }

  int calls = 0;
  // One entry for each upload call, in the order of the calls.
  std::vector<std::string> deviceIDs;

 private:
  static V3MutationEffect effect() { return V3MutationEffect{.op = V3ChangeOp::created, .itemID = ItemID("item-new"), .seq = 2}; }
};

// The test keeps its own pointers to the index and the writes, so it can change limits or read
// counters while the dispatcher uses them.
struct V3Dispatch : ::testing::Test {
  std::shared_ptr<CountingItemIndex> index = std::make_shared<CountingItemIndex>();
  std::shared_ptr<CountingWrites> writes = std::make_shared<CountingWrites>();
  V3RouteDispatcher dispatcher{index, "/srv/state/ProviderSnapshot/uploads", writes};

  // Runs after the dispatcher has been built. These values still take effect because the limits
  // are fetched with the first request that needs them, not at construction. They are small so
  // that a short body can exceed them.
  V3Dispatch() {
    index->limits.listMax = 5;
    index->limits.revalidateMax = 2;
    index->limits.responsePlaintextMaxBytes = 9000;
  }

  // The answer to one route, as the hand-off would send it: the success envelope or the error one.
  std::string answer(V3Route route, std::string_view body, std::string deviceID = "phone-1") {
    // Only V3Error is turned into an envelope; any other exception reaches the test.
    try {
      return textOf(dispatcher.route(route, bytesOf(body), V3RequestContext{std::move(deviceID)}));
    } catch (const V3Error& error) {
      return textOf(dispatcher.encodeError(error));
    }
  }
};

TEST_F(V3Dispatch, LimitsAreFetchedOnceAndRefreshedOnlyByHello) {
  EXPECT_TRUE(answer(V3Route::list, R"({"folderID":"f","limit":5})").starts_with(R"({"result":{"folder":)"));
  // 6 is above the listMax of 5, so the cached limits refuse it.
  EXPECT_EQ(answer(V3Route::list, R"({"folderID":"f","limit":6})"), R"({"error":{"code":"limitExceeded"}})");
  EXPECT_EQ(index->helloCalls, 1);
  // One entry for two list requests: the refused one never got as far as the index.
  EXPECT_EQ(index->budgets, std::vector<std::int64_t>{9000});

  // The index's limits change; the cache keeps the old ones until a hello route comes by.
  index->limits.listMax = 10;
  index->limits.responsePlaintextMaxBytes = 700;
  EXPECT_EQ(answer(V3Route::list, R"({"folderID":"f","limit":6})"), R"({"error":{"code":"limitExceeded"}})");
  EXPECT_TRUE(answer(V3Route::hello, R"({"clientProtocol":1,"clientBuild":"b"})").starts_with(R"({"result":{)"));
  // The hello route's own call to the index also renews the cache, so the count rises by one and
  // not by two. From here a limit of 6 passes under the new 10, and the budget handed on is 700.
  EXPECT_EQ(index->helloCalls, 2);
  EXPECT_TRUE(answer(V3Route::list, R"({"folderID":"f","limit":6})").starts_with(R"({"result":)"));
  EXPECT_EQ(index->budgets.back(), 700);
  EXPECT_EQ(index->helloCalls, 2);
}

// The protocol number is checked before the index is asked, which is why the count stays at 0. The
// check has only a lower bound here: 7 is answered like any accepted number.
TEST_F(V3Dispatch, AHelloBelowProtocolOneTouchesNeitherIndexNorCache) {
  EXPECT_EQ(answer(V3Route::hello, R"({"clientProtocol":0,"clientBuild":"b"})"),
            R"({"error":{"code":"protocolUnsupported"}})");
  EXPECT_EQ(index->helloCalls, 0);
  EXPECT_TRUE(answer(V3Route::hello, R"({"clientProtocol":7,"clientBuild":"b"})").starts_with(R"({"result":)"));
  EXPECT_EQ(index->helloCalls, 1);
}

// The failure is thrown once. The first request gets it as its own answer, and the second fetches
// the limits anew, which makes two hellos. Keeping a failed fetch would leave every later request
// failing.
TEST_F(V3Dispatch, AFailedLimitFetchFailsTheRequestAndIsTriedAgain) {
  index->failure = std::make_exception_ptr(V3Error(V3ErrorCode::rootUnavailable));
  EXPECT_EQ(answer(V3Route::items, R"({"ids":[],"includeAncestors":false})"), R"({"error":{"code":"rootUnavailable"}})");
  EXPECT_TRUE(answer(V3Route::items, R"({"ids":[],"includeAncestors":false})").starts_with(R"({"result":)"));
  EXPECT_EQ(index->helloCalls, 2);
}

// A malformed cursor or anchor has an error code of its own; other bodies that do not decode give
// protocolUnsupported. A message that decodes but breaks a limit gives limitExceeded, as with
// three folders against a revalidateMax of 2.
TEST_F(V3Dispatch, MessagesThatDoNotDecodeOrPassTheirChecksNeverReachTheIndex) {
  struct Case {
    V3Route route;
    const char* body;
    const char* answer;
  };
  const Case cases[] = {
      {V3Route::list, R"({"folderID":"f","cursor":"no cursor!","limit":1})", R"({"error":{"code":"cursorInvalid"}})"},
      {V3Route::search, R"({"query":"q","limit":1,"cursor":"***"})", R"({"error":{"code":"cursorInvalid"}})"},
      {V3Route::changes, R"({"since":"nope","limit":1})", R"({"error":{"code":"anchorMalformed"}})"},
      {V3Route::list, "not json", R"({"error":{"code":"protocolUnsupported"}})"},
      {V3Route::items, "", R"({"error":{"code":"protocolUnsupported"}})"},
      {V3Route::list, R"({"folderID":"","limit":1})", R"({"error":{"code":"protocolUnsupported"}})"},
      {V3Route::list, R"({"folderID":"f","limit":0})", R"({"error":{"code":"limitExceeded"}})"},
      {V3Route::revalidate, R"({"folders":["f1"]})", R"({"error":{"code":"protocolUnsupported"}})"},
      {V3Route::revalidate,
       R"({"folders":[{"folderID":"a","version":"0f3a9c.1"},{"folderID":"b","version":"0f3a9c.1"},{"folderID":"c","version":"0f3a9c.1"}]})",
       R"({"error":{"code":"limitExceeded"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.route, c.body), c.answer) << c.body;
  // pageCalls is checked and not helloCalls, because judging a limit may itself need a hello.
  EXPECT_EQ(index->pageCalls, 0);
}

TEST_F(V3Dispatch, ReadingRoutesPassTheBudgetAndIndexErrorsUnchanged) {
  // The answers of these four calls are ignored; only the budgets they leave behind are compared,
  // in the order of the calls.
  answer(V3Route::items, R"({"ids":["a"],"includeAncestors":true})");
  answer(V3Route::changes, R"({"since":"0f3a9c:1","limit":5})");
  answer(V3Route::search, R"({"query":"q","limit":5})");
  answer(V3Route::revalidate, R"({"folders":[]})");
  EXPECT_EQ(index->budgets, (std::vector<std::int64_t>{9000, 9000, 9000, -1}));  // revalidate has no budget

  // The calls above have already filled the limits cache, so this failure is met by the list call
  // itself and not by a fetch of the limits.
  index->failure = std::make_exception_ptr(V3Error(V3ErrorCode::notAFolder, ItemID("item-9")));
  EXPECT_EQ(answer(V3Route::list, R"({"folderID":"item-9","limit":1})"),
            R"({"error":{"code":"notAFolder","itemID":"item-9"}})");
  // Anything else leaves route() as it is; the hand-off turns it into internalError.
  index->failure = std::make_exception_ptr(std::runtime_error("database is locked"));
  EXPECT_THROW(dispatcher.route(V3Route::list, bytesOf(R"({"folderID":"f","limit":1})"), {}), std::runtime_error);
}

TEST_F(V3Dispatch, WritingRoutesCheckTheirMessagesBeforeHandingThemOn) {
  // 64 characters are accepted as a content hash; the three characters in the refused commit are
  // not.
  const std::string hash(64, 'a');
  struct Case {
    V3Route route;
    std::string body;
    std::string refusal;  // empty: handed on
  };
  // Each writing route appears twice, first with a message that is refused and then with one that
  // is handed on. An upload ID of the wrong form, "up.1", is answered as notFound, just as if no
  // such upload existed.
  const Case cases[] = {
      {V3Route::uploadStart, R"({"parentID":"p","name":"n","size":-1})",
       R"({"error":{"code":"conflict","detail":"negativeSize"}})"},
      {V3Route::create, R"({"parentID":"p","name":"d","kind":"folder","contents":""})",
       R"({"error":{"code":"conflict","detail":"contentsNotAllowed"}})"},
      {V3Route::uploadChunk, R"({"uploadID":"up.1","offset":0,"restart":false,"bytes":"YWJj"})",
       R"({"error":{"code":"notFound"}})"},
      {V3Route::uploadCommit, R"({"uploadID":"up-1","contentHash":"abc"})",
       R"({"error":{"code":"conflict","detail":"hashMalformed"}})"},
      {V3Route::uploadStart, R"({"parentID":"p","name":"n","size":3})", ""},
      {V3Route::create, R"({"parentID":"p","name":"a.txt","kind":"file","contents":"YWJj"})", ""},
      {V3Route::uploadChunk, R"({"uploadID":"up-1","offset":0,"restart":false,"bytes":"YWJj"})", ""},
      {V3Route::uploadCommit, R"({"uploadID":"up-1","contentHash":")" + hash + R"("})", ""},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, so a case is judged by its own effect on the counter and not by
    // what earlier ones did.
    const int before = writes->calls;
    const auto text = answer(c.route, c.body);
    if (c.refusal.empty()) {
      EXPECT_TRUE(text.starts_with(R"({"result":)")) << c.body << " -> " << text;
      EXPECT_EQ(writes->calls, before + 1) << c.body;
    } else {
      EXPECT_EQ(text, c.refusal) << c.body;
      EXPECT_EQ(writes->calls, before) << c.body;
    }
  }
  // Four cases are handed on, but create carries no device ID, which leaves three entries.
  EXPECT_EQ(writes->deviceIDs, (std::vector<std::string>{"phone-1", "phone-1", "phone-1"}));
}

// The dispatcher is built without its third argument and so has nothing to write with. The checks
// still come first: a size of -1 gets the same conflict as with writes present, and only the valid
// size of 1 reaches internalError.
TEST(V3DispatchWithoutWrites, WritingRoutesAnswerInternalErrorAfterTheirChecks) {
  V3RouteDispatcher dispatcher(std::make_shared<CountingItemIndex>(), "/srv/uploads");
  const auto answer = [&](std::string_view body) {
    try {
      return textOf(dispatcher.route(V3Route::uploadStart, bytesOf(body), {}));
    } catch (const V3Error& error) {
      return textOf(dispatcher.encodeError(error));
    }
  };
  EXPECT_EQ(answer(R"({"parentID":"p","name":"n","size":-1})"), R"({"error":{"code":"conflict","detail":"negativeSize"}})");
  EXPECT_EQ(answer(R"({"parentID":"p","name":"n","size":1})"), R"({"error":{"code":"internalError"}})");
}

// The text lists the fields by name, code, detail, itemID and retryAfterSeconds, while the
// constructor takes the item ID before the detail. The slash in the ID stays unescaped and the
// fraction of 2.5 is kept.
TEST(V3DispatchErrors, EveryFieldOfAnErrorIsWrittenWhenSet) {
  V3RouteDispatcher dispatcher(std::make_shared<CountingItemIndex>(), "/srv/uploads");
  EXPECT_EQ(textOf(dispatcher.encodeError(V3Error(V3ErrorCode::diskLow, ItemID("i/1"), "x", 2.5))),
            R"({"error":{"code":"diskLow","detail":"x","itemID":"i/1","retryAfterSeconds":2.5}})");
}

}  // namespace v3_route_dispatcher_test
}  // namespace kestrova
