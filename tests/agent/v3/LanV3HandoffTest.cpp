/*
 * Tests the gate between the server and the V3 dispatcher. A request is authorized, its route,
 * method and envelope are checked, its body is opened, and only then is it dispatched; a refusal
 * at the gate is plain text with its own status, while errors behind the gate are JSON answered
 * with 200. FakeSecurity scripts the authorization and FakeDispatcher records what got through.
 * Later tests put the route dispatcher over a counting index, leave the dispatcher out, and check
 * how the origin roots are stored.
 */
#include "agent/v3/LanV3Handoff.h"
#include "agent/server/LanOriginRoots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "FakeTransportSecurity.h"
#include "CountingItemIndex.h"
#include "RefusingItemIndex.h"
#include "agent/v3/V3RouteDispatcher.h"
#include "core/v3/V3Protocol.h"

namespace kestrova {
namespace lan_v3_handoff_test {

using testing::FakeSecurity;

// Stands behind the gate and notes what reaches it: calls staying at 0 proves that the gate
// refused a request.
class FakeDispatcher final : public LanV3Dispatcher {
 public:
  Bytes route(V3Route route, const Bytes& body, const V3RequestContext& context) override {
    ++calls;
    lastBody = textOf(body);
    lastDeviceID = context.deviceID;
    // The call is counted and its body noted before this throws, so a failing route still shows up
    // as reached.
    if (failure) std::rethrow_exception(failure);
    return bytesOf(std::string("{\"route\":\"") + std::string(rawValue(route)) + "\"}");
  }
  // The V3 error answer wraps the error record under "error".
  Bytes encodeError(const V3Error& error) const override {
    return bytesOf("{\"error\":" + textOf(V3Protocol::encode(error)) + "}");
  }

  int calls = 0;
  std::string lastBody;
  std::string lastDeviceID;
  // Stays set until the test changes it, so each later call throws the same error.
  std::exception_ptr failure;
};

// A request as a paired phone sends it: signed, sealed, asking for signed answers.
HTTPRequest phoneRequest(std::string method, std::string target, std::string body = "sealed-bytes") {
  // Only the head is parsed; the body is set afterwards. The tests address headers by lower-case
  // names, such as x-kestrova-auth. The sequence number can stay the same in each request because
  // a replay is decided by FakeSecurity's registryAnswer.
  HTTPRequest request = HTTPRequest::parse(method + " " + target +
                                           " HTTP/1.1\r\n"
                                           "X-Kestrova-Transport: direct-v1\r\n"
                                           "X-Kestrova-Session-ID: session-1\r\n"
                                           "X-Kestrova-Sender-Device-ID: phone-1\r\n"
                                           "X-Kestrova-Recipient-Device-ID: mac-1\r\n"
                                           "X-Kestrova-Sequence: 7\r\n"
                                           "X-Kestrova-Envelope: 2\r\n"
                                           "X-Kestrova-Auth: paired-v1");
  request.body = bytesOf(body);
  return request;
}

// The body's hash as the server leaves it for a large chunk: still being taken beside the route.
void withPendingHash(HTTPRequest& request) {
  // Notes the body's address and size as they are now, so the body must have its final content
  // before this is called. The digest itself is a fixed text, since FakeSecurity does not look at
  // it.
  request.bodyDigestMemo =
      HTTPRequest::BodyDigestMemo{request.body.data(), request.body.size(), {}, [] { return std::string(64, 'a'); }};
}

// GoogleTest builds a new fixture for each test, so counts and logs start empty. The callbacks in
// handoff reach the members above it through this, which is why handoff is declared after them.
struct V3Handoff : ::testing::Test {
  std::shared_ptr<FakeSecurity> security = std::make_shared<FakeSecurity>();
  std::shared_ptr<FakeDispatcher> dispatcher = std::make_shared<FakeDispatcher>();
  std::vector<std::filesystem::path> stagingFolders;
  std::atomic<bool> diskLow = false;
  std::vector<std::string> logged;  // "key: line"
  // The factory returns whatever the dispatcher member holds at that moment, so a test can swap
  // the member and attach an index again to get another dispatcher. The index itself is ignored
  // here.
  LanV3Handoff handoff{LanV3HandoffOptions{
      security, "/srv/state/ProviderSnapshot",
      [this](std::shared_ptr<AgentItemIndex>, const std::filesystem::path& uploads) {
        // One entry for each time the factory runs, which lets a test count how often a dispatcher
        // was built.
        stagingFolders.push_back(uploads);
        return dispatcher;
      },
      [this](Date) { return diskLow.load(); }, &SystemClock::shared(),
      [this](std::string_view key, std::string_view line) { logged.push_back(std::string(key) + ": " + std::string(line)); }}};

  // Attaches an index up front, because without one there is no dispatcher to serve the V3 routes.
  V3Handoff() { handoff.setItemIndex(std::make_shared<testing::RefusingItemIndex>()); }

  std::pair<HTTPResponse, LanRequestLogRecord> answer(HTTPRequest request) {
    LanRequestLogRecord record;
    auto response = handoff.v3Response(request, &record);
    return {std::move(response), record};
  }
};

TEST_F(V3Handoff, ServesAVerifiedSealedSignedPost) {
  const auto [response, record] = answer(phoneRequest("POST", "/kestrova/v3/list"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.contentType, "application/json");
  EXPECT_EQ(textOf(response.body), R"({"route":"list"})");
  EXPECT_TRUE(response.headers.empty());
  // The prefix proves that the dispatcher got the opened body and not the sealed bytes.
  EXPECT_EQ(dispatcher->lastBody, "plain:sealed-bytes");
  EXPECT_EQ(dispatcher->lastDeviceID, "phone-1");
  EXPECT_EQ(record.authorization, "ok");
  // The uploads folder is derived from the snapshot folder in the options, and the factory has run
  // once, for the index attached by the constructor.
  EXPECT_EQ(stagingFolders, std::vector<std::filesystem::path>{"/srv/state/ProviderSnapshot/uploads"});
}

TEST_F(V3Handoff, RefusesWhatTheGateRefuses) {
  struct Case {
    const char* name;
    // Spoils one thing, or two at once, in a request that would otherwise be served.
    std::function<void(FakeSecurity&, HTTPRequest&)> change;
    int status;
    const char* body;
    // The authorization written to the request log. It stays ok when the signature held and a
    // later rule refused the request.
    const char* logged;
  };
  // Authorization comes first: an unsigned or replayed request for an unknown route gets 401, so
  // it does not learn whether the route exists. A bearer token does not replace the signature. The
  // envelope header is compared as text, so 02 is not 2, and a query string makes the path match
  // no route.
  const Case cases[] = {
      {"unsigned, route unknown", [](FakeSecurity&, HTTPRequest& r) { r.headers.erase("x-kestrova-auth"); r.rawPath = "/kestrova/v3/nope"; },
       401, "unauthorized", "unauthorized"},
      {"bearer only", [](FakeSecurity& s, HTTPRequest& r) { r.headers.erase("x-kestrova-auth"); s.bearer = true; },
       401, "unauthorized", "unauthorized"},
      {"signature refused", [](FakeSecurity& s, HTTPRequest&) { s.registryAnswer = RequestAuthorization::unauthorized; },
       401, "unauthorized", "unauthorized"},
      {"no registry", [](FakeSecurity& s, HTTPRequest&) { s.registry = false; }, 401, "unauthorized", "unauthorized"},
      {"replayed", [](FakeSecurity& s, HTTPRequest&) { s.registryAnswer = RequestAuthorization::replayed; },
       401, "replayed request", "replayed"},
      {"replayed, route unknown", [](FakeSecurity& s, HTTPRequest& r) { s.registryAnswer = RequestAuthorization::replayed; r.rawPath = "/kestrova/v3"; },
       401, "replayed request", "replayed"},
      {"query string", [](FakeSecurity&, HTTPRequest& r) { r.rawPath += "?x=1"; }, 404, "not found", "ok"},
      {"empty body", [](FakeSecurity&, HTTPRequest& r) { r.body.clear(); }, 426, "upgrade required", "ok"},
      {"body does not open", [](FakeSecurity& s, HTTPRequest&) { s.opens = false; }, 426, "upgrade required", "ok"},
      {"no envelope 2", [](FakeSecurity&, HTTPRequest& r) { r.headers["x-kestrova-envelope"] = "02"; }, 426, "upgrade required", "ok"},
      {"no identity key", [](FakeSecurity& s, HTTPRequest&) { s.identityKey = false; }, 426, "upgrade required", "ok"},
      {"GET", [](FakeSecurity&, HTTPRequest& r) { r.method = "GET"; }, 405, "method not allowed", "ok"},
  };
  // Each case also with the body's hash still being finished, when the body is opened before the
  // signature is checked: the answers must not change.
  for (const bool hashPending : {false, true}) {
    for (const auto& c : cases) {
      const std::string name = std::string(c.name) + (hashPending ? ", hash pending" : "");
      *security = FakeSecurity();
      // The security object above is overwritten in place rather than replaced, because the
      // hand-off keeps its pointer to it.
      dispatcher->calls = 0;
      auto request = phoneRequest("POST", "/kestrova/v3/list");
      c.change(*security, request);
      // Has to follow the change: the empty body case clears the body, and the memo notes its
      // address and size.
      if (hashPending) withPendingHash(request);
      const auto [response, record] = answer(request);
      EXPECT_EQ(response.status, c.status) << name;
      EXPECT_EQ(textOf(response.body), c.body) << name;
      EXPECT_EQ(response.contentType, "text/plain") << name;
      EXPECT_EQ(record.authorization, c.logged) << name;
      EXPECT_EQ(dispatcher->calls, 0) << name;
      // With the hash ready, the signature is checked first, so a replay must not cost an opening.
      // With the hash pending the body is opened before that check, and the count is not tested.
      if (!hashPending && security->registryAnswer == RequestAuthorization::replayed) {
        EXPECT_EQ(security->openings, 0) << name;
      }
    }
  }
}

TEST_F(V3Handoff, ABodyOpenedWhileItsHashIsFinishedIsOpenedOnceAndServed) {
  auto request = phoneRequest("POST", "/kestrova/v3/upload-chunk");
  withPendingHash(request);
  const auto [response, record] = answer(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(dispatcher->lastBody, "plain:sealed-bytes");
  // The early result is used for the route; a second opening would make this 2.
  EXPECT_EQ(security->openings, 1);
  EXPECT_EQ(record.authorization, "ok");
}

TEST_F(V3Handoff, AChunkOpenedAheadCountsOnlyOnceItsSignatureHoldsAndIsOpenedAgainWhenThatFailed) {
  struct Case {
    const char* name;
    // Hands over the result of the early opening: a body, nothing, or an exception.
    std::function<std::optional<Bytes>()> ahead;
    RequestAuthorization signature;
    int status;
    const char* served;  // what the dispatcher got; empty when it was not called
    int openings;        // openings on the spot
  };
  const auto aheadText = [] { return std::optional<Bytes>(bytesOf("ahead:sealed-bytes")); };
  // The prefix tells the two openings apart: ahead: comes from the early result and plain: from
  // FakeSecurity. A refused signature discards the early body and reaches no dispatcher. If the
  // early opening threw or gave nothing, the body is opened once on the spot and the request is
  // still served with 200.
  const Case cases[] = {
      {"opened ahead", aheadText, RequestAuthorization::ok, 200, "ahead:sealed-bytes", 0},
      {"signature refused", aheadText, RequestAuthorization::unauthorized, 401, "", 0},
      {"replayed", aheadText, RequestAuthorization::replayed, 401, "", 0},
      {"opening ahead failed", []() -> std::optional<Bytes> { throw std::runtime_error("no key"); },
       RequestAuthorization::ok, 200, "plain:sealed-bytes", 1},
      {"nothing opened ahead", [] { return std::optional<Bytes>(); }, RequestAuthorization::ok, 200,
       "plain:sealed-bytes", 1},
  };
  for (const auto& c : cases) {
    *security = FakeSecurity();
    security->registryAnswer = c.signature;
    dispatcher->calls = 0;
    // Otherwise a refused case, which expects an empty text, would see the body of the case before
    // it.
    dispatcher->lastBody.clear();
    auto request = phoneRequest("POST", "/kestrova/v3/upload-chunk");
    request.bodyOpenedAhead = c.ahead;
    const auto [response, record] = answer(request);
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(dispatcher->lastBody, c.served) << c.name;
    EXPECT_EQ(security->openings, c.openings) << c.name;
  }
}

// Decides from the head alone whether a body may be opened while it arrives. A null reader means
// no early opening; the request then takes the ordinary way.
TEST_F(V3Handoff, OpensOnlyASealedChunkAhead) {
  struct Case {
    const char* name;
    std::function<void(FakeSecurity&, HTTPRequest&)> change;
    bool opened;
  };
  const Case cases[] = {
      {"sealed chunk", [](FakeSecurity&, HTTPRequest&) {}, true},
      {"another route", [](FakeSecurity&, HTTPRequest& r) { r.rawPath = r.path = "/kestrova/v3/list"; }, false},
      {"GET", [](FakeSecurity&, HTTPRequest& r) { r.method = "GET"; }, false},
      {"not direct", [](FakeSecurity&, HTTPRequest& r) { r.headers.erase("x-kestrova-transport"); }, false},
      {"no sealing settings", [](FakeSecurity& s, HTTPRequest&) { s.sealing = false; }, false},
      {"no body", [](FakeSecurity&, HTTPRequest& r) { r.headers["content-length"] = "0"; }, false},
  };
  for (const auto& c : cases) {
    *security = FakeSecurity();
    // A head as read ahead: its body comes apart from it.
    auto head = phoneRequest("POST", "/kestrova/v3/upload-chunk", "");
    // The length of sealed-bytes, 12 characters. The decision depends on it, since a length of 0
    // gives no reader.
    head.headers["content-length"] = "12";
    c.change(*security, head);
    const auto reader = handoff.v3SealedBodyOpening(head);
    ASSERT_EQ(reader != nullptr, c.opened) << c.name;
    if (!reader) continue;
    // Passes on the first part as it arrives, while finish() gets the whole body; the result has
    // to cover the whole body once, not the first part twice.
    reader->received(bytesOf("sealed"));
    const auto opened = reader->finish(bytesOf("sealed-bytes"));
    ASSERT_TRUE(opened.has_value()) << c.name;
    EXPECT_EQ(textOf(*opened), "plain:sealed-bytes") << c.name;
  }
  // A body that will not open cannot be told from the head, so a reader is still given and the
  // failure appears as an exception from finish(). The test before this one shows such a failure
  // leading to a new opening on the spot.
  security->opens = false;
  auto head = phoneRequest("POST", "/kestrova/v3/upload-chunk", "");
  head.headers["content-length"] = "12";
  const auto reader = handoff.v3SealedBodyOpening(head);
  ASSERT_NE(reader, nullptr);
  EXPECT_THROW(reader->finish(bytesOf("sealed-bytes")), std::runtime_error);
}

TEST_F(V3Handoff, LowerCasePostPassesTheMethodRule) {
  EXPECT_EQ(answer(phoneRequest("post", "/kestrova/v3/hello")).first.status, 200);
}

TEST_F(V3Handoff, LowDiskStopsOnlyTheWritingRoutes) {
  // Stays true for both loops, so the reading routes below are served while the disk is low.
  diskLow = true;
  for (const char* route : {"create", "upload-start", "upload-chunk", "upload-commit"}) {
    const auto response = answer(phoneRequest("POST", std::string("/kestrova/v3/") + route)).first;
    EXPECT_EQ(response.status, 200) << route;
    // The refusal is a V3 error inside a 200 answer, unlike the plain-text refusals at the gate.
    EXPECT_EQ(textOf(response.body), R"({"error":{"code":"diskLow"}})") << route;
  }
  // Checked before the second loop, whose six routes do reach the dispatcher.
  EXPECT_EQ(dispatcher->calls, 0);
  for (const char* route : {"hello", "list", "items", "changes", "revalidate", "search"}) {
    EXPECT_EQ(textOf(answer(phoneRequest("POST", std::string("/kestrova/v3/") + route)).first.body),
              std::string("{\"route\":\"") + route + "\"}");
  }
}

TEST_F(V3Handoff, DispatcherFailuresBecomeV3ErrorsAnsweredOK) {
  // A V3Error keeps its code and item identifier on the way to the phone; other exceptions below
  // are reduced to internalError.
  dispatcher->failure = std::make_exception_ptr(V3Error(V3ErrorCode::notFound, ItemID("i-9")));
  auto response = answer(phoneRequest("POST", "/kestrova/v3/items")).first;
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(textOf(response.body), R"({"error":{"code":"notFound","itemID":"i-9"}})");

  EXPECT_TRUE(logged.empty()) << "a V3 refusal is an answer, not a failure";

  dispatcher->failure = std::make_exception_ptr(std::runtime_error("disk on fire"));
  response = answer(phoneRequest("POST", "/kestrova/v3/items")).first;
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(textOf(response.body), R"({"error":{"code":"internalError"}})");
  // Drops what the runtime error wrote, so the comparison below sees only the system error's line.
  logged.clear();

  // A system error's words go to the log, never to the phone.
  dispatcher->failure = std::make_exception_ptr(
      std::system_error(ELOOP, std::generic_category(), "open /home/me/Served/docs/x.txt"));
  response = answer(phoneRequest("POST", "/kestrova/v3/items")).first;
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(textOf(response.body), R"({"error":{"code":"internalError"}})");
  // The line is made of the log key, the path of the request and what() of the exception. For a
  // system_error that is the given text followed by the C library's words for ELOOP.
  EXPECT_EQ(logged, std::vector<std::string>{"v3-request-failed: V3 request failed: /kestrova/v3/items: open "
                                             "/home/me/Served/docs/x.txt: Too many levels of symbolic links"});
}

TEST_F(V3Handoff, AttachingReplacesTheDispatcherAndDetachingSwitchesV3Off) {
  const auto first = handoff.dispatcher();
  // Without a new object here the factory would return the same dispatcher again, and the
  // comparison below could not show a replacement.
  dispatcher = std::make_shared<FakeDispatcher>();
  handoff.setItemIndex(std::make_shared<testing::RefusingItemIndex>());
  EXPECT_NE(handoff.dispatcher(), first);
  // One run of the factory for the fixture's constructor and one for the index attached here.
  EXPECT_EQ(stagingFolders.size(), 2u);

  // A null index detaches: the dispatcher goes too, rather than serving on with the old index.
  handoff.setItemIndex(nullptr);
  EXPECT_FALSE(handoff.itemIndexAttached());
  EXPECT_EQ(handoff.dispatcher(), nullptr);
}

// The hand-off as the runtime builds it, with the dispatcher that serves the index.
TEST(V3HandoffWithRouteDispatcher, ReattachingRefetchesTheLimitsAndForeignErrorsBecomeInternalError) {
  auto security = std::make_shared<FakeSecurity>();
  // The route dispatcher parses the opened body as JSON, which a prefix would break.
  security->openedPrefix.clear();
  LanV3Handoff handoff(LanV3HandoffOptions{
      security, "/srv/state/ProviderSnapshot",
      [](std::shared_ptr<AgentItemIndex> index, const std::filesystem::path& uploads) {
        return std::make_shared<V3RouteDispatcher>(std::move(index), uploads);
      },
      {}});
  auto index = std::make_shared<testing::CountingItemIndex>();
  handoff.setItemIndex(index);
  const auto list = [&] {
    // The null record below shows that a caller without a request log may leave it out.
    auto request = phoneRequest("POST", "/kestrova/v3/list", R"({"folderID":"f","limit":1})");
    return handoff.v3Response(request, nullptr);
  };
  EXPECT_TRUE(textOf(list().body).starts_with(R"({"result":)"));
  EXPECT_TRUE(textOf(list().body).starts_with(R"({"result":)"));
  // Two lists but one hello: the dispatcher asks for the limits at its first need and keeps them.
  EXPECT_EQ(index->helloCalls, 1);
  // The same index again, so a second hello can only come from a newly built dispatcher that holds
  // no limits yet.
  handoff.setItemIndex(index);
  list();
  EXPECT_EQ(index->helloCalls, 2);

  // The index throws this once, at its next operation. The limits were fetched by the list just
  // before, so it strikes the list itself and not a hello.
  index->failure = std::make_exception_ptr(std::runtime_error("disk on fire"));
  const auto failed = list();
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.contentType, "application/json");
  EXPECT_EQ(textOf(failed.body), R"({"error":{"code":"internalError"}})");
}

TEST(V3HandoffWithoutDispatcher, AnIndexWithoutDispatcherServesNoRouteAndKeepsTheLegacyRoutes) {
  auto security = std::make_shared<FakeSecurity>();
  // The empty third option is the dispatcher factory. With nothing to build a dispatcher,
  // attaching an index has no effect.
  LanV3Handoff handoff(LanV3HandoffOptions{security, "/srv/state/ProviderSnapshot", {}, {}});
  handoff.setItemIndex(std::make_shared<testing::RefusingItemIndex>());
  EXPECT_FALSE(handoff.itemIndexAttached());
  auto request = phoneRequest("POST", "/kestrova/v3/list");
  EXPECT_EQ(handoff.v3Response(request, nullptr).status, 404);
  // Even with no dispatcher the signature is judged first: signed requests get 404 and unsigned
  // ones 401.
  request.headers.erase("x-kestrova-auth");
  EXPECT_EQ(handoff.v3Response(request, nullptr).status, 401);
}

}  // namespace lan_v3_handoff_test
}  // namespace kestrova

namespace kestrova {
namespace lan_v3_handoff_test {

TEST(OriginRoots, StoresRootsStandardizedInTheirOrder) {
  LanOriginRoots roots;
  // Dot parts and trailing slashes are removed and a parent step is resolved, so /srv/a/../Docs
  // becomes /srv/Docs, while the root keeps its only slash. The order given is kept, not sorted.
  roots.update({"/srv/b/./Photos/", "/srv/a/../Docs", "/"});
  EXPECT_EQ(roots.current(), (std::vector<std::filesystem::path>{"/srv/b/Photos", "/srv/Docs", "/"}));
  // An update replaces the whole list instead of adding to it, so an empty one clears the roots.
  roots.update({});
  EXPECT_TRUE(roots.current().empty());
}

}  // namespace lan_v3_handoff_test
}  // namespace kestrova
