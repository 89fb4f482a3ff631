/*
 * Runs BlockingHTTPClient against stub servers on loopback and checks the answer the client
 * returns and, in some tests, the requests the server recorded. Each stub gives the same Answer to
 * whatever it is asked, so a test varies only what the client sends or how it is set up. Expected
 * failures go through one helper that turns the thrown URLError into its code, which leaves one
 * comparison for each case.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/net/BlockingHTTPClient.h"
#include "support/StubHTTPServer.h"

namespace kestrova {
namespace blocking_http_client_test {

using testing::StubHTTPServer;
using Answer = StubHTTPServer::Answer;
using namespace std::chrono_literals;

// Catches URLError alone, so an exception of another type leaves the helper and fails the test by
// itself. When send() returns normally, the failure added here names the URL, and the unknown code
// then fails the caller's comparison too, as no caller expects it.
URLErrorCode failureCode(const BlockingHTTPClient& client, const BlockingHTTPRequest& request) {
  try {
    client.send(request);
  } catch (const URLError& error) {
    return error.code();
  }
  ADD_FAILURE() << "no failure for " << request.url;
  return URLErrorCode::unknown;
}

TEST(BlockingHTTPClient, SendsBodiesOnlyWhereTheRequestNamesThem) {
  StubHTTPServer server([](const auto&) { return Answer{201, "made"}; });
  const BlockingHTTPClient client;

  BlockingHTTPRequest withBody{"POST", server.url("/a"), {{"Content-Type", "application/json"}}, bytesOf("{}")};
  const auto answer = client.send(withBody);
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(textOf(answer.body), "made");
  client.send({"POST", server.url("/b"), {}, std::nullopt});
  client.send({"GET", server.url("/c?x=1"), {{"X-Token", "t"}}, std::nullopt});
  client.send({"DELETE", server.url("/d"), {}, std::nullopt});

  const auto requests = server.requests();
  // Stops the test when a request is missing, because the indexes below would otherwise read past
  // the end. They rely on the requests being listed in the order sent.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].body, "{}");
  // Looked up in lower case although the request spelled it Content-Type.
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[1].method, "POST");
  // A POST without a body still states a length of zero, while the GET checked below must carry no
  // length at all.
  EXPECT_EQ(requests[1].headers.at("content-length"), "0");
  EXPECT_FALSE(requests[1].hasHeader("content-type"));
  EXPECT_FALSE(requests[1].hasHeader("expect"));
  EXPECT_EQ(requests[2].target, "/c?x=1");
  EXPECT_EQ(requests[2].headers.at("x-token"), "t");
  EXPECT_FALSE(requests[2].hasHeader("content-length"));
  EXPECT_EQ(requests[3].method, "DELETE");
}

TEST(BlockingHTTPClient, IgnoresProxiesFromTheEnvironment) {
  StubHTTPServer server([](const auto&) { return Answer{200, "direct"}; });
  // A proxy nobody listens on: a request that went there would fail.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  // The client is made after the variables are set, so it would see them whether it read them when
  // constructed or when sending.
  const auto answer = BlockingHTTPClient().send({"GET", server.url("/"), {}, std::nullopt});
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  EXPECT_EQ(textOf(answer.body), "direct");
}

TEST(BlockingHTTPClient, TransportFailuresAreURLErrors) {
  std::string closedURL;
  {
    // The stub ends with this block, which leaves a URL whose port has just lost its listener.
    StubHTTPServer closed([](const auto&) { return Answer{}; });
    closedURL = closed.url("/");
  }
  const BlockingHTTPClient client;
  EXPECT_EQ(failureCode(client, {"GET", closedURL, {}, std::nullopt}), URLErrorCode::cannotConnectToHost);
  // The port is not a number, so the URL itself is bad; the file URL below is well formed but has
  // a scheme the client does not serve.
  EXPECT_EQ(failureCode(client, {"GET", "http://127.0.0.1:bad/", {}, std::nullopt}), URLErrorCode::badURL);
  EXPECT_EQ(failureCode(client, {"GET", "file:///etc/passwd", {}, std::nullopt}), URLErrorCode::unsupportedURL);

  StubHTTPServer slow([](const auto&) { return Answer{200, "late", "text/plain", 5s}; });
  EXPECT_EQ(failureCode(client, {"GET", slow.url("/"), {}, std::nullopt, 200ms}), URLErrorCode::timedOut);

  StubHTTPServer large([](const auto&) { return Answer{200, std::string(5000, 'x')}; });
  // The body of 5000 bytes is 904 over this client's cap of 4096.
  const BlockingHTTPClient capped(BlockingHTTPClient::Settings{4096});
  EXPECT_EQ(failureCode(capped, {"GET", large.url("/"), {}, std::nullopt}), URLErrorCode::dataLengthExceedsMaximum);
}

TEST(BlockingHTTPClient, RedirectsAreAnswersNotFollowed) {
  StubHTTPServer server([](const auto&) { return Answer{302, ""}; });
  EXPECT_EQ(BlockingHTTPClient().send({"GET", server.url("/"), {}, std::nullopt}).status, 302);
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace blocking_http_client_test
}  // namespace kestrova
