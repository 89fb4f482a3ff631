// The streaming loaders: which client a request goes through, the whole-answer adapter, and the
// URL-session task's handling of handler failures and stops, against local scripted servers.

#include "phone/lan/DirectLanStreamingDataLoader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "phone/lan/DirectLanServerTrustPolicyError.h"
#include "phone/lan/DirectLanURLSessionStreamingTask.h"
#include "platform/net/URLError.h"
#include "support/ScriptedTLSPeer.h"
#include "support/StubHTTPServer.h"

namespace kestrova {
namespace direct_lan_streaming_data_loader_test {

using namespace std::chrono_literals;

// A type of its own, so a catch can tell the handler's error from any other runtime_error.
struct HandlerFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Collects what it is given; fails on the head, or on the chunk with the given 1-based number.
struct RecordingHandler : DirectLanStreamingResponseHandler {
  bool failOnHead = false;
  // 0 means never, because chunks is already 1 when the first comparison is made.
  int failOnChunk = 0;
  int heads = 0;
  int chunks = 0;
  Bytes body;
  void receive(const DirectLanHTTPResponse&) override {
    // Counted before the throw, so a refused head still shows in heads. Chunks work the same way,
    // but a refused one is not added to body.
    ++heads;
    if (failOnHead) throw HandlerFailure("head refused");
  }
  void receive(ByteView chunk) override {
    if (++chunks == failOnChunk) throw HandlerFailure("chunk refused");
    body.insert(body.end(), chunk.begin(), chunk.end());
  }
};

TEST(DirectLanStreamingDataLoader, PinnedHTTPSGoesOverThePinnedConnectionAndEverythingElseThroughAURLSession) {
  testing::ScriptedTLSPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true);
  const auto pinned = DirectLanStreamingDataLoader::make(DirectLanServerTrustPolicy{peer.pin()});
  RecordingHandler overTLS;
  // The upper-case scheme must still be taken for HTTPS and go over the pinned connection.
  DirectLanURLRequest capitalised{"HTTPS://127.0.0.1:" + std::to_string(peer.port()) + "/kestrova/v1/snapshot"};
  capitalised.timeoutInterval = 10;
  EXPECT_EQ(pinned(capitalised, overTLS).statusCode, 200);
  EXPECT_EQ(textOf(overTLS.body), "ok");
  // Only the raw-connection client writes its own "Connection" field.
  EXPECT_NE(peer.received().find("Connection: close\r\n"), std::string::npos) << peer.received();

  testing::StubHTTPServer plain([](const auto&) { return testing::StubHTTPServer::Answer{404, "gone", "text/plain"}; });
  RecordingHandler overSession;
  DirectLanURLRequest http{plain.url("/kestrova/v1/snapshot")};
  http.timeoutInterval = 10;
  // The same pinned loader handles this URL, so the scheme decides the route and not the pin
  // alone. The 404 is returned and its body delivered, without an exception.
  EXPECT_EQ(pinned(http, overSession).statusCode, 404);  // a status is an answer
  EXPECT_EQ(overSession.heads, 1);
  EXPECT_EQ(textOf(overSession.body), "gone");
  ASSERT_EQ(plain.requests().size(), 1u);
  // This field must not show up in what the server receives.
  EXPECT_FALSE(plain.requests()[0].hasHeader("x-kestrova-keep-alive"));
}

TEST(DirectLanStreamingDataLoader, RefusesBeforeSendingAnything) {
  testing::StubHTTPServer plain([](const auto&) { return testing::StubHTTPServer::Answer{}; });
  RecordingHandler handler;
  // The malformed pin is an error even for a plain HTTP URL that would not use it. The macro
  // covers both make and the call, so either may throw.
  EXPECT_THROW(DirectLanStreamingDataLoader::make(DirectLanServerTrustPolicy{"zz"})(DirectLanURLRequest{plain.url("/x")}, handler),
               DirectLanServerTrustPolicyError);
  try {
    // A public host name over plain HTTP has to fail with the transport security error, which also
    // shows that the refusal does not come from a failed connection.
    DirectLanStreamingDataLoader::make({})(DirectLanURLRequest{"http://example.com/x"}, handler);
    ADD_FAILURE() << "plain HTTP left the local network";
  } catch (const URLError& error) {
    EXPECT_EQ(error.code(), URLErrorCode::appTransportSecurityRequiresSecureConnection);
  }
  // The stub server was the target of the first request only; the shared handler covers both
  // refusals.
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_EQ(handler.heads, 0);
}

TEST(DirectLanStreamingDataLoader, AdaptingHandsTheWholeBodyOnceAndNothingForAnEmptyOneOrAFailure) {
  struct Case {
    std::string body;
    bool loaderFails;
    int heads;
    int chunks;
  };
  // Columns are body, loader failure, heads and chunks. An empty body gives no chunk at all, not
  // an empty one, and a failing loader gives no head either.
  for (const Case& c : {Case{"", false, 1, 0}, Case{"whole", false, 1, 1}, Case{"whole", true, 0, 0}}) {
    // Holds c by reference, which is enough because adapted does not outlive this round.
    const auto adapted = DirectLanStreamingDataLoader::adapting([&c](const DirectLanURLRequest& request) {
      if (c.loaderFails) throw URLError(URLErrorCode::timedOut, "timed out");
      DirectLanLoadedResponse loaded;
      loaded.response.url = request.url;
      loaded.response.statusCode = 200;
      loaded.body = bytesOf(c.body);
      return loaded;
    });
    RecordingHandler handler;
    if (c.loaderFails) {
      EXPECT_THROW(adapted(DirectLanURLRequest{"https://mac/x"}, handler), URLError);
    } else {
      EXPECT_EQ(adapted(DirectLanURLRequest{"https://mac/x"}, handler).statusCode, 200);
    }
    EXPECT_EQ(handler.heads, c.heads) << c.body;
    EXPECT_EQ(handler.chunks, c.chunks) << c.body;
    EXPECT_EQ(textOf(handler.body), c.loaderFails ? "" : c.body);
  }
}

TEST(DirectLanURLSessionStreamingTask, AHandlerFailureIsTheErrorAndAStopCancels) {
  // Large enough to arrive in several chunks.
  const std::string large(1 << 20, 'x');
  testing::StubHTTPServer server([&](const testing::StubHTTPServer::Request& request) {
    testing::StubHTTPServer::Answer answer{200, large, "application/octet-stream"};
    if (request.target == "/slow") answer.delay = 120s;  // cut short when the server is stopped
    return answer;
  });
  DirectLanURLRequest get{server.url("/large")};
  get.timeoutInterval = 10;

  RecordingHandler complete;
  EXPECT_EQ(DirectLanURLSessionStreamingTask(get, {}, complete).run().statusCode, 200);
  EXPECT_EQ(complete.body.size(), large.size());

  // The first round fails on the head, the second on chunk 2. The second needs the body to arrive
  // in at least two chunks; otherwise nothing would throw and ADD_FAILURE would report it.
  for (const bool onHead : {true, false}) {
    RecordingHandler failing;
    failing.failOnHead = onHead;
    failing.failOnChunk = onHead ? 0 : 2;
    try {
      DirectLanURLSessionStreamingTask(get, {}, failing).run();
      ADD_FAILURE() << "a handler failure was swallowed";
    } catch (const HandlerFailure& error) {
      // run must rethrow the handler's own exception, type and message intact, not a URLError for
      // the transfer it broke off.
      EXPECT_STREQ(error.what(), onHead ? "head refused" : "chunk refused");
    }
    // The counter stops at the failing call: 0 chunks after a refused head, 2 after a refused
    // second chunk.
    EXPECT_EQ(failing.chunks, onHead ? 0 : 2) << "chunks after the failure reached the handler";
  }

  std::stop_source stop;
  DirectLanURLRequest slow{server.url("/slow")};
  slow.timeoutInterval = 240;
  slow.stopToken = stop.get_token();
  // run blocks this thread, so the stop has to come from another one, after a short pause that
  // lets the request get under way.
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  RecordingHandler stopped;
  const auto started = std::chrono::steady_clock::now();
  try {
    DirectLanURLSessionStreamingTask(slow, {}, stopped).run();
    ADD_FAILURE() << "a stopped request finished";
  } catch (const URLError& error) {
    // The code must be cancelled, not timedOut: the stop ended the request, not a time limit.
    EXPECT_EQ(error.code(), URLErrorCode::cancelled);
  }
  // 40 s leaves room for a slow machine yet stays far below the server's 120 s delay.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 40s) << "the stop waited for the answer";
  // Has to be reached, since destroying a joinable std::thread ends the program. The checks above
  // are therefore non-fatal ones that do not return early.
  stopper.join();
}

}  // namespace direct_lan_streaming_data_loader_test
}  // namespace kestrova
