#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/relay/DirectRelayOriginBridgeStatus.h"
#include "core/relay/DirectRelayRequestHead.h"
#include "core/relay/DirectRelayWebSocketBridgeConfiguration.h"
#include "platform/net/URLSession.h"
#include "platform/net/WebSocketTask.h"
#include "platform/time/Clock.h"

namespace kestrova {

class DirectRelayOriginSession;
class DirectRelaySpoolDirectory;

// The world outside a WebSocket relay bridge, for tests to stand in for. Absent members take the
// real thing.
struct DirectRelayWebSocketBridgeEnvironment {
  std::shared_ptr<WebSocketSession> webSocketSession;
  const Clock* backOffClock = nullptr;     // back-off sleeps and attempt lengths
  const Clock* connectionClock = nullptr;  // ping and pong timing, stream flush timers
  std::function<double()> jitter;          // uniform over [0.8, 1.2]
};

// This machine's end of the relay tunnel over a WebSocket. While it runs it keeps one WebSocket
// open to <relayBaseURL>/v2/tunnels/<tunnel>/bridge?targetDeviceID=<device>, authenticated with
// the bridge token, serves it with a DirectRelayBridgeConnection, and after every end waits a
// jittered back-off (1, 2, 4 ... up to maxReconnectDelay, each x0.8 to x1.2; about the maximum
// after a 401 or 403 or without a token; from the start again after an attempt of 30 s or more)
// and connects again. It never gives up until stopped.
//
// Thread-safe: start, stop, reconnect and the readers may be called from any thread. The run loop
// runs on a thread of its own; a loop that was stopped winds down in the background and is joined
// at the latest by the destructor.
class DirectRelayWebSocketBridge {
 public:
  // Returns the current bridge token; throws when there is none.
  using TokenProvider = std::function<std::string()>;

  using Environment = DirectRelayWebSocketBridgeEnvironment;

  // Builds the origin session and the spool folder's accounting and deletes spool files that an
  // earlier process left behind; starts nothing.
  explicit DirectRelayWebSocketBridge(DirectRelayWebSocketBridgeConfiguration configuration,
                                      TokenProvider tokenProvider = {}, Environment environment = {});
  ~DirectRelayWebSocketBridge();
  DirectRelayWebSocketBridge(const DirectRelayWebSocketBridge&) = delete;
  DirectRelayWebSocketBridge& operator=(const DirectRelayWebSocketBridge&) = delete;

  // Begins a run loop unless one runs.
  void start();
  // Ends the run loop, its WebSocket (close 1001) and every open stream; the flags clear at once.
  void stop();
  // stop() then start() when a loop runs; otherwise nothing.
  void reconnect();

  bool isConnected() const;
  std::int64_t establishedConnectionCount() const;
  DirectRelayOriginBridgeStatus status(bool enabled) const;

  // The loopback request for a relayed head: the method upper-cased and one of GET, HEAD, POST,
  // PUT, PATCH, DELETE; the path and query checked by DirectRelayOriginPolicy and put under the
  // base URL's path as they arrive (percent-encoded); only content-type, range, if-range, if-match,
  // if-none-match and x-kestrova-* headers, never the blocked ones. Throws
  // DirectRelayOriginBridgeError (unsupportedRelayMethod, invalidURL).
  static URLRequest makeOriginRequest(const DirectRelayRequestHead& head, const std::string& localOriginBaseURL);

  // The WebSocket URL of the configuration. Throws DirectRelayWebSocketBridgeError::invalidURL
  // carrying the base URL for a scheme other than http(s)/ws(s), no host, or a URL that cannot be
  // formed; and for http or ws to a host that is not loopback, where the bridge token would cross
  // the network in clear.
  static std::string bridgeURL(const DirectRelayWebSocketBridgeConfiguration& configuration);

  // 0.8 + 0.4 x (53 random bits / (2^53 - 1)).
  static double randomJitter();

 private:
  struct Loop {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  void runLoop(std::int64_t generation, const std::stop_token& stop);
  void runConnection(const std::stop_token& stop);
  std::string currentToken() const;
  void reapEndedLoopsLocked(std::vector<Loop>& toJoin);

  const DirectRelayWebSocketBridgeConfiguration configuration_;
  const TokenProvider tokenProvider_;
  const std::shared_ptr<WebSocketSession> webSocketSession_;
  const Clock& backOffClock_;
  const Clock& connectionClock_;
  const std::function<double()> jitter_;
  const std::shared_ptr<DirectRelaySpoolDirectory> spoolDirectory_;
  std::unique_ptr<DirectRelayOriginSession> originSession_;

  mutable std::mutex lock_;
  std::optional<Loop> runLoop_;
  std::vector<Loop> windingDown_;
  std::int64_t generation_ = 0;
  bool running_ = false;
  bool connected_ = false;
  std::int64_t connectionCount_ = 0;
  std::int64_t bridgedRequestCount_ = 0;
  std::optional<std::string> lastRequestID_;
  std::optional<std::string> lastError_;
  std::optional<std::string> lastDisconnectReason_;
  std::optional<Date> lastDisconnectAt_;
};

}  // namespace kestrova
