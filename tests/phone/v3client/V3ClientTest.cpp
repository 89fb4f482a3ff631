/*
 * Checks the phone's client by comparing what it returns or throws with the request bodies it
 * really sent, which a recording transport logs before it answers. One fixture passes the requests
 * on to a loopback transport over an in-memory index; the other answers from a script that the
 * test writes, for answers the client must refuse or merge. Both look up their hook or script at
 * the moment of the exchange, so a test sets it before calling the client and may replace it
 * between calls. The log grows through a whole test, so looped cases read its last entry or skip
 * the entries they have already seen.
 */
#include "phone/v3client/V3Client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "phone/doubles/DoublesTestSupport.h"
#include "phone/doubles/V3LoopbackTransport.h"
#include "core/v3/V3ChangesRequest.h"
#include "core/v3/V3HelloRequest.h"
#include "core/v3/V3ItemsRequest.h"
#include "core/v3/V3ListRequest.h"
#include "core/v3/V3RevalidateRequest.h"
#include "core/v3/V3SearchRequest.h"
#include "core/v3/V3UploadStartRequest.h"
#include "phone/v3client/V3ClientError.h"
#include "phone/v3client/V3TransportError.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "V3ClientTestSupport.h"

namespace kestrova {
namespace v3_client_test {

using v3clienttest::answerWith;
using v3clienttest::failureOf;
using v3clienttest::RecordingTransport;

// Keeps order and repeats, so comparing two results also checks the order in which identifiers
// were sent.
std::vector<std::string> rawValues(const std::vector<ItemID>& ids) {
  std::vector<std::string> values;
  for (const ItemID& itemID : ids) values.push_back(itemID.rawValue());
  return values;
}

// A client over the loopback transport and the in-memory index, every request recorded. The hook
// runs after each exchange, so a test can change the index between the requests of one call.
struct ClientOverLoopback : ::testing::Test {
  std::shared_ptr<InMemoryAgentItemIndex> index = doublestest::makeIndex();
  // Shares the index with the tests: whatever a test seeds there is what the client is answered
  // from.
  std::shared_ptr<V3LoopbackTransport> loopback = std::make_shared<V3LoopbackTransport>(index);
  // Starts as a function that does nothing, because calling an empty std::function would throw
  // after the first exchange.
  std::function<void()> afterEachExchange = [] {};
  std::shared_ptr<RecordingTransport> recorder =
      std::make_shared<RecordingTransport>([this](V3Route route, ByteView body, std::stop_token stop) {
        Bytes answer = loopback->exchange(route, body, std::move(stop));
        // The answer is already built here, so a change the hook makes to the index shows only
        // from the next request on.
        afterEachExchange();
        return answer;
      });
  V3Client client{recorder, "ios-test"};
  // Taken from the index itself, as the client can only list or search below identifiers the
  // loopback knows.
  ItemID root = index->rootItemIDs().front();
};

// The answer is compared as a whole with what the index says, so a field lost on the way through
// the envelope would show, not just a wrong version.
TEST_F(ClientOverLoopback, HelloSendsProtocolOneAndTheBuildLabelAndPassesTheAnswerWhole) {
  EXPECT_EQ(client.hello(), index->hello());
  EXPECT_EQ(recorder->requests<V3HelloRequest>(V3Route::hello), (std::vector<V3HelloRequest>{{1, "ios-test"}}));
}

// A limit outside the range is neither an error nor sent as asked. Each route has its own upper
// bound: 5000 goes out as 1000 for a list, 2000 for changes and 200 for a search, while 0 and -7
// go out as 1.
TEST_F(ClientOverLoopback, LimitsAreClampedSilentlyBeforeSending) {
  struct Case {
    std::int64_t asked;
    std::int64_t listSent, changesSent, searchSent;
  };
  // 150 lies inside all three ranges and must arrive untouched, which shows that the client clamps
  // and does not replace the limit by a fixed page size.
  const Case cases[] = {
      {0, 1, 1, 1}, {-7, 1, 1, 1}, {5000, 1000, 2000, 200}, {10000, 1000, 2000, 200}, {150, 150, 150, 150},
  };
  for (const auto& c : cases) {
    client.list(root, std::nullopt, c.asked);
    client.changes(index->currentAnchor(), c.asked);
    client.search("x", std::nullopt, c.asked, std::nullopt);
    // The log holds the requests of earlier cases too; the last one on the route belongs to this
    // case.
    EXPECT_EQ(recorder->requests<V3ListRequest>(V3Route::list).back().limit, c.listSent) << c.asked;
    EXPECT_EQ(recorder->requests<V3ChangesRequest>(V3Route::changes).back().limit, c.changesSent) << c.asked;
    EXPECT_EQ(recorder->requests<V3SearchRequest>(V3Route::search).back().limit, c.searchSent) << c.asked;
  }
}

// Four identifiers with one repeat and at most two per request: a, b, a, c is first reduced to a,
// b, c and then cut into [a, b] and [c]. Cutting before removing repeats would send [a, b] and [a,
// c].
TEST_F(ClientOverLoopback, ItemsAsksDistinctIdentifiersInChunksAndMergesWithTheLastAnchor) {
  const auto ids = index->seedChildren(root, {"A", "B", "C"}, V3ItemKind::file);
  const ItemID& a = ids[0];
  const ItemID& b = ids[1];
  const ItemID& c = ids[2];
  // The feed moves on between the two requests, so the anchors of the answers differ.
  std::optional<V3Anchor> firstAnchor;
  // Runs after each exchange but acts only after the first. It notes the anchor before adding an
  // item, so the noted value is the one the first answer was built at, and the second answer
  // carries a newer one.
  afterEachExchange = [&] {
    if (firstAnchor) return;
    firstAnchor = index->currentAnchor();
    doublestest::created(*index, root, "later");
  };
  const V3ItemsResponse merged = client.items({a, b, a, c}, false, 2);
  const auto sent = recorder->requests<V3ItemsRequest>(V3Route::items);
  // Stops the test here when the count differs, since the next lines index both requests.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(rawValues(sent[0].ids), rawValues({a, b}));
  EXPECT_EQ(rawValues(sent[1].ids), rawValues({c}));
  EXPECT_EQ(doublestest::names(merged.items), (std::vector<std::string>{"A", "B", "C"}));
  // Nothing changes the index after the second answer, so its present anchor is the one that
  // answer carried.
  EXPECT_EQ(merged.anchor, index->currentAnchor());
  EXPECT_NE(merged.anchor, firstAnchor);
}

// Asking for nothing still sends one request with an empty list, so the merged answer has an
// anchor from the agent. A maximum of 0 or below counts as 1; otherwise the chunks could never use
// up the identifiers.
TEST_F(ClientOverLoopback, ChunkedCallsAlwaysSendAtLeastOneRequestAndNeverLessThanOneItemEach) {
  const auto ids = index->seedChildren(root, {"A", "B", "C"}, V3ItemKind::file);
  struct Case {
    std::vector<ItemID> asked;
    std::int64_t maxPerRequest;
    std::vector<std::size_t> chunkSizes;
  };
  // Three identifiers give three requests of one at a maximum of 0 or -5, and a single request of
  // three at 3 or 1000. A maximum equal to the number asked must not add an empty request at the
  // end.
  const Case cases[] = {
      {{}, 200, {0}},
      {ids, 0, {1, 1, 1}},
      {ids, -5, {1, 1, 1}},
      {ids, 3, {3}},
      {ids, 1000, {3}},
  };
  // The number of logged requests that earlier cases account for, so each case measures only its
  // own chunks.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    const auto merged = client.items(c.asked, true, c.maxPerRequest);
    const auto sent = recorder->requests<V3ItemsRequest>(V3Route::items);
    std::vector<std::size_t> sizes;
    for (std::size_t at = seen; at < sent.size(); ++at) {
      sizes.push_back(sent[at].ids.size());
      // The flag has to go with every chunk, not only the first, or later items would come back
      // without their ancestors.
      EXPECT_TRUE(sent[at].includeAncestors);
    }
    seen = sent.size();
    EXPECT_EQ(sizes, c.chunkSizes) << c.maxPerRequest;
    // Identifiers that were asked for must turn up in one of the three lists, and the empty
    // question must leave all three empty.
    EXPECT_EQ(merged.items.size() + merged.missing.size() + merged.deferred.size() > 0, !c.asked.empty());
  }
}

// 2500 claims at 1000 per request make chunks of 1000, 1000 and 500. Unlike the identifiers of an
// items call, equal claims are kept, so the same claim can fill the whole list here.
TEST_F(ClientOverLoopback, RevalidateSendsEveryClaimInOrderInChunks) {
  const auto folders = index->seedChildren(root, {"F"}, V3ItemKind::folder);
  // An epoch the index does not use, so each claim counts as changed and the merged answer can be
  // counted against the claims.
  const V3FolderVersion stale{"old-epoch", 1};
  std::vector<V3FolderVersionClaim> claims(2500, V3FolderVersionClaim{folders[0], stale});
  const auto merged = client.revalidate(claims, 1000);
  std::vector<std::size_t> sizes;
  for (const auto& request : recorder->requests<V3RevalidateRequest>(V3Route::revalidate)) {
    sizes.push_back(request.folders.size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
  // Repeated claims are not folded: every one is answered.
  EXPECT_EQ(merged.changed.size(), 2500u);

  // No claims still means one request, with an empty folder list, as for items.
  client.revalidate({}, 1000);
  EXPECT_TRUE(recorder->requests<V3RevalidateRequest>(V3Route::revalidate).back().folders.empty());
}

// An error the agent puts in its envelope and an exception from the transport both reach the
// caller with their own type and code. Callers tell the two apart by type, so the client must not
// wrap either.
TEST_F(ClientOverLoopback, AgentRefusalsAndTransportFailuresPassThroughUnchanged) {
  const ItemID unknown("item-unknown");
  EXPECT_EQ(doublestest::refusal([&] { client.list(unknown, std::nullopt, 10); }).code, V3ErrorCode::notFound);

  // A separate client is needed because the fixture's transport always reaches the index; this one
  // throws before there is any answer to decode.
  V3Client unreachable(std::make_shared<RecordingTransport>([](V3Route, ByteView, std::stop_token) -> Bytes {
    throw V3TransportError(V3TransportError::Case::timedOut);
  }));
  EXPECT_EQ(failureOf<V3TransportError>([&] { unreachable.hello(); }),
            V3TransportError(V3TransportError::Case::timedOut));
}

// Runs start, chunk and commit in the order they need: the chunk and the commit both name the
// session that the start returned. The 13 bytes go as one chunk at offset 0, so the received count
// must be 13.
TEST_F(ClientOverLoopback, ATinyFileTravelsThroughTheThreeUploadSteps) {
  const std::string contents = "hello, upload";
  const auto session = client.uploadStart(root, "note.txt", static_cast<std::int64_t>(contents.size()));
  const Bytes bytes(contents.begin(), contents.end());
  const auto chunk = client.uploadChunk(session.uploadID, 0, bytes, false);
  EXPECT_EQ(chunk.receivedBytes, static_cast<std::int64_t>(contents.size()));
  // The commit names the whole contents by their SHA-256 in hex, so the digest is taken over the
  // same bytes the chunk carried.
  const auto digest = Sha256::hash(contents);
  const auto effect = client.uploadCommit(session.uploadID, Hex::encode(ByteView(digest.data(), digest.size())));
  // Guards the dereferences below: the effect's item is optional.
  ASSERT_TRUE(effect.item.has_value());
  EXPECT_EQ(effect.item->name, "note.txt");
  EXPECT_EQ(effect.item->parentID, root);

  const auto folder = client.create(root, "Made", V3ItemKind::folder, std::nullopt);
  // Listing by the returned identifier shows that the folder exists in the index and was not
  // merely echoed in the answer.
  EXPECT_EQ(client.list(folder.itemID, std::nullopt, 10).folder.name, "Made");
}

// Answers an agent should never give, from a script.
struct ClientOverScript : ::testing::Test {
  // Empty until a test assigns it; a call to the client before that would throw
  // std::bad_function_call.
  std::function<Bytes(V3Route)> script;
  std::shared_ptr<RecordingTransport> recorder = std::make_shared<RecordingTransport>(
      [this](V3Route route, ByteView, std::stop_token) { return script(route); });
  V3Client client{recorder, "ios-test"};
  // The client never talks to this index. It only supplies real identifiers, items and answers,
  // which the scripts then send as they are or altered.
  std::shared_ptr<InMemoryAgentItemIndex> index = doublestest::makeIndex();
  ItemID root = index->rootItemIDs().front();
};

// The answer is genuine apart from its version, so only the version can be the reason for the
// refusal. The last line checks that the error's equality includes the version, without which the
// comparison before it would prove little.
TEST_F(ClientOverScript, HelloRefusesAnotherProtocolVersion) {
  V3HelloResponse answer = index->hello();
  answer.protocolVersion = 2;
  script = [&](V3Route) { return answerWith(answer); };
  EXPECT_EQ(failureOf<V3ClientError>([&] { client.hello(); }), V3ClientError::protocolUnsupported(2));
  EXPECT_NE(V3ClientError::protocolUnsupported(2), V3ClientError::protocolUnsupported(3));
}

// The client compares each page with the folder it asked for: the page's folder must have that
// identifier and be a folder or a package, and each item must name it as parent. One wrong item
// refuses the whole page.
TEST_F(ClientOverScript, AListPageMustBelongToTheFolderAskedFor) {
  const auto folder = index->seedChildren(root, {"F"}, V3ItemKind::folder).front();
  const auto children = index->seedChildren(folder, {"a", "b"}, V3ItemKind::file);
  // Fetched from the index directly, so the request does not pass the client whose checks are
  // being tested.
  const V3ListResponse genuine = index->list(V3ListRequest{.folderID = folder, .cursor = std::nullopt, .limit = 10});
  // The cases below change items[0] and items[1], so both must exist.
  ASSERT_EQ(genuine.items.size(), 2u);
  struct Case {
    const char* name;
    std::function<void(V3ListResponse&)> change;
    bool accepted;
  };
  // The empty page is accepted because there is no item to contradict the folder. An item without
  // a parent is refused just like one with another parent.
  const Case cases[] = {
      {"genuine", [](V3ListResponse&) {}, true},
      {"no items", [](V3ListResponse& page) { page.items.clear(); }, true},
      {"a package", [](V3ListResponse& page) { page.folder.kind = V3ItemKind::package; }, true},
      {"folder is a file", [](V3ListResponse& page) { page.folder.kind = V3ItemKind::file; }, false},
      {"another folder", [&](V3ListResponse& page) { page.folder.itemID = root; }, false},
      {"item without parent", [](V3ListResponse& page) { page.items[1].parentID.reset(); }, false},
      {"item of another parent", [&](V3ListResponse& page) { page.items[0].parentID = root; }, false},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so one change never carries over into the next case.
    V3ListResponse page = genuine;
    c.change(page);
    script = [&](V3Route) { return answerWith(page); };
    // The inner expectation is reached only when the list call returns; a refusal leaves the
    // lambda before it. An accepted page must therefore also arrive unaltered.
    const auto refusal = failureOf<V3ClientError>([&] { EXPECT_EQ(client.list(folder, std::nullopt, 10), page); });
    EXPECT_EQ(refusal, c.accepted ? std::nullopt : std::optional(V3ClientError(V3ClientError::Case::pageMismatch)))
        << c.name;
  }
}

// The client refuses a session it could not work with: a chunk size below 1 would never move the
// upload forward. The identifier may have 1 to 64 characters, among them letters, digits, hyphen
// and underscore; a dot or a space is refused.
TEST_F(ClientOverScript, AnUploadSessionMustBeUsable) {
  struct Case {
    std::string uploadID;
    std::int64_t chunkSize;
    bool accepted;
  };
  // The pairs sit on both sides of each bound: chunk sizes 1 and 0, identifiers of 64 and 65
  // characters.
  const Case cases[] = {
      {"upl-1", 1, true},
      {std::string(64, 'a'), 524288, true},
      {"A-z_9", 7, true},
      {"upl-1", 0, false},
      {"upl-1", -1, false},
      {"", 524288, false},
      {std::string(65, 'a'), 524288, false},
      {"upl.1", 524288, false},
      {"upl 1", 524288, false},
  };
  // Fills the two optional fields as well, which the short form of uploadStart leaves unset.
  const V3UploadStartRequest replacing{.parentID = root,
                                       .name = "n",
                                       .size = 3,
                                       .replacingItemID = ItemID("item-old"),
                                       .baseContentHash = std::string("weak-v1:3:5")};
  for (const auto& c : cases) {
    const V3UploadStartResponse answer{c.uploadID, c.chunkSize};
    script = [&](V3Route) { return answerWith(answer); };
    const auto expected = c.accepted ? std::nullopt : std::optional(V3ClientError(V3ClientError::Case::invalidUpload));
    EXPECT_EQ(failureOf<V3ClientError>([&] { EXPECT_EQ(client.uploadStart(root, "n", 3), answer); }), expected)
        << c.uploadID;
    // The form that takes a whole request must apply the same checks as the short one.
    EXPECT_EQ(failureOf<V3ClientError>([&] { client.uploadStart(replacing); }), expected) << c.uploadID;
  }
  // Each case sends two requests, the short form first, so the first two entries show both. They
  // are logged whether or not the answer is accepted.
  const auto sent = recorder->requests<V3UploadStartRequest>(V3Route::uploadStart);
  EXPECT_EQ(sent[0], (V3UploadStartRequest{.parentID = root, .name = "n", .size = 3}));
  EXPECT_EQ(sent[1], replacing);
}

// With one identifier per request, the three answers fill a different list each: an item, a
// missing and a deferred identifier. The merge must join all three lists, where keeping only the
// last answer would lose the first two.
TEST_F(ClientOverScript, MergedItemsKeepTheDeferredIdentifiersOfEveryChunk) {
  const auto ids = index->seedChildren(root, {"a", "b", "c"}, V3ItemKind::file);
  // Supplies a complete item record for the first scripted answer.
  const V3ItemsResponse whole = index->items(V3ItemsRequest{.ids = ids, .includeAncestors = false});
  int answered = 0;
  script = [&](V3Route) {
    ++answered;
    // The anchor counts up with the answers, so the merged result must end at 3, the anchor of the
    // last chunk.
    V3ItemsResponse answer{.items = {}, .missing = {}, .anchor = V3Anchor("ep1", answered), .deferred = {}};
    if (answered == 1) answer.items = {whole.items[0]};
    if (answered == 2) answer.missing = {ids[1]};
    if (answered == 3) answer.deferred = {ids[2]};
    return answerWith(answer);
  };
  const auto merged = client.items(ids, false, 1);
  EXPECT_EQ(doublestest::names(merged.items), (std::vector<std::string>{"a"}));
  EXPECT_EQ(rawValues(merged.missing), rawValues({ids[1]}));
  EXPECT_EQ(rawValues(merged.deferred), rawValues({ids[2]}));
  EXPECT_EQ(merged.anchor, V3Anchor("ep1", 3));
}

// The first of three chunks succeeds and the second is refused. The caller gets that refusal and
// no partial result, and the count of 2 shows that the third chunk was never sent.
TEST_F(ClientOverScript, TheFirstFailingChunkEndsTheCall) {
  const auto ids = index->seedChildren(root, {"a", "b", "c"}, V3ItemKind::file);
  int answered = 0;
  script = [&](V3Route) {
    if (++answered == 2) return V3Protocol::encode(V3Response<V3ItemsResponse>(V3Error(V3ErrorCode::limitExceeded)));
    return answerWith(V3ItemsResponse{.items = {}, .missing = {}, .anchor = V3Anchor("ep1", 1), .deferred = {}});
  };
  EXPECT_EQ(doublestest::refusal([&] { client.items(ids, false, 1); }).code, V3ErrorCode::limitExceeded);
  EXPECT_EQ(answered, 2);
}

// An empty version is treated like none, which gives "ios" and not "ios-" with nothing after the
// hyphen.
TEST(V3ClientBuild, NamesTheBuildAfterTheVersion) {
  EXPECT_EQ(V3Client::clientBuildFor(std::nullopt), "ios");
  EXPECT_EQ(V3Client::clientBuildFor(""), "ios");
  EXPECT_EQ(V3Client::clientBuildFor("0.1.0"), "ios-0.1.0");
  EXPECT_TRUE(V3Client::defaultClientBuild().starts_with("ios-")) << V3Client::defaultClientBuild();
  // The prefix "ios-" takes four characters, so a length above 4 means that a version follows it.
  // The version itself is left open, as it changes from build to build.
  EXPECT_GT(V3Client::defaultClientBuild().size(), 4u);
}

}  // namespace v3_client_test
}  // namespace kestrova
