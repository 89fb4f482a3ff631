// The streaming client against the agent's own executable over its pinned HTTPS listener, and
// against a peer that never speaks.

#include "core/lan/DirectLanNWStreamingRequest.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "core/lan/DirectLanPinnedTLSConnection.h"
#include "core/lan/DirectLanSnapshotDownloaderError.h"
#include "platform/files/FileDescriptor.h"
#include "platform/net/URLError.h"
#include "support/RunningAgent.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// Counts response heads and joins the body chunks in arrival order, so a test can tell no answer
// at all (heads is 0) from an answer with an empty body.
struct CollectingHandler : DirectLanStreamingResponseHandler {
  int heads = 0;
  Bytes body;
  void receive(const DirectLanHTTPResponse&) override { ++heads; }
  void receive(ByteView chunk) override { body.insert(body.end(), chunk.begin(), chunk.end()); }
};

// Runs a request that is expected to fail and returns its URLError code. Another exception type
// passes through and fails the test. A success is recorded as a failure and yields unknown, which
// no caller here expects.
URLErrorCode failureOf(DirectLanNWStreamingRequest& request, std::stop_token stop = {}) {
  try {
    request.run(stop);
  } catch (const URLError& error) {
    return error.code();
  }
  ADD_FAILURE() << "the request succeeded";
  return URLErrorCode::unknown;
}

// A TCP listener that completes connections (the kernel's backlog) but never reads or writes.
struct SilentPeer {
  // SOCK_CLOEXEC keeps the socket from leaking into programs the test process starts.
  FileDescriptor listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  SilentPeer() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address was zeroed, so the port is 0 and the kernel picks a free one at bind.
    // getsockname then writes the chosen port back into the same struct, which is why it must come
    // last.
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener.get(), 8) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no loopback listener");
    }
    port = ntohs(address.sin_port);
  }
  // The https scheme makes the client begin a TLS handshake that this peer never answers.
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/kestrova/v2/endpoints"; }
};

// Disabled: the agent closes the connection after every unauthorized answer, so this needs a request
// signed for a paired phone, and the downloader keeps its request signing private for now.
TEST(DirectLanNWStreamingRequest, DISABLED_KeepsTheConnectionAliveAcrossRequestsToTheAgent) {
  testing::RunningAgent agent;
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const auto pool = DirectLanKeepAlivePool::make();
  const DirectLanServerTrustPolicy pin{agent.certificateSHA256Hex()};
  // Only a request carrying the keep-alive header takes part in pooling; the last request of this
  // test goes without it.
  const auto request = [&](bool keepAlive) {
    DirectLanURLRequest get{agent.loopbackEndpoint() + "/kestrova/v2/endpoints"};
    get.timeoutInterval = 10;
    if (keepAlive) get.setValue(DirectLanKeepAlive::requestHeader, "1");
    return get;
  };

  CollectingHandler first;
  DirectLanNWStreamingRequest opening(request(true), std::nullopt, pin, first, *pool);
  const auto firstHead = opening.run();
  EXPECT_EQ(first.heads, 1);
  EXPECT_EQ(static_cast<std::int64_t>(first.body.size()), firstHead.integerHeaderValue("Content-Length"));
  EXPECT_FALSE(opening.servedOnReused());
  ASSERT_EQ(firstHead.value("Connection"), "keep-alive") << firstHead.statusCode << " " << std::string(first.body.begin(), first.body.end());
  // The connection returns to the pool once its response has been read in full.
  EXPECT_EQ(pool->idleCount(), 1u);

  for (int round = 0; round < 3; ++round) {
    CollectingHandler handler;
    DirectLanNWStreamingRequest again(request(true), std::nullopt, pin, handler, *pool);
    EXPECT_EQ(again.run().statusCode, firstHead.statusCode);
    EXPECT_TRUE(again.servedOnReused()) << round;
    EXPECT_EQ(handler.body, first.body) << round;
    // Each round takes the one idle connection and gives it back. A count of 2 would mean that a
    // second connection had been opened.
    EXPECT_EQ(pool->idleCount(), 1u) << round;
  }

  CollectingHandler plain;
  DirectLanNWStreamingRequest closing(request(false), std::nullopt, pin, plain, *pool);
  closing.run();
  EXPECT_FALSE(closing.servedOnReused());
  EXPECT_EQ(pool->idleCount(), 1u);  // neither taken nor fed
}

TEST(DirectLanNWStreamingRequest, AWrongPinSendsNoByte) {
  testing::RunningAgent agent;
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const auto pool = DirectLanKeepAlivePool::make();
  const auto loggedBefore = agent.requestLogLines().size();
  CollectingHandler handler;
  DirectLanURLRequest get{agent.loopbackEndpoint() + "/kestrova/v2/endpoints"};
  get.timeoutInterval = 10;
  DirectLanNWStreamingRequest request(get, std::nullopt, DirectLanServerTrustPolicy{std::string(64, 'e')}, handler, *pool);
  EXPECT_EQ(failureOf(request), URLErrorCode::secureConnectionFailed);
  // No response head may reach the handler when the certificate is refused.
  EXPECT_EQ(handler.heads, 0);
  // Gives the agent time to write a log line; without the pause, an unchanged count could simply
  // mean the check came too early.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(agent.requestLogLines().size(), loggedBefore);
}

TEST(DirectLanPinnedTLSConnection, AnIdleConnectionStopsBeingViableOnceTheAgentClosesIt) {
  testing::RunningAgent agent;
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const DirectLanServerTrustPolicy pin{agent.certificateSHA256Hex()};
  // A function and not a fixed time, so each send or receive gets its own 10 seconds.
  const auto deadline = [] { return std::chrono::steady_clock::now() + 10s; };
  const auto connection = DirectLanPinnedTLSConnection::open("127.0.0.1", std::to_string(agent.httpsPort()), pin, deadline());
  EXPECT_TRUE(connection->isViable());

  // An unauthorized request is answered with "Connection: close".
  const std::string request = "GET /kestrova/v2/endpoints HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  connection->sendAll(ByteView(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()), deadline());
  std::uint8_t buffer[4096];
  // Reads until 0, the orderly end of the stream. The answer's bytes must be drained first, so
  // that the check below sees the agent's close and not unread data.
  while (connection->receiveSome(buffer, sizeof buffer, deadline()) > 0) {
  }
  EXPECT_FALSE(connection->isViable());
}

TEST(DirectLanNWStreamingRequest, ASilentPeerTimesOutAtTheIdleLimitAndAStopCancels) {
  SilentPeer peer;
  const auto pool = DirectLanKeepAlivePool::make();
  CollectingHandler handler;
  DirectLanURLRequest get{peer.url()};
  // The limit is in seconds. The kernel completes the TCP connection for the peer, so the 0.3 s
  // run out while waiting for the TLS answer, not while connecting.
  get.timeoutInterval = 0.3;
  // The pin is never compared, since the peer sends no certificate.
  DirectLanNWStreamingRequest silent(get, std::nullopt, DirectLanServerTrustPolicy{std::string(64, 'a')}, handler, *pool);
  EXPECT_EQ(failureOf(silent), URLErrorCode::timedOut);

  // Far longer than the 100 ms before the stop, so the second request cannot end by timing out
  // first.
  get.timeoutInterval = 30;
  DirectLanNWStreamingRequest stopped(get, std::nullopt, DirectLanServerTrustPolicy{std::string(64, 'a')}, handler, *pool);
  std::stop_source stop;
  // run() blocks this thread, so the stop has to come from another one.
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  EXPECT_EQ(failureOf(stopped, stop.get_token()), URLErrorCode::cancelled);
  // A std::thread that is still joinable when destroyed ends the process.
  stopper.join();
}

TEST(DirectLanNWStreamingRequest, RefusesAURLWithoutHostOrWithABadPort) {
  const auto pool = DirectLanKeepAlivePool::make();
  CollectingHandler handler;
  // The first has no scheme or host, the second has an empty host, and the third has a port above
  // the maximum of 65535.
  for (const char* url : {"not a url", "https:///path", "https://127.0.0.1:70000/x"}) {
    DirectLanNWStreamingRequest request(DirectLanURLRequest{url}, std::nullopt, DirectLanServerTrustPolicy{}, handler, *pool);
    // The constructor stands outside the check, so the URL must be refused by run() and not while
    // the request is built.
    EXPECT_THROW(request.run(), DirectLanSnapshotDownloaderError) << url;
  }
}

}  // namespace
}  // namespace kestrova
