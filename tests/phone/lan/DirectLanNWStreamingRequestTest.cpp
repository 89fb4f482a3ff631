// The streaming client against the agent's own executable over its pinned HTTPS listener, against
// a scripted peer that falls silent on a kept-alive connection, and against a peer that never speaks.

#include "phone/lan/DirectLanNWStreamingRequest.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <chrono>
#include <thread>

#include "phone/lan/DirectLanPinnedTLSConnection.h"
#include "phone/lan/DirectLanSnapshotDownloader.h"
#include "phone/lan/DirectLanSnapshotDownloaderError.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "platform/files/FileDescriptor.h"
#include "platform/net/URLError.h"
#include "support/PairedPhone.h"
#include "support/RunningAgent.h"
#include "support/ScriptedTLSPeer.h"

namespace kestrova {
namespace direct_lan_nw_streaming_request_test {

using namespace std::chrono_literals;

struct CollectingHandler : DirectLanStreamingResponseHandler {
  int heads = 0;
  Bytes body;
  void receive(const DirectLanHTTPResponse&) override { ++heads; }
  void receive(ByteView chunk) override { body.insert(body.end(), chunk.begin(), chunk.end()); }
};

// A GET of the scripted peer that asks for keep-alive, with `timeout` as its idle limit.
DirectLanURLRequest keptAliveGet(const testing::ScriptedTLSPeer& peer, double timeout) {
  DirectLanURLRequest get{peer.url("/kestrova/v1/files/a/content")};
  get.timeoutInterval = timeout;
  get.setValue(DirectLanKeepAlive::requestHeader, "1");
  return get;
}

URLErrorCode failureOf(DirectLanNWStreamingRequest& request, std::stop_token stop = {}) {
  try {
    request.run(stop);
  } catch (const URLError& error) {
    return error.code();
  }
  ADD_FAILURE() << "the request succeeded";
  return URLErrorCode::unknown;
}

bool acceptsConnections(std::uint16_t port) {
  const FileDescriptor probe{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// A TCP listener that completes connections (the kernel's backlog) but never reads or writes.
struct SilentPeer {
  FileDescriptor listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  SilentPeer() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener.get(), 8) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no loopback listener");
    }
    port = ntohs(address.sin_port);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/kestrova/v2/endpoints"; }
};

// The agent closes the connection after every unauthorized answer, so keep-alive needs requests
// signed for a paired phone; each carries a fresh sequence number.
TEST(DirectLanNWStreamingRequest, KeepsTheConnectionAliveAcrossSignedRequestsToTheAgent) {
  testing::RunningAgent agent;
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const testing::PairedPhone phone(agent);
  ASSERT_TRUE(phone.paired()) << phone.problem();
  const auto endpoint = phone.endpointConfig();
  const DirectLanSnapshotDownloader signer(endpoint, {}, std::make_shared<DirectPairedRequestInMemorySequence>(),
                                           [] { return SystemClock::shared().now(); });
  const auto pool = DirectLanKeepAlivePool::make();
  const DirectLanServerTrustPolicy pin{agent.certificateSHA256Hex()};
  const auto request = [&](bool keepAlive) {
    auto get = signer.makeRequest("endpoints", "v2", 1).urlRequest;
    get.timeoutInterval = 10;
    if (keepAlive) get.setValue(DirectLanKeepAlive::requestHeader, "1");
    return get;
  };

  CollectingHandler first;
  DirectLanNWStreamingRequest opening(request(true), std::nullopt, pin, first, *pool);
  const auto firstHead = opening.run();
  ASSERT_EQ(firstHead.statusCode, 200) << textOf(first.body);
  EXPECT_EQ(first.heads, 1);
  EXPECT_EQ(static_cast<std::int64_t>(first.body.size()), firstHead.integerHeaderValue("Content-Length"));
  EXPECT_FALSE(opening.servedOnReused());
  ASSERT_EQ(firstHead.value("Connection"), "keep-alive");
  EXPECT_EQ(pool->idleCount(), 1u);

  for (int round = 0; round < 3; ++round) {
    CollectingHandler handler;
    DirectLanNWStreamingRequest again(request(true), std::nullopt, pin, handler, *pool);
    EXPECT_EQ(again.run().statusCode, 200) << textOf(handler.body);
    EXPECT_TRUE(again.servedOnReused()) << round;
    EXPECT_EQ(pool->idleCount(), 1u) << round;
  }

  CollectingHandler plain;
  DirectLanNWStreamingRequest closing(request(false), std::nullopt, pin, plain, *pool);
  EXPECT_EQ(closing.run().value("Connection"), "close");
  EXPECT_FALSE(closing.servedOnReused());
  EXPECT_EQ(pool->idleCount(), 1u);  // neither taken nor fed
}

// The scripted peer answers the first request of each connection and then holds it open in
// silence: a pooled connection that takes the next request but never answers it.
TEST(DirectLanNWStreamingRequest, AReusedConnectionThatFailsBeforeTheAnswerIsResentOnceButAStopIsNot) {
  testing::ScriptedTLSPeer peer("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", false);
  const auto pool = DirectLanKeepAlivePool::make();
  const DirectLanServerTrustPolicy pin{peer.pin()};
  DirectLanURLRequest get = keptAliveGet(peer, 0.5);
  const auto heads = [&] {
    const std::string received = peer.received();
    std::size_t count = 0;
    for (auto at = received.find("GET "); at != std::string::npos; at = received.find("GET ", at + 1)) ++count;
    return count;
  };

  CollectingHandler opening;
  DirectLanNWStreamingRequest first(get, std::nullopt, pin, opening, *pool);
  first.run();
  ASSERT_EQ(pool->idleCount(), 1u);

  CollectingHandler resent;
  DirectLanNWStreamingRequest second(get, std::nullopt, pin, resent, *pool);
  EXPECT_EQ(second.run().statusCode, 200);
  EXPECT_FALSE(second.servedOnReused());
  EXPECT_EQ(textOf(resent.body), "ok");
  EXPECT_EQ(resent.heads, 1);
  // The peer reads only each connection's first head: the one sent on the silent connection is not
  // counted, the resend on a new one is.
  EXPECT_EQ(heads(), 2u);
  ASSERT_EQ(pool->idleCount(), 1u);

  get.timeoutInterval = 30;
  CollectingHandler stoppedHandler;
  DirectLanNWStreamingRequest stopped(get, std::nullopt, pin, stoppedHandler, *pool);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  EXPECT_EQ(failureOf(stopped, stop.get_token()), URLErrorCode::cancelled);
  stopper.join();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(heads(), 2u) << "a stopped request was sent again";
  EXPECT_EQ(pool->idleCount(), 0u);
}

// Two requests on their way before either answer is read. The peer answers both in one write, so
// the second answer arrives with the first and is carried over to the request behind.
TEST(DirectLanNWStreamingRequest, ARequestSentBehindAnotherGetsItsOwnAnswerOnTheSameConnection) {
  const std::string both =
      "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nfirst"
      "HTTP/1.1 201 Created\r\nConnection: keep-alive\r\nContent-Length: 6\r\n\r\nsecond";
  struct Case {
    const char* name;
    bool dropSecond;  // the request behind is given up unanswered
  };
  for (const Case c : {Case{"both read", false}, Case{"the second dropped", true}}) {
    SCOPED_TRACE(c.name);
    testing::ScriptedTLSPeer peer(both, false);
    const auto pool = DirectLanKeepAlivePool::make();
    const DirectLanURLRequest get = keptAliveGet(peer, 5);
    const DirectLanServerTrustPolicy pin{peer.pin()};
    CollectingHandler firstHandler;
    CollectingHandler secondHandler;
    DirectLanNWStreamingRequest first(get, std::nullopt, pin, firstHandler, *pool);
    auto second = std::make_unique<DirectLanNWStreamingRequest>(get, std::nullopt, pin, secondHandler, *pool);
    first.send();
    second->sendBehind(first);
    if (c.dropSecond) second.reset();
    EXPECT_EQ(first.receive().statusCode, 200);
    EXPECT_EQ(textOf(firstHandler.body), "first");
    if (c.dropSecond) {
      // An answer is still due on that connection: it is never kept.
      EXPECT_EQ(pool->idleCount(), 0u);
      continue;
    }
    EXPECT_EQ(pool->idleCount(), 0u);  // handed on, not pooled
    EXPECT_EQ(second->receive().statusCode, 201);
    EXPECT_EQ(textOf(secondHandler.body), "second");
    EXPECT_TRUE(second->servedOnReused());
    EXPECT_EQ(pool->idleCount(), 1u);
  }
}

// The answer ahead says it closes its connection: the request sent behind it goes again on a new
// one. (The peer answers each connection's first head only and holds it open.)
TEST(DirectLanNWStreamingRequest, ARequestBehindAnAnswerThatClosesIsSentAgainOnANewConnection) {
  testing::ScriptedTLSPeer peer("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", false);
  const auto pool = DirectLanKeepAlivePool::make();
  const DirectLanServerTrustPolicy pin{peer.pin()};
  const DirectLanURLRequest get = keptAliveGet(peer, 5);
  CollectingHandler firstHandler;
  CollectingHandler secondHandler;
  DirectLanNWStreamingRequest first(get, std::nullopt, pin, firstHandler, *pool);
  DirectLanNWStreamingRequest second(get, std::nullopt, pin, secondHandler, *pool);
  first.send();
  second.sendBehind(first);
  EXPECT_EQ(first.receive().value("Connection"), "close");
  EXPECT_EQ(second.receive().statusCode, 200);
  EXPECT_EQ(textOf(secondHandler.body), "ok");
  EXPECT_FALSE(second.servedOnReused());
  EXPECT_EQ(pool->idleCount(), 0u);
}

// The peer answers the first request and closes while a large one sent behind it is still going
// out: a failed send, never a SIGPIPE (left at its default here, which ends the process), and the
// request goes again on a new connection.
TEST(DirectLanNWStreamingRequest, AMacThatClosesUnderARequestStillGoingOutIsAFailedSendNotASignal) {
  testing::ScriptedTLSPeer peer("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", true);
  const auto previous = ::signal(SIGPIPE, SIG_DFL);
  const auto pool = DirectLanKeepAlivePool::make();
  const DirectLanServerTrustPolicy pin{peer.pin()};
  const DirectLanURLRequest get = keptAliveGet(peer, 10);
  DirectLanURLRequest put = get;
  put.httpMethod = "PUT";
  const Bytes large(16 * 1024 * 1024, 0x5a);
  CollectingHandler firstHandler;
  CollectingHandler secondHandler;
  DirectLanNWStreamingRequest first(get, std::nullopt, pin, firstHandler, *pool);
  DirectLanNWStreamingRequest second(put, ByteView(large), pin, secondHandler, *pool);
  first.send();
  second.sendBehind(first);
  try {
    first.receive();  // answered, or cut off by the reset: either way no signal
  } catch (const URLError&) {
  }
  EXPECT_EQ(second.receive().statusCode, 200);
  EXPECT_EQ(textOf(secondHandler.body), "ok");
  ::signal(SIGPIPE, previous);
}

TEST(DirectLanNWStreamingRequest, AWrongPinSendsNoByte) {
  testing::RunningAgent agent;
  ASSERT_TRUE(agent.ready()) << agent.problem();
  // Local control answers first; the HTTPS listener may still be starting on a loaded machine.
  ASSERT_TRUE(testing::eventually([&] { return acceptsConnections(agent.httpsPort()); }, 60s));
  const auto pool = DirectLanKeepAlivePool::make();
  CollectingHandler handler;
  DirectLanURLRequest get{agent.loopbackEndpoint() + "/kestrova/v2/endpoints"};
  get.timeoutInterval = 10;
  DirectLanNWStreamingRequest request(get, std::nullopt, DirectLanServerTrustPolicy{std::string(64, 'e')}, handler, *pool);
  EXPECT_EQ(failureOf(request), URLErrorCode::secureConnectionFailed);
  EXPECT_EQ(handler.heads, 0);
  std::this_thread::sleep_for(200ms);
  // The readiness probe's bare connection may be logged late; what counts is that no request came.
  for (const auto& line : agent.requestLogLines()) EXPECT_EQ(line.find("/kestrova/v2/endpoints"), std::string::npos) << line;
}

TEST(DirectLanPinnedTLSConnection, AnIdleConnectionStopsBeingViableOnceTheAgentClosesIt) {
  testing::RunningAgent agent;
  ASSERT_TRUE(agent.ready()) << agent.problem();
  ASSERT_TRUE(testing::eventually([&] { return acceptsConnections(agent.httpsPort()); }, 60s));
  const DirectLanServerTrustPolicy pin{agent.certificateSHA256Hex()};
  const auto deadline = [] { return std::chrono::steady_clock::now() + 10s; };
  const auto connection = DirectLanPinnedTLSConnection::open("127.0.0.1", std::to_string(agent.httpsPort()), pin, deadline());
  EXPECT_TRUE(connection->isViable());

  // An unauthorized request is answered with "Connection: close".
  const std::string request = "GET /kestrova/v2/endpoints HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  connection->sendAll(ByteView(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()), deadline());
  std::uint8_t buffer[4096];
  while (connection->receiveSome(buffer, sizeof buffer, deadline()) > 0) {
  }
  EXPECT_FALSE(connection->isViable());
}

TEST(DirectLanNWStreamingRequest, ASilentPeerTimesOutAtTheIdleLimitAndAStopCancels) {
  SilentPeer peer;
  const auto pool = DirectLanKeepAlivePool::make();
  CollectingHandler handler;
  DirectLanURLRequest get{peer.url()};
  get.timeoutInterval = 0.3;
  DirectLanNWStreamingRequest silent(get, std::nullopt, DirectLanServerTrustPolicy{std::string(64, 'a')}, handler, *pool);
  EXPECT_EQ(failureOf(silent), URLErrorCode::timedOut);

  get.timeoutInterval = 30;
  DirectLanNWStreamingRequest stopped(get, std::nullopt, DirectLanServerTrustPolicy{std::string(64, 'a')}, handler, *pool);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  EXPECT_EQ(failureOf(stopped, stop.get_token()), URLErrorCode::cancelled);
  stopper.join();
}

TEST(DirectLanNWStreamingRequest, RefusesAURLWithoutHostOrWithABadPort) {
  const auto pool = DirectLanKeepAlivePool::make();
  CollectingHandler handler;
  for (const char* url : {"not a url", "https:///path", "https://127.0.0.1:70000/x"}) {
    DirectLanNWStreamingRequest request(DirectLanURLRequest{url}, std::nullopt, DirectLanServerTrustPolicy{}, handler, *pool);
    EXPECT_THROW(request.run(), DirectLanSnapshotDownloaderError) << url;
  }
}

}  // namespace direct_lan_nw_streaming_request_test
}  // namespace kestrova
