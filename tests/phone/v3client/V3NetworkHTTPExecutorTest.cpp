// The V3 executor: the answer cap as the body arrives, the choice between the pinned streaming
// client and the URL session, against a scripted TLS peer and a plain HTTP stub.

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include "phone/lan/DirectLanServerTrustPolicyError.h"
#include "phone/v3client/V3NetworkHTTPExecutor.h"
#include "phone/v3client/V3ResponseCollector.h"
#include "phone/v3client/V3TransportError.h"
#include "platform/net/URLError.h"
#include "support/ScriptedTLSPeer.h"
#include "support/StubHTTPServer.h"

namespace kestrova {
namespace v3_network_http_executor_test {

constexpr std::size_t kCap = V3NetworkHTTPExecutor::maximumResponseBytes;

DirectLanHTTPResponse headWithLength(const std::string& contentLength) {
  return DirectLanHTTPResponse{"https://mac", 200, {{"Content-Length", contentLength}}};
}

bool tooLarge(const std::function<void()>& action) {
  try {
    action();
  } catch (const V3TransportError& error) {
    return error == V3TransportError(V3TransportError::Case::responseTooLarge);
  }
  return false;
}

TEST(V3ResponseCollectorTest, RefusesAnAnswerAnnouncedOrGrownPastTheCap) {
  const struct {
    std::string contentLength;
    bool refused;
  } announced[] = {{"1048576", false}, {"1048577", true}, {"+1048577", true}, {" 2000000 ", true},
                   {"-1", false},      {"lots", false},   {"", false},         {"99999999999999999999", false}};
  for (const auto& testCase : announced) {
    SCOPED_TRACE(testCase.contentLength);
    V3ResponseCollector collector(kCap);
    EXPECT_EQ(tooLarge([&] { collector.receive(headWithLength(testCase.contentLength)); }), testCase.refused);
  }

  // A length that says nothing leaves the running count in charge; the piece that would pass the
  // cap is refused whole and the buffer keeps what it had.
  V3ResponseCollector collector(kCap);
  collector.receive(headWithLength("lots"));
  collector.receive(Bytes(600000, 'a'));
  EXPECT_TRUE(tooLarge([&] { collector.receive(Bytes(500000, 'b')); }));
  EXPECT_EQ(collector.body().size(), 600000u);
  collector.receive(Bytes(kCap - 600000, 'c'));
  EXPECT_EQ(collector.body().size(), kCap);
  EXPECT_TRUE(tooLarge([&] { collector.receive(Bytes(1, 'd')); }));
}

TEST(V3HTTPResponseTest, HeaderNamesMatchWithoutRegardToCase) {
  const V3HTTPResponse response{200, {{"Content-Type", "application/json"}, {"ETag", "\"1\""}}, {}, std::nullopt};
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_EQ(response.header("ETAG"), "\"1\"");
  EXPECT_EQ(response.header("Content-Range"), std::nullopt);
}

DirectLanURLRequest postTo(const std::string& url) {
  DirectLanURLRequest request;
  request.url = url;
  request.httpMethod = "POST";
  request.timeoutInterval = 10;
  request.setValue("Content-Type", "application/octet-stream");
  return request;
}

std::string lowercased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(V3NetworkHTTPExecutorTest, PinnedHTTPSGoesOverTheStreamingClientAskingForKeepAlive) {
  testing::ScriptedTLSPeer peer("HTTP/1.1 201 Created\r\nContent-Length: 5\r\nX-Mark: one\r\n\r\nhello", true);
  auto pool = DirectLanKeepAlivePool::make();
  V3NetworkHTTPExecutor executor(*pool);
  // The pin as a person might paste it: upper case, colon-separated, with spaces around.
  std::string pasted;
  for (std::size_t index = 0; index < peer.pin().size(); index += 2) {
    pasted += (index ? ":" : "") + peer.pin().substr(index, 2);
  }
  for (char& c : pasted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const DirectLanServerTrustPolicy policy{"  " + pasted + " "};

  const auto response = executor.execute(postTo(peer.url("/kestrova/v3/hello")), bytesOf("{}"), true, policy, {});
  EXPECT_EQ(response.statusCode, 201);
  EXPECT_EQ(textOf(response.body), "hello");
  EXPECT_EQ(response.header("x-mark"), "one");
  EXPECT_EQ(response.reusedConnection, false);
  EXPECT_NE(lowercased(peer.received()).find("x-kestrova-keep-alive: 1\r\n"), std::string::npos);
}

TEST(V3NetworkHTTPExecutorTest, StreamingClientRefusesAnAnnouncedOversizeAnswerBeforeItsBody) {
  // The peer sends the head alone and keeps the connection: reading on would wait for the body.
  testing::ScriptedTLSPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n", false);
  auto pool = DirectLanKeepAlivePool::make();
  V3NetworkHTTPExecutor executor(*pool);
  EXPECT_TRUE(tooLarge([&] {
    executor.execute(postTo(peer.url("/kestrova/v3/list")), bytesOf("{}"), false, DirectLanServerTrustPolicy{peer.pin()}, {});
  }));
}

TEST(V3NetworkHTTPExecutorTest, EverythingElseGoesOverTheURLSessionUnchanged) {
  testing::StubHTTPServer server([](const testing::StubHTTPServer::Request& request) {
    testing::StubHTTPServer::Answer answer;
    answer.body = request.target == "/full" ? std::string(kCap, 'x') : request.target == "/over" ? std::string(kCap + 1, 'x') : "plain";
    return answer;
  });
  V3NetworkHTTPExecutor executor;
  // A pin means nothing to plain HTTP; keep-alive is not asked for on this road.
  const auto response = executor.execute(postTo(server.url("/plain")), bytesOf("body"), true,
                                         DirectLanServerTrustPolicy{std::string(64, 'a')}, {});
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(textOf(response.body), "plain");
  EXPECT_EQ(response.reusedConnection, std::nullopt);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, "body");
  EXPECT_FALSE(server.requests()[0].hasHeader("x-kestrova-keep-alive"));

  EXPECT_EQ(executor.execute(postTo(server.url("/full")), {}, false, {}, {}).body.size(), kCap);
  EXPECT_TRUE(tooLarge([&] { executor.execute(postTo(server.url("/over")), {}, false, {}, {}); }));
}

// A stop must end the exchange as cancelled whether it comes before the request leaves or while
// the server keeps the answer back; a stop that went unheard would wait out the server's delay and
// return its answer.
TEST(V3NetworkHTTPExecutorTest, AStopEndsTheURLSessionExchangeAsCancelled) {
  testing::StubHTTPServer server([](const testing::StubHTTPServer::Request&) {
    testing::StubHTTPServer::Answer answer;
    answer.delay = std::chrono::seconds(60);
    return answer;
  });
  V3NetworkHTTPExecutor executor;
  for (const bool stopFirst : {true, false}) {
    std::stop_source stop;
    if (stopFirst) stop.request_stop();
    std::jthread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stop.request_stop();
    });
    try {
      executor.execute(postTo(server.url("/slow")), bytesOf("body"), false, {}, stop.get_token());
      ADD_FAILURE() << "answered although stopped, stop first: " << stopFirst;
    } catch (const URLError& error) {
      EXPECT_EQ(error.code(), URLErrorCode::cancelled) << stopFirst;
    }
  }
}

TEST(V3NetworkHTTPExecutorTest, RefusesBeforeSendingWhatCouldNotBeSentSafely) {
  V3NetworkHTTPExecutor executor;
  EXPECT_THROW(executor.execute(postTo("https://127.0.0.1:1/x"), {}, true, DirectLanServerTrustPolicy{"12:34"}, {}),
               DirectLanServerTrustPolicyError);
  try {
    executor.execute(postTo("http://mac.example/x"), {}, false, {}, {});
    ADD_FAILURE();
  } catch (const URLError& error) {
    EXPECT_EQ(error.code(), URLErrorCode::appTransportSecurityRequiresSecureConnection);
  }
}

}  // namespace v3_network_http_executor_test
}  // namespace kestrova
