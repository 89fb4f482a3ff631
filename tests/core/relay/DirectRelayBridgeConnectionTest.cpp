// The bridge connection against a relay the test plays (FakeWebSocket) and, where a request must
// reach an origin, a canned origin that records what it was sent.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/relay/DirectRelayBridgeConnection.h"
#include "core/relay/DirectRelayErrorPayload.h"
#include "core/relay/DirectRelayOriginSession.h"
#include "core/relay/DirectRelaySpoolDirectory.h"
#include "core/relay/DirectRelayWebSocketBridgeError.h"
#include "FakeWebSocket.h"
#include "RelayOriginPeers.h"
#include "support/Eventually.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace direct_relay_bridge_connection_test {

using testing::CannedOrigin;
using testing::eventually;
using testing::FakeWebSocket;
using testing::TemporaryFolder;
using Type = DirectRelayFrameType;

// A stream starts with its head at seq 0; the seq parameter exists so that a test can break this
// rule. Without a window argument the head leaves that key out.
DirectRelayFrame headFrame(std::uint32_t id, const std::string& method, const std::string& path,
                           DirectRelayHeaderFields headers = {}, std::uint32_t seq = 0,
                           std::optional<std::int64_t> window = std::nullopt) {
  return {Type::requestHead, id, seq, DirectRelayRequestHead{1, method, path, "", std::move(headers), std::nullopt, window}.encoded()};
}

// Body frames count on from the head, so the first one carries seq 1.
DirectRelayFrame bodyFrame(std::uint32_t id, std::uint32_t seq, const std::string& bytes) {
  return {Type::requestBody, id, seq, bytesOf(bytes)};
}

// The end frame takes the next number after the last body: 4 after three bodies, or 1 directly
// after the head.
DirectRelayFrame endFrame(std::uint32_t id, std::uint32_t seq) { return {Type::requestEnd, id, seq, {}}; }

DirectRelayErrorPayload errorOf(const DirectRelayFrame& frame) { return DirectRelayErrorPayload::decode(frame.payload); }

// One connection served on its own thread until the socket ends.
class ServedConnection {
 public:
  // Tests that keep the default origin address never deliver a valid end frame, so they need no
  // server there.
  explicit ServedConnection(std::string originBaseURL = "http://127.0.0.1:9", DirectRelaySpoolLimits limits = {},
                            FakeWebSocket::Pongs pongs = FakeWebSocket::Pongs::answer,
                            std::chrono::milliseconds pongTimeout = std::chrono::seconds(20))
      : socket(pongs), spoolDirectory_(std::make_shared<DirectRelaySpoolDirectory>(state_.path(), limits)) {
    // The configuration is filled in before the connection is built and before the thread starts,
    // so no other thread can see it half set.
    configuration_.localOriginBaseURL = std::move(originBaseURL);
    configuration_.pongTimeout = pongTimeout;
    DirectRelayBridgeConnection::Callbacks callbacks;
    callbacks.onOpen = [this] { ++opened; };
    callbacks.onStreamFinished = [this](std::uint32_t) { ++finished; };
    connection = std::make_unique<DirectRelayBridgeConnection>(socket, configuration_, origin_, spoolDirectory_,
                                                               SystemClock::shared(), std::move(callbacks));
    // The thread starts last, when the members it uses are ready. run() blocks this thread for as
    // long as the connection is served, and an exception from it is kept in the promise, since one
    // escaping a thread function would terminate the process.
    runner_ = std::thread([this] {
      try {
        connection->run();
      } catch (...) {
        ended_.set_exception(std::current_exception());
      }
    });
  }
  ~ServedConnection() {
    // Ending the socket makes run() finish, so the join can return. The join must come before the
    // members are destroyed, because the thread still uses them and a joinable std::thread
    // terminates the process in its destructor.
    socket.end(std::nullopt, 1000);
    runner_.join();
  }

  // The error run() ended with, once it has.
  std::exception_ptr endedWith() {
    try {
      // This waits until run() has thrown, so call it only when the connection is expected to
      // fail. A promise hands out its future once, which allows one call per ServedConnection.
      ended_.get_future().get();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  FakeWebSocket socket;
  std::unique_ptr<DirectRelayBridgeConnection> connection;
  // The counters are atomic because the callbacks raise them on other threads while the test reads
  // them.
  std::atomic<int> opened{0};
  std::atomic<int> finished{0};

 private:
  // state_ must stay declared before spoolDirectory_: members are initialised in declaration
  // order, and the spool directory is built from state_.path().
  TemporaryFolder state_;
  DirectRelayWebSocketBridgeConfiguration configuration_;
  DirectRelayOriginSession origin_{std::chrono::seconds(60)};
  std::shared_ptr<DirectRelaySpoolDirectory> spoolDirectory_;
  std::promise<void> ended_;
  std::thread runner_;
};

template <class Error>
Error thrownAs(std::exception_ptr failure) {
  // An exception of another type passes through the handler and fails the calling test, so the
  // returned value also proves the type. The pointer must not be null, as std::rethrow_exception
  // requires.
  try {
    std::rethrow_exception(failure);
  } catch (const Error& error) {
    return error;
  }
}

TEST(DirectRelayBridgeConnection, AnswersFramesThatBreakTheProtocolOnTheirStream) {
  struct Case {
    const char* what;
    std::vector<DirectRelayFrame> frames;
    std::uint32_t stream;
    std::string code;
    std::optional<std::string> message;
  };
  // The fixed part of the message has 54 characters, so with 600 more it would reach 654. The
  // expected text is cut to 512, which keeps 458 of the X characters.
  const std::string longMethod(600, 'X');
  const Case cases[] = {
      {"a head with seq 1", {headFrame(1, "GET", "/kestrova/v2/status", {}, 1)}, 1, "protocol_sequence", std::nullopt},
      {"an unsupported method", {headFrame(3, "TRACE", "/kestrova/v2/status")}, 3, "invalid_request",
       "Direct relay bridge cannot forward unsupported method TRACE"},
      {"a path outside the API", {headFrame(5, "GET", "/kestrova/local/overview")}, 5, "invalid_request",
       "Invalid direct relay bridge URL: /kestrova/local/overview"},
      {"a head that is no JSON", {{Type::requestHead, 7, 0, bytesOf("{nope")}}, 7, "invalid_request", std::nullopt},
      {"a response frame from the relay",
       {headFrame(9, "GET", "/kestrova/v2/status"), {Type::responseEnd, 9, 0, {}}}, 9, "protocol_unexpected_frame",
       std::nullopt},
      {"an end frame with the wrong seq", {headFrame(11, "GET", "/kestrova/v2/status"), endFrame(11, 2)}, 11,
       "invalid_request", "Direct relay bridge returned an invalid response"},
      {"an over-long message",
       {headFrame(13, longMethod, "/kestrova/v2/status")}, 13, "invalid_request",
       ("Direct relay bridge cannot forward unsupported method " + longMethod).substr(0, 512)},
  };
  // A fresh connection for each case keeps one broken stream from affecting the next.
  for (const auto& c : cases) {
    ServedConnection served;
    for (const auto& frame : c.frames) served.socket.deliver(frame);
    const auto sent = served.socket.sent(1);
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_EQ(sent[0].type, Type::error) << c.what;
    EXPECT_EQ(sent[0].streamID, c.stream) << c.what;
    EXPECT_EQ(sent[0].seq, 0u) << c.what;
    const auto payload = errorOf(sent[0]);
    EXPECT_EQ(payload.code, c.code) << c.what;
    // An invalid_request case without a message leaves the text unchecked. For the other codes an
    // empty message is a real expectation: the payload must carry none.
    if (c.message || c.code != "invalid_request") {
      EXPECT_EQ(payload.message, c.message) << c.what;
    }
    EXPECT_EQ(served.connection->openStreamCount(), 0u) << c.what;  // nothing opened, or removed again
  }
}

TEST(DirectRelayBridgeConnection, ASecondHeadForAnOpenStreamLeavesItUndisturbed) {
  ServedConnection served;
  served.socket.deliver(headFrame(1, "GET", "/kestrova/v2/status"));
  served.socket.deliver(bodyFrame(1, 1, "abc"));
  // The repeated head has seq 0, while the open stream already stands at 1. It must not use up a
  // number either, or the body with seq 2 that follows would be refused.
  served.socket.deliver(headFrame(1, "GET", "/kestrova/v2/other"));
  served.socket.deliver(bodyFrame(1, 2, "de"));
  const auto sent = served.socket.sent(3);
  ASSERT_EQ(sent.size(), 3u);
  // Each accepted body is answered with a window for its own length: 3 for "abc", and later 2 for
  // "de".
  EXPECT_EQ(sent[0], DirectRelayFrame::window(1, 3));
  EXPECT_EQ(errorOf(sent[1]).code, "protocol_sequence");
  EXPECT_EQ(sent[2], DirectRelayFrame::window(1, 2));
  ASSERT_NE(served.connection->stream(1), nullptr);
  EXPECT_EQ(served.connection->stream(1)->head().originPath, "/kestrova/v2/status");
}

TEST(DirectRelayBridgeConnection, ABodySeqGapCancelsTheStreamAndLaterFramesForItAreIgnored) {
  ServedConnection served;
  served.socket.deliver(headFrame(1, "POST", "/kestrova/v2/upload"));
  served.socket.deliver(bodyFrame(1, 1, "one"));
  // After seq 1 the stream expects 2, so 3 is a gap and cancels it. The body and window frames
  // that follow then name a stream that is gone and must produce no answer.
  served.socket.deliver(bodyFrame(1, 3, "three"));
  served.socket.deliver(bodyFrame(1, 4, "four"));
  served.socket.deliver({Type::window, 1, 0, DirectRelayFrame::window(1, 5).payload});
  served.socket.deliver({Type::ping, 0, 1, {}});  // a marker: its pong is the last frame sent
  const auto sent = served.socket.sent(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], DirectRelayFrame::window(1, 3));
  EXPECT_EQ(errorOf(sent[1]), (DirectRelayErrorPayload{"invalid_request", "Direct relay bridge returned an invalid response"}));
  EXPECT_EQ(sent[2].type, Type::pong);
  EXPECT_EQ(served.connection->stream(1), nullptr);
}

TEST(DirectRelayBridgeConnection, CreditIsCappedAndPingsAreEchoed) {
  ServedConnection served;
  served.socket.deliver(headFrame(1, "GET", "/kestrova/v2/status", {}, 0, 10));
  // The head grants 10, and this would raise the credit to 4294967305. It is held at 2147483647,
  // the largest signed 32-bit value.
  served.socket.deliver(DirectRelayFrame::window(1, 4'294'967'295u));
  served.socket.deliver(DirectRelayFrame::window(77, 5));           // no such stream: nothing
  served.socket.deliver({Type::error, 78, 0, bytesOf("{}")});      // likewise
  // Frames are handled in the order they arrive, so once this pong is out the earlier frames have
  // been dealt with and the credit can be read.
  served.socket.deliver({Type::ping, 9, 7, bytesOf("abc")});
  const auto sent = served.socket.sent(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (DirectRelayFrame{Type::pong, 9, 7, bytesOf("abc")}));
  EXPECT_EQ(served.connection->stream(1)->credit(), 2'147'483'647);
  EXPECT_EQ(served.opened.load(), 1);  // the pong of the first ping and the first message: one open
}

TEST(DirectRelayBridgeConnection, OnlyAllowedHeadersAndTheBodyInOrderReachTheOrigin) {
  CannedOrigin origin({{"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}});
  ServedConnection served(origin.url(""));
  // The lower-case method checks that the origin receives it as PUT.
  served.socket.deliver(headFrame(1, "put", "/kestrova/v2/upload",
                                  {{"Authorization", "Bearer secret"},
                                   {"X-Kestrova-Local-Token", "local"},
                                   {"X-Kestrova-Relay-Tunnel-ID", "t"},
                                   {"Range", "bytes=0-1"},
                                   {"X-Kestrova-Sequence", "42"},
                                   {"Accept", "*/*"},
                                   {"Cookie", "c=1"}}));
  served.socket.deliver(bodyFrame(1, 1, "first "));
  served.socket.deliver(bodyFrame(1, 2, "second "));
  served.socket.deliver(bodyFrame(1, 3, "third"));
  served.socket.deliver(endFrame(1, 4));
  const auto sent = served.socket.sent(5);  // three windows, the answer's head and end
  ASSERT_EQ(sent.size(), 5u);
  // The windows return the body sizes in order: 6 and 7, both counting the trailing space, then 5.
  EXPECT_EQ(sent[0], DirectRelayFrame::window(1, 6));
  EXPECT_EQ(sent[1], DirectRelayFrame::window(1, 7));
  EXPECT_EQ(sent[2], DirectRelayFrame::window(1, 5));
  EXPECT_EQ(sent[3].type, Type::responseHead);
  EXPECT_EQ(sent.back().type, Type::responseEnd);

  ASSERT_EQ(origin.requests().size(), 1u);
  const auto request = origin.requests()[0];
  EXPECT_TRUE(request.head.starts_with("PUT /kestrova/v2/upload HTTP/1.1\r\n")) << request.head;
  EXPECT_EQ(request.body, "first second third");
  // The line breaks at both ends make the search match a whole header line, not part of another
  // one.
  for (const char* kept : {"\r\nRange: bytes=0-1\r\n", "\r\nX-Kestrova-Sequence: 42\r\n"}) {
    EXPECT_NE(request.head.find(kept), std::string::npos) << kept << " missing from\n" << request.head;
  }
  // For Authorization the search is for the value sent by the relay, not for the header's name.
  for (const char* dropped : {"Bearer secret", "X-Kestrova-Local-Token", "X-Kestrova-Relay-Tunnel-ID", "Cookie"}) {
    EXPECT_EQ(request.head.find(dropped), std::string::npos) << dropped << " reached the origin";
  }
  // The short answer left whole from the origin's thread, and its stream ended there.
  EXPECT_TRUE(eventually([&] { return served.finished.load() == 1; }));
  EXPECT_EQ(served.connection->openStreamCount(), 0u);
}

TEST(DirectRelayBridgeConnection, NewStreamsPastTheLimitAreRefused) {
  // With a limit of one, stream 1 takes the only place. Stream 3 gets an error on its own ID, and
  // stream 1 stays open.
  DirectRelaySpoolLimits limits;
  limits.maxOpenStreamsPerConnection = 1;
  ServedConnection served("http://127.0.0.1:9", limits);
  served.socket.deliver(headFrame(1, "GET", "/kestrova/v2/status"));
  served.socket.deliver(headFrame(3, "GET", "/kestrova/v2/status"));
  const auto sent = served.socket.sent(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].streamID, 3u);
  EXPECT_EQ(errorOf(sent[0]).code, "failed");
  EXPECT_EQ(served.connection->openStreamCount(), 1u);
}

TEST(DirectRelayBridgeConnection, EndingTheSocketCancelsEveryStreamAndReportsWhy) {
  // The answer promises ten bytes and delivers five, so the stream is still unfinished when the
  // socket ends.
  CannedOrigin origin({{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234", 40}});
  ServedConnection served(origin.url(""));
  served.socket.deliver(headFrame(1, "GET", "/kestrova/v2/held"));
  served.socket.deliver(endFrame(1, 1));
  // Without this wait the socket could end before the request reached the origin, and no running
  // transfer would be cancelled.
  ASSERT_TRUE(eventually([&] { return origin.requests().size() == 1; }));
  served.socket.end(std::nullopt, 4000);
  EXPECT_EQ(thrownAs<DirectRelayWebSocketBridgeError>(served.endedWith()), DirectRelayWebSocketBridgeError::closed(4000));
  // endedWith() has returned, so run() is over. Both counts can therefore be checked at once,
  // without eventually().
  EXPECT_EQ(served.connection->openStreamCount(), 0u);
  EXPECT_EQ(served.finished.load(), 1);  // its pump ended with the connection
  origin.release();
}

TEST(DirectRelayBridgeConnection, EndsOnWhatNoRelayMaySend) {
  {
    ServedConnection served;
    // The protocol uses binary messages; a text message closes the socket with 1003, and run()
    // reports the same code.
    served.socket.deliver(WebSocketMessage{WebSocketMessage::Kind::text, bytesOf("hello")});
    EXPECT_EQ(thrownAs<DirectRelayWebSocketBridgeError>(served.endedWith()), DirectRelayWebSocketBridgeError::closed(1003));
    EXPECT_EQ(served.socket.cancels().at(0).first, 1003);
  }
  {
    ServedConnection served;
    // The magic is right, but 14 bytes cannot hold the 17-byte header. The frame error itself
    // comes out of run(), while the socket is closed with 1002.
    served.socket.deliver(WebSocketMessage{WebSocketMessage::Kind::binary, bytesOf("KVR1 but short")});
    EXPECT_NO_THROW(thrownAs<DirectRelayFrameError>(served.endedWith()));
    EXPECT_EQ(served.socket.cancels().at(0).first, 1002);
  }
  {
    // With no pong, the 100 ms timeout ends the connection. onOpen must not have fired, because
    // neither a pong nor a message ever arrived.
    ServedConnection served("http://127.0.0.1:9", {}, FakeWebSocket::Pongs::never, std::chrono::milliseconds(100));
    EXPECT_EQ(thrownAs<DirectRelayWebSocketBridgeError>(served.endedWith()), DirectRelayWebSocketBridgeError::closed(1001));
    EXPECT_EQ(served.socket.cancels().at(0), (std::pair<std::uint16_t, std::string>{1001, "ping timeout"}));
    EXPECT_EQ(served.opened.load(), 0);
  }
  {
    ServedConnection served;
    // A status given here means that the handshake failed, so the error carries 401 as an HTTP
    // status and not as a close code.
    served.socket.end(401);
    EXPECT_EQ(thrownAs<DirectRelayWebSocketBridgeError>(served.endedWith()),
              DirectRelayWebSocketBridgeError::handshakeRejected(401));
  }
}

}  // namespace direct_relay_bridge_connection_test
}  // namespace kestrova
