/*
 * Drives the bridge through its polling cycle without a network. A scripted loader plays both the
 * relay and the local origin: the bridge polls it for a request, replays that request against the
 * origin, and posts the answer back to the relay. Most cases run one cycle on the test's own
 * thread with pollOnce and then inspect what the loader recorded. The last test runs the
 * background loop instead, with a fake clock that decides when the next poll may happen, so there
 * the recorded requests are shared between threads and read under the loader's lock.
 */
#include "core/relay/DirectRelayOriginBridge.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "core/relay/DirectRelayOriginBridgeError.h"
#include "platform/encoding/Base64.h"
#include "platform/json/Json.h"
#include "support/Eventually.h"

namespace kestrova {
namespace direct_relay_origin_bridge_test {

const std::string kRelay = "https://relay.example/base";
// The slash in the tunnel ID "t/1" becomes %2F and the space in the device ID "mac 1" becomes %20,
// so neither can change the shape of the URL. The relay's own "/base" path stays in front.
const std::string kNext = "https://relay.example/base/kestrova-relay/v1/bridge/t%2F1/next?targetDeviceID=mac%201";

DirectRelayOriginBridgeConfiguration configuration() {
  DirectRelayOriginBridgeConfiguration made;
  made.relayBaseURL = kRelay;
  made.tunnelID = "t/1";
  made.targetDeviceID = "mac 1";
  made.bridgeToken = "bridge-secret";
  made.localOriginBaseURL = "http://127.0.0.1:8080/agent/";
  made.pollInterval = std::chrono::milliseconds(250);
  made.requestTimeout = std::chrono::milliseconds(20'000);
  // Kept tiny so that 65 bytes are enough to go over the limit, for request bodies and for origin
  // answers alike.
  made.maxBodyBytes = 64;
  return made;
}

URLLoadResult answer(int status, const std::string& body = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return URLLoadResult{URLResponse{status, std::move(headers), std::nullopt}, bytesOf(body)};
}

std::string header(const URLRequest& request, const std::string& name) {
  for (const auto& [field, value] : request.headers) {
    if (field == name) return value;
  }
  return "<none>";
}

// The relay and the origin as one scripted loader: polls take the next scripted poll answer (204
// when none is left), origin requests the scripted origin answer, posts the scripted post status.
struct ScriptedRoad {
  std::mutex lock;
  std::deque<std::function<URLLoadResult()>> polls;
  URLLoadResult origin = answer(200, "hello", {{"Content-Type", "text/plain"}, {"ETag", "\"v1\""}, {"Accept-Ranges", ""}});
  int postStatus = 200;
  std::vector<URLRequest> originRequests;
  std::vector<URLRequest> posts;
  std::vector<URLRequest> pollRequests;

  // Tells the three kinds of traffic apart by URL: a relay URL containing "/next?" is a poll, any
  // other relay URL is a posted answer, and the rest goes to the origin. The returned function
  // keeps a pointer to this object, so the road must outlive the bridge that uses it; the tests
  // declare it first for that reason.
  DirectRelayOriginBridge::DataLoader loader() {
    return [this](const URLRequest& request, std::chrono::milliseconds, std::stop_token) -> URLLoadResult {
      std::unique_lock guard(lock);
      if (request.url.starts_with(kRelay) && request.url.find("/next?") != std::string::npos) {
        pollRequests.push_back(request);
        if (polls.empty()) return answer(204);
        auto next = std::move(polls.front());
        polls.pop_front();
        // The scripted step is already off the queue, so it can run without the lock. It may also
        // throw, which is how a failed poll is played.
        guard.unlock();
        return next();
      }
      if (request.url.starts_with(kRelay)) {
        posts.push_back(request);
        return answer(postStatus);
      }
      originRequests.push_back(request);
      return origin;
    };
  }
  void pending(const std::string& json) {
    std::lock_guard guard(lock);
    polls.push_back([json] { return answer(200, json); });
  }
  // The posted answer of the last relayed request.
  JsonValue posted() {
    std::lock_guard guard(lock);
    return JsonParser::parse(textOf(std::get<Bytes>(posts.back().body)));
  }
};

// Expects a posted answer that has a bodyBase64 string with valid Base64 in it; both the lookup
// and the decoded result are dereferenced unchecked.
std::string postedBody(const JsonValue& posted) {
  return textOf(*Base64::decode(posted.find("bodyBase64")->asString()));
}

TEST(DirectRelayOriginBridgeTest, RelayURLsEscapeIdentifiersAsOneSegment) {
  auto made = configuration();
  EXPECT_EQ(DirectRelayOriginBridge::nextURL(made), kNext);
  // The percent sign is escaped too: "r%1/2" turns into "r%251%2F2". Left alone, "%1/" would read
  // as a broken escape in the URL.
  EXPECT_EQ(DirectRelayOriginBridge::responseURL(made, "r%1/2"),
            "https://relay.example/base/kestrova-relay/v1/bridge/t%2F1/responses/r%251%2F2");
  made.relayBaseURL = "https://relay.example";
  EXPECT_EQ(DirectRelayOriginBridge::nextURL(made),
            "https://relay.example/kestrova-relay/v1/bridge/t%2F1/next?targetDeviceID=mac%201");
  // In turn: no scheme, plain HTTP to a host that is not loopback, a scheme other than HTTP, and
  // no host at all.
  for (const char* refused : {"relay.example", "http://relay.example", "ftp://relay.example", "https://"}) {
    made.relayBaseURL = refused;
    EXPECT_THROW(DirectRelayOriginBridge::nextURL(made), DirectRelayOriginBridgeError) << refused;
  }
  // Plain HTTP is accepted for a loopback address.
  made.relayBaseURL = "http://127.0.0.1:9";
  EXPECT_NO_THROW(DirectRelayOriginBridge::nextURL(made));
}

TEST(DirectRelayOriginBridgeTest, ReplaysEachRequestOrAnswers502) {
  struct Case {
    const char* name;
    std::string pending;
    int status;  // of the posted answer
    std::string body;
    std::string originURL;  // empty: the origin is never asked
    std::string originMethod;
  };
  const auto request = [](const std::string& method, const std::string& path, const std::string& extra = "") {
    return R"({"requestID":"r1","method":")" + method + R"(","originPath":")" + path + R"(","headers":{})" + extra + "}";
  };
  // The first row shows three adjustments at once: "get" is sent as "GET", the base's trailing
  // slash and the path's leading one merge into a single slash, and the slash at the end of the
  // path is dropped. Rows refused with 502 leave originURL empty and quote the method or path just
  // as the relay sent it.
  const Case cases[] = {
      {"lower-case get", request("get", "/kestrova/v2/status/"), 200, "hello",
       "http://127.0.0.1:8080/agent/kestrova/v2/status", "GET"},
      {"query kept", request("DELETE", "/kestrova/v1/items/a", R"(,"query":"x=1&y=%20")"), 200, "hello",
       "http://127.0.0.1:8080/agent/kestrova/v1/items/a?x=1&y=%20", "DELETE"},
      {"empty query dropped", request("PUT", "/kestrova/v1/items/a", R"(,"query":"")"), 200, "hello",
       "http://127.0.0.1:8080/agent/kestrova/v1/items/a", "PUT"},
      {"HEAD", request("HEAD", "/kestrova/v2/status"), 502,
       "local origin bridge error: Direct relay bridge cannot forward unsupported method HEAD\n", "", ""},
      {"options", request("options", "/kestrova/v2/status"), 502,
       "local origin bridge error: Direct relay bridge cannot forward unsupported method options\n", "", ""},
      {"local route", request("GET", "/kestrova/local/overview"), 502,
       "local origin bridge error: Invalid direct relay bridge URL: /kestrova/local/overview\n", "", ""},
      {"climbing out", request("GET", "/kestrova/v2/%2E%2E/local/overview"), 502,
       "local origin bridge error: Invalid direct relay bridge URL: /kestrova/v2/%2E%2E/local/overview\n", "", ""},
      {"bad base64", request("POST", "/kestrova/v1/items/a", R"(,"bodyBase64":"a$==")"), 502,
       "local origin bridge error: Direct relay bridge returned an invalid response\n", "", ""},
      {"body over the limit", request("POST", "/kestrova/v1/items/a", R"(,"bodyBase64":")" + Base64::encode(Bytes(65, 1)) + "\""),
       502, "local origin bridge error: request body exceeds 64 bytes\n", "", ""},
  };
  for (const auto& c : cases) {
    ScriptedRoad road;
    DirectRelayOriginBridge bridge(configuration(), {road.loader(), nullptr});
    road.pending(c.pending);
    // Runs a whole cycle before returning, so the recorded requests can be read straight
    // afterwards without waiting or locking.
    bridge.pollOnce({});
    const JsonValue posted = road.posted();
    EXPECT_EQ(posted.find("status")->asInteger(), c.status) << c.name;
    EXPECT_EQ(postedBody(posted), c.body) << c.name;
    EXPECT_EQ(road.posts.back().url, "https://relay.example/base/kestrova-relay/v1/bridge/t%2F1/responses/r1");
    EXPECT_EQ(header(road.posts.back(), "Content-Type"), "application/json");
    EXPECT_EQ(header(road.posts.back(), "X-Kestrova-Relay-Bridge-Authorization"), "Bearer bridge-secret");
    if (c.originURL.empty()) {
      // A refusal must happen before the origin is contacted. A 502 posted after the request had
      // been replayed would hide an effect that already took place.
      EXPECT_TRUE(road.originRequests.empty()) << c.name;
      EXPECT_EQ(posted.find("contentType")->asString(), "text/plain");
    } else {
      ASSERT_EQ(road.originRequests.size(), 1u) << c.name;
      EXPECT_EQ(road.originRequests[0].url, c.originURL) << c.name;
      EXPECT_EQ(road.originRequests[0].method, c.originMethod) << c.name;
    }
    // The count goes up for refused requests as well, because what counts is that an answer
    // reached the relay.
    EXPECT_EQ(bridge.status(true).bridgedRequestCount, 1) << c.name;
    EXPECT_EQ(bridge.status(true).lastRequestID, "r1");
  }
}

TEST(DirectRelayOriginBridgeTest, ForwardsOnlyTheListedHeadersBothWays) {
  ScriptedRoad road;
  // Each header tests one rule: an empty ETag is left out, Content-Range passes, and Set-Cookie is
  // not on the list. With no Content-Type here, the posted contentType falls back to
  // application/octet-stream.
  road.origin = answer(404, "gone", {{"etag", ""}, {"Content-Range", "bytes 0-3/4"}, {"Set-Cookie", "x"}});
  DirectRelayOriginBridge bridge(configuration(), {road.loader(), nullptr});
  std::string headers;
  // Built from the bridge's own list, so a name added there is covered here without changing the
  // test.
  for (const auto name : DirectRelayOriginBridge::forwardedRequestHeaders) headers += "\"" + std::string(name) + "\":\"v\",";
  headers += R"("RANGE":"bytes=0-3","Authorization":"Bearer x","X-Kestrova-Relay-Tunnel-ID":"t","If-None-Match":"*",)"
             R"("Accept":"*/*","X-Kestrova-Local-Token":"l","X-Other":"o")";
  road.pending(R"({"requestID":"r2","method":"POST","originPath":"/kestrova/v1/items/a","headers":{)" + headers +
               R"(},"bodyBase64":")" + Base64::encode(bytesOf("payload")) + "\"}");
  bridge.pollOnce({});
  ASSERT_EQ(road.originRequests.size(), 1u);
  const auto& replayed = road.originRequests[0];
  // The one extra header is "RANGE", which matches the list regardless of case and keeps its
  // spelling. The exact count also rules out headers that are not looked up below, such as
  // X-Kestrova-Local-Token.
  EXPECT_EQ(replayed.headers.size(), std::size(DirectRelayOriginBridge::forwardedRequestHeaders) + 1);
  EXPECT_EQ(header(replayed, "RANGE"), "bytes=0-3");
  for (const char* dropped : {"Authorization", "X-Kestrova-Relay-Tunnel-ID", "If-None-Match", "Accept", "X-Other"}) {
    EXPECT_EQ(header(replayed, dropped), "<none>") << dropped;
  }
  EXPECT_EQ(textOf(std::get<Bytes>(replayed.body)), "payload");

  const JsonValue posted = road.posted();
  // An HTTP error from the origin is an answer like any other: its 404 and its body are passed on,
  // not turned into a 502.
  EXPECT_EQ(posted.find("status")->asInteger(), 404);
  EXPECT_EQ(posted.find("contentType")->asString(), "application/octet-stream");
  EXPECT_EQ(JsonWriter::write(*posted.find("headers"), JsonFormat{}), R"({"Content-Range":"bytes 0-3/4"})");
  EXPECT_EQ(postedBody(posted), "gone");

  // Without a bridge token no relay request carries the bridge header; an empty body means none.
  auto tokenless = configuration();
  tokenless.bridgeToken = "";
  ScriptedRoad quiet;
  DirectRelayOriginBridge plain(tokenless, {quiet.loader(), nullptr});
  quiet.pending(R"({"requestID":"r3","method":"PATCH","originPath":"/kestrova/v1/items/a","headers":{},"bodyBase64":""})");
  plain.pollOnce({});
  EXPECT_EQ(header(quiet.pollRequests[0], "X-Kestrova-Relay-Bridge-Authorization"), "<none>");
  EXPECT_EQ(header(quiet.posts[0], "X-Kestrova-Relay-Bridge-Authorization"), "<none>");
  EXPECT_TRUE(std::holds_alternative<URLRequest::NoBody>(quiet.originRequests[0].body));

  // An answer larger than the bridge holds goes back as 502.
  ScriptedRoad large;
  large.origin = answer(200, std::string(65, 'x'));
  DirectRelayOriginBridge capped(configuration(), {large.loader(), nullptr});
  large.pending(R"({"requestID":"r4","method":"GET","originPath":"/kestrova/v2/status","headers":{}})");
  capped.pollOnce({});
  EXPECT_EQ(postedBody(large.posted()), "local origin bridge error: response body exceeds 64 bytes\n");
}

TEST(DirectRelayOriginBridgeTest, PollFailuresAreRecordedAndTheLoopPausesAfterEveryOutcome) {
  FakeClock clock;
  ScriptedRoad road;
  road.postStatus = 500;
  {
    std::lock_guard guard(road.lock);
    // The five polls play, in order, an unexpected status, a body that is not a request, a good
    // request whose post is refused with 500, a transport error, and a poll with nothing pending.
    road.polls.push_back([] { return answer(201); });
    road.polls.push_back([] { return answer(200, "not a request"); });
    road.polls.push_back([] { return answer(200, R"({"requestID":"r9","method":"GET","originPath":"/kestrova/v2/status","headers":{}})"); });
    road.polls.push_back([]() -> URLLoadResult { throw URLError(URLErrorCode::timedOut, "timed out"); });
    road.polls.push_back([] { return answer(204); });
  }
  DirectRelayOriginBridge bridge(configuration(), {road.loader(), &clock});
  bridge.start();
  bridge.start();  // one loop
  const std::optional<std::string> expected[] = {
      "Direct relay bridge returned HTTP 201", std::nullopt /* decoder text */, "Direct relay bridge returned HTTP 500",
      "timed out", std::nullopt};
  // Each round checks the pause first and the status second. The loop cannot poll again until the
  // clock moves, so the status still belongs to the poll of this round. The final 204 expects no
  // error, which shows that a quiet poll clears the previous one.
  for (std::size_t poll = 0; poll < std::size(expected); ++poll) {
    EXPECT_EQ(clock.nextWait(), std::chrono::microseconds(250'000)) << poll;
    const auto status = bridge.status(true);
    if (poll == 1) {
      // Only the presence of an error is checked, because its wording comes from the JSON decoder.
      EXPECT_TRUE(status.lastError.has_value());
    } else {
      EXPECT_EQ(status.lastError, expected[poll]) << poll;
    }
    EXPECT_EQ(status.bridgedRequestCount, 0);  // the refused post is not counted
    EXPECT_TRUE(status.running);
    clock.advance(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(clock.nextWait(), std::chrono::microseconds(250'000));
  {
    std::lock_guard guard(road.lock);
    // Five scripted polls plus the one released by the last advance, which found the queue empty
    // and got 204. A second loop from the repeated start() would have raised the number.
    EXPECT_EQ(road.pollRequests.size(), 6u);
    // Only the third poll carried a usable request, so there is only one post.
    EXPECT_EQ(road.posts.size(), 1u);
  }
  bridge.stop();
  const auto stopped = bridge.status(true);
  EXPECT_FALSE(stopped.running);
  EXPECT_FALSE(stopped.lastDisconnectReason || stopped.lastDisconnectAt || stopped.connectionCount);
}

}  // namespace direct_relay_origin_bridge_test
}  // namespace kestrova
