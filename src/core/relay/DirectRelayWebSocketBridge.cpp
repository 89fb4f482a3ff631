/*
 * Keeps one outgoing WebSocket to the relay alive from a background thread and builds the local
 * requests for relayed heads. start() launches a run loop that repeats connection attempt, outcome
 * and back-off until its stop token fires. stop() only signals the loop and parks it in
 * windingDown_; a later stop() or the destructor joins it. Status fields are shared between the
 * loop, the connection's callbacks and the readers under lock_, and a generation number keeps an
 * older loop from overwriting the outcome of a newer one.
 */
#include "core/relay/DirectRelayWebSocketBridge.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "core/relay/DirectRelayBridgeConnection.h"
#include "core/relay/DirectRelayOriginBridgeError.h"
#include "core/relay/DirectRelayOriginPolicy.h"
#include "core/relay/DirectRelayOriginSession.h"
#include "core/relay/DirectRelaySpoolDirectory.h"
#include "core/relay/DirectRelayURLPath.h"
#include "core/relay/DirectRelayWebSocketBridgeError.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/encoding/AsciiText.h"
#include "platform/net/URLComponents.h"
#include "platform/time/Semaphore.h"

namespace kestrova {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view bridgeAuthorizationHeader = "X-Kestrova-Relay-Bridge-Authorization";
constexpr std::size_t maximumMessageBytes =
    DirectRelayFrame::headerBytes + DirectRelayFrame::maxPayloadBytes + DirectRelayFrame::maxHeadPayloadBytes;
constexpr auto attemptThatResetsBackOff = 30s;
constexpr auto shortestBackOff = 50ms;

std::string_view trimmedSlashes(std::string_view text) { return DirectRelayURLPath::trimmedSlashes(text); }

std::string joinedPath(std::initializer_list<std::string_view> members) { return DirectRelayURLPath::joined(members); }

// Expects a name that is already lower-case, since the comparisons are exact. This is an
// allow-list: a header that matches neither the array nor the prefix is dropped.
bool isForwardedRequestHeader(const std::string& lowerName) {
  static constexpr std::array<std::string_view, 5> forwarded{"content-type", "range", "if-range", "if-match",
                                                             "if-none-match"};
  return std::find(forwarded.begin(), forwarded.end(), lowerName) != forwarded.end() ||
         lowerName.starts_with("x-kestrova-");
}

// Scales and rounds to whole milliseconds, then applies the 50 ms floor: 1000 ms at 0.8 gives 800
// ms, while 10 ms at 1.2 gives 12 and is raised to 50. The floor keeps very short configured
// delays from turning reconnection into a busy loop.
std::chrono::milliseconds jittered(std::chrono::milliseconds base, double factor) {
  const double millis = static_cast<double>(base.count()) * factor;
  return std::max(std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(millis))),
                  std::chrono::duration_cast<std::chrono::milliseconds>(shortestBackOff));
}

}  // namespace

// The spool directory and origin session read configuration_, so that member has to stay declared
// before them. Clocks are kept as references, so clocks passed in must outlive the bridge. The
// origin time-out is rounded up to whole seconds: 1500 ms becomes 2 s, and a positive value below
// one second does not become zero.
DirectRelayWebSocketBridge::DirectRelayWebSocketBridge(DirectRelayWebSocketBridgeConfiguration configuration,
                                                       TokenProvider tokenProvider, Environment environment)
    : configuration_(std::move(configuration)),
      tokenProvider_(std::move(tokenProvider)),
      webSocketSession_(environment.webSocketSession ? std::move(environment.webSocketSession)
                                                     : std::make_shared<BeastWebSocketSession>()),
      backOffClock_(environment.backOffClock ? *environment.backOffClock : SystemClock::shared()),
      connectionClock_(environment.connectionClock ? *environment.connectionClock : SystemClock::shared()),
      jitter_(environment.jitter ? std::move(environment.jitter) : std::function<double()>(&randomJitter)),
      spoolDirectory_(std::make_shared<DirectRelaySpoolDirectory>(configuration_.spoolParentDirectory,
                                                                  configuration_.spoolLimits)),
      originSession_(std::make_unique<DirectRelayOriginSession>(
          std::chrono::ceil<std::chrono::seconds>(configuration_.originRequestTimeout))) {
  spoolDirectory_->purgeLeftovers();
}

// The loop threads use this object's members, so they must be joined before any member goes away.
// stop() moves an active loop into windingDown_, and the joins happen without lock_ because an
// ending loop takes that lock itself.
DirectRelayWebSocketBridge::~DirectRelayWebSocketBridge() {
  stop();
  std::vector<Loop> loops;
  {
    std::lock_guard lock(lock_);
    loops.swap(windingDown_);
  }
  loops.clear();  // joins
}

void DirectRelayWebSocketBridge::start() {
  std::lock_guard lock(lock_);
  if (runLoop_) return;
  running_ = true;
  // A new number for this loop makes the generation checks of any loop still winding down fail.
  const std::int64_t generation = ++generation_;
  // Held by shared pointer so that the thread can still set the flag after its Loop has been moved
  // from runLoop_ to windingDown_.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  runLoop_.emplace(Loop{std::jthread([this, generation, ended](std::stop_token stop) {
                          runLoop(generation, stop);
                          ended->store(true);
                        }),
                        ended});
}

void DirectRelayWebSocketBridge::stop() {
  std::optional<Loop> loop;
  std::vector<Loop> finished;
  {
    std::lock_guard lock(lock_);
    loop.swap(runLoop_);
    running_ = false;
    connected_ = false;
    reapEndedLoopsLocked(finished);
  }
  finished.clear();  // joins loops that have already ended, outside the lock
  if (!loop) return;
  // Stop callbacks run on the calling thread inside request_stop(), here the wake signal and the
  // socket's cancel, so this is done without holding lock_.
  loop->thread.request_stop();
  std::lock_guard lock(lock_);
  windingDown_.push_back(std::move(*loop));
}

// The caller holds lock_. Loops are handed over rather than joined here, so that the caller can
// join them after unlocking; loops that still run stay in the list for a later call.
void DirectRelayWebSocketBridge::reapEndedLoopsLocked(std::vector<Loop>& toJoin) {
  for (auto loop = windingDown_.begin(); loop != windingDown_.end();) {
    if (loop->ended->load()) {
      toJoin.push_back(std::move(*loop));
      loop = windingDown_.erase(loop);
    } else {
      ++loop;
    }
  }
}

// The check has its own scope because stop() and start() take lock_ themselves and std::mutex is
// not recursive.
void DirectRelayWebSocketBridge::reconnect() {
  {
    std::lock_guard lock(lock_);
    if (!runLoop_) return;
  }
  stop();
  start();
}

bool DirectRelayWebSocketBridge::isConnected() const {
  std::lock_guard lock(lock_);
  return connected_;
}

std::int64_t DirectRelayWebSocketBridge::establishedConnectionCount() const {
  std::lock_guard lock(lock_);
  return connectionCount_;
}

// The lock makes the counters and error fields one consistent snapshot. The enabled flag is the
// caller's, as the bridge keeps no such setting.
DirectRelayOriginBridgeStatus DirectRelayWebSocketBridge::status(bool enabled) const {
  std::lock_guard lock(lock_);
  DirectRelayOriginBridgeStatus status;
  status.enabled = enabled;
  status.running = running_;
  status.relayBaseURL = configuration_.relayBaseURL;
  status.tunnelID = configuration_.tunnelID;
  status.targetDeviceID = configuration_.targetDeviceID;
  status.localOriginBaseURL = configuration_.localOriginBaseURL;
  status.bridgedRequestCount = bridgedRequestCount_;
  status.lastRequestID = lastRequestID_;
  status.lastError = lastError_;
  status.lastDisconnectReason = lastDisconnectReason_;
  status.lastDisconnectAt = lastDisconnectAt_;
  status.connectionCount = connectionCount_;
  return status;
}

// Runs attempts one after another on the loop's own thread. An attempt that returns normally and
// one that throws both go on to the same back-off; only the throw records an error. The semaphore
// is declared before the callback that signals it, so the callback is gone before the semaphore is
// destroyed.
void DirectRelayWebSocketBridge::runLoop(std::int64_t generation, const std::stop_token& stop) {
  Semaphore wake;
  std::stop_callback wakeOnStop(stop, [&wake] { wake.signal(); });
  std::chrono::milliseconds delay = configuration_.initialReconnectDelay;
  while (!stop.stop_requested()) {
    const auto attemptStart = backOffClock_.monotonicNow();
    std::chrono::milliseconds savedDelay = delay;
    try {
      runConnection(stop);
    } catch (const std::exception& error) {
      const auto* bridgeError = dynamic_cast<const DirectRelayWebSocketBridgeError*>(&error);
      // Retrying soon is unlikely to help when the token is missing or refused, so these cases go
      // straight to the longest delay. The payload is the HTTP status as text, hence the string
      // comparison.
      const bool refused =
          bridgeError != nullptr &&
          (bridgeError->errorCase() == DirectRelayWebSocketBridgeError::Case::missingBridgeToken ||
           (bridgeError->errorCase() == DirectRelayWebSocketBridgeError::Case::handshakeRejected &&
            (bridgeError->payload() == "401" || bridgeError->payload() == "403")));
      if (refused) savedDelay = configuration_.maxReconnectDelay;
      std::lock_guard lock(lock_);
      // A loop that was stopped ends with the close we asked for; a newer loop owns the status now.
      if (generation_ == generation) {
        lastError_ = error.what();
        lastDisconnectReason_ = error.what();
        lastDisconnectAt_ = backOffClock_.now();
      }
    }
    {
      std::lock_guard lock(lock_);
      if (generation_ == generation) connected_ = false;
    }
    if (stop.stop_requested()) break;
    // The length of the attempt outranks savedDelay: one that lasted 30 s or more starts again
    // from the initial delay, even if it ended in a refusal.
    const auto base = backOffClock_.monotonicNow() - attemptStart >= attemptThatResetsBackOff
                          ? configuration_.initialReconnectDelay
                          : savedDelay;
    const auto deadline = backOffClock_.monotonicNow() + jittered(base, jitter_());
    // A wake-up without a stop request goes back to waiting for the same deadline, so it does not
    // shorten the back-off.
    while (!stop.stop_requested() && backOffClock_.waitUntil(wake, deadline)) {
    }
    if (stop.stop_requested()) break;
    // Doubles the delay before jitter, so random factors do not build up. With the defaults, short
    // failed attempts wait on 1, 2, 4, 8, 16, 32 and then 60 s; jitter can stretch that last wait
    // to 72 s.
    delay = std::min(2 * base, configuration_.maxReconnectDelay);
  }
  std::lock_guard lock(lock_);
  if (generation_ == generation) {
    running_ = false;
    connected_ = false;
  }
}

// Asked again for each attempt, so a token that the provider renews is used at the next
// connection. A provider takes precedence over the configured token even when it fails, and its
// own exception text is replaced by missingBridgeToken, which runLoop treats as a refusal.
std::string DirectRelayWebSocketBridge::currentToken() const {
  std::string token;
  if (tokenProvider_) {
    try {
      token = tokenProvider_();
    } catch (const std::exception&) {
      throw DirectRelayWebSocketBridgeError::missingBridgeToken();
    }
  } else {
    token = configuration_.bridgeToken;
  }
  if (token.empty()) throw DirectRelayWebSocketBridgeError::missingBridgeToken();
  return token;
}

void DirectRelayWebSocketBridge::runConnection(const std::stop_token& stop) {
  const std::string token = currentToken();
  WebSocketRequest request;
  request.url = bridgeURL(configuration_);
  request.headers.emplace_back(std::string(bridgeAuthorizationHeader), "Bearer " + token);
  request.timeout = configuration_.handshakeTimeout();
  request.maximumMessageSize = maximumMessageBytes;
  const std::unique_ptr<WebSocketTask> socket = webSocketSession_->makeTask(std::move(request));

  DirectRelayBridgeConnection::Callbacks callbacks;
  callbacks.onOpen = [this] {
    std::lock_guard lock(lock_);
    connected_ = true;
    ++connectionCount_;
    // Clears only the current error; the last disconnect reason and time stay, so status still
    // explains the previous drop.
    lastError_.reset();
  };
  callbacks.onStreamFinished = [this](std::uint32_t id) {
    std::lock_guard lock(lock_);
    ++bridgedRequestCount_;
    lastRequestID_ = "kvr1-stream-" + std::to_string(id);
  };
  DirectRelayBridgeConnection connection(*socket, configuration_, *originSession_, spoolDirectory_, connectionClock_,
                                         std::move(callbacks));
  socket->resume();
  // If stop was requested before this line, the callback runs at once, so the request is not
  // missed. Being declared last, it is removed before the connection and the socket are destroyed.
  std::stop_callback cancelOnStop(stop, [&socket] { socket->cancel(1001); });
  connection.run();
}

URLRequest DirectRelayWebSocketBridge::makeOriginRequest(const DirectRelayRequestHead& head,
                                                        const std::string& localOriginBaseURL) {
  static constexpr std::array<std::string_view, 6> supportedMethods{"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};
  const std::string method = AsciiText::uppercased(head.method);
  if (std::find(supportedMethods.begin(), supportedMethods.end(), method) == supportedMethods.end()) {
    throw DirectRelayOriginBridgeError::unsupportedRelayMethod(head.method);
  }
  DirectRelayOriginPolicy::validateOriginTarget(head.originPath, head.query);
  auto parts = URLComponents::parse(localOriginBaseURL);
  if (!parts || parts->scheme.empty() || !parts->host) throw DirectRelayOriginBridgeError::invalidURL(localOriginBaseURL);
  // A base path of "/api/" and an origin path of "/v1/items" give "/api/v1/items". An empty query
  // is passed on as absent, not as an empty string.
  parts->percentEncodedPath = joinedPath({trimmedSlashes(parts->percentEncodedPath), trimmedSlashes(head.originPath)});
  parts->percentEncodedQuery = head.query.empty() ? std::nullopt : std::optional<std::string>(head.query);
  parts->percentEncodedFragment.reset();
  const auto url = parts->string();
  if (!url) throw DirectRelayOriginBridgeError::invalidURL(localOriginBaseURL);

  URLRequest request;
  request.method = method;
  request.url = *url;
  for (const auto& [name, value] : head.headers) {
    if (DirectRelayOriginPolicy::isBlockedRequestHeader(name)) continue;
    const std::string lowerName = AsciiText::lowercased(name);
    if (!isForwardedRequestHeader(lowerName)) continue;
    // A repeated header replaces the earlier one whatever its case: "Range" followed by "range"
    // leaves only the second.
    std::erase_if(request.headers,
                  [&](const auto& header) { return AsciiText::lowercased(header.first) == lowerName; });
    request.headers.emplace_back(name, value);
  }
  return request;
}

// Plain schemes are accepted only for a loopback host, and the result uses ws or wss. A base path
// of "/base/" with tunnel "t1" gives "/base/v2/tunnels/t1/bridge". Any query or fragment of the
// base URL is replaced or dropped.
std::string DirectRelayWebSocketBridge::bridgeURL(const DirectRelayWebSocketBridgeConfiguration& configuration) {
  const auto invalid = [&] { return DirectRelayWebSocketBridgeError::invalidURL(configuration.relayBaseURL); };
  auto parts = URLComponents::parse(configuration.relayBaseURL);
  if (!parts || !parts->host || parts->host->empty()) throw invalid();
  const std::string scheme = AsciiText::lowercased(parts->scheme);
  if (scheme == "https" || scheme == "wss") {
    parts->scheme = "wss";
  } else if ((scheme == "http" || scheme == "ws") && parts->isLoopbackHost()) {
    parts->scheme = "ws";
  } else {
    throw invalid();
  }
  // One path segment: ":" is the only character of the path set that may stay as it is.
  const std::string tunnel = URLComponents::percentEncoded(configuration.tunnelID, ":");
  parts->percentEncodedPath = joinedPath({trimmedSlashes(parts->percentEncodedPath), "v2/tunnels", tunnel, "bridge"});
  parts->percentEncodedQuery = URLComponents::encodedQuery({{"targetDeviceID", configuration.targetDeviceID}});
  parts->percentEncodedFragment.reset();
  const auto url = parts->string();
  if (!url) throw invalid();
  return *url;
}

double DirectRelayWebSocketBridge::randomJitter() {
  const Bytes bytes = SecureRandom::bytes(8);
  std::uint64_t bits = 0;
  for (const std::uint8_t byte : bytes) bits = (bits << 8) | byte;
  // A double holds 53-bit integers exactly, so 11 of the 64 bits are dropped. All zeros then give
  // 0.8 and all ones give 1.2.
  bits >>= 11;  // 53 bits
  constexpr double largest = static_cast<double>((std::uint64_t{1} << 53) - 1);
  return 0.8 + 0.4 * (static_cast<double>(bits) / largest);
}

}  // namespace kestrova
