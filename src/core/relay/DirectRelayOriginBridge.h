#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/relay/DirectRelayOriginBridgeStatus.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/net/URLLoader.h"
#include "platform/time/Clock.h"
#include "platform/time/Semaphore.h"

namespace kestrova {

struct DirectRelayOriginBridgeConfiguration {
  std::string relayBaseURL;  // https anywhere; http only to a loopback host
  std::string tunnelID;
  std::string targetDeviceID;
  std::optional<std::string> bridgeToken;  // none or empty: no bridge authorization header
  std::string localOriginBaseURL;          // the agent's own plain listener
  std::chrono::milliseconds pollInterval{250};
  std::chrono::milliseconds requestTimeout{20'000};
  // The largest request body the bridge decodes and the largest origin answer it holds; beyond it
  // the request is answered 502. Both travel whole in memory, as base64 inside JSON.
  std::size_t maxBodyBytes = std::size_t{64} << 20;
};

// One relayed request as the relay describes it (keys equal the field names; others ignored).
struct DirectRelayPendingRequest {
  std::string requestID;
  std::string method;
  std::string originPath;  // percent-encoded
  std::optional<std::string> query;
  std::map<std::string, std::string> headers;
  std::optional<std::string> bodyBase64;  // standard base64; none or empty: no body
};
DirectRelayPendingRequest decodeJson(const JsonReader& reader, JsonTag<DirectRelayPendingRequest>);

// The origin's answer as the bridge posts it back.
struct DirectRelayOriginResponse {
  std::int64_t status = 0;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;  // Accept-Ranges, Content-Range, ETag
  std::string bodyBase64;
  friend bool operator==(const DirectRelayOriginResponse&, const DirectRelayOriginResponse&) = default;
};
JsonValue encodeJson(const DirectRelayOriginResponse& response, const JsonFormat& format);

// The world outside a long-poll bridge. Absent members take the real thing: a URLLoader of the
// bridge's own and the system clock. The data loader performs one whole request and throws
// (URLError for transport failures); it is called from the loop's thread only.
struct DirectRelayOriginBridgeEnvironment {
  std::function<URLLoadResult(const URLRequest& request, std::chrono::milliseconds timeout, std::stop_token stop)> dataLoader;
  const Clock* clock = nullptr;
};

// The older relay bridge: over plain HTTPS it asks the relay again and again for the next request a
// phone sent to this tunnel (GET <base>/kestrova-relay/v1/bridge/<tunnel>/next?targetDeviceID=...,
// 200 with a request or 204), replays it on the local origin under the relay origin policy, and
// posts the answer (POST .../responses/<request>). One request at a time; after every poll,
// whatever its outcome, the loop pauses pollInterval. A replay that fails is answered 502 with
// "local origin bridge error: <why>\n"; a poll that fails records its error in lastError, which the
// next successful poll clears.
//
// Thread-safe: start, stop and status from any thread. The loop runs on a thread of its own.
class DirectRelayOriginBridge {
 public:
  using DataLoader = decltype(DirectRelayOriginBridgeEnvironment::dataLoader);

  using Environment = DirectRelayOriginBridgeEnvironment;

  static constexpr std::string_view forwardedRequestHeaders[] = {
      "X-Kestrova-Auth", "X-Kestrova-Auth-Device-ID", "X-Kestrova-Auth-Timestamp", "X-Kestrova-Auth-Body-SHA256",
      "X-Kestrova-Auth-Signature", "content-type", "range", "if-range", "x-kestrova-base-content-hash",
      "X-Kestrova-Upload-Offset", "X-Kestrova-Upload-Total-Bytes", "x-kestrova-upload-content-hash",
      "x-kestrova-transport", "x-kestrova-session-id", "x-kestrova-sender-device-id",
      "x-kestrova-recipient-device-id", "x-kestrova-sequence", "X-Kestrova-Envelope", "X-Kestrova-Envelope-Encoding"};
  static constexpr std::string_view forwardedResponseHeaders[] = {"Accept-Ranges", "Content-Range", "ETag"};

  explicit DirectRelayOriginBridge(DirectRelayOriginBridgeConfiguration configuration, Environment environment = {});
  ~DirectRelayOriginBridge();
  DirectRelayOriginBridge(const DirectRelayOriginBridge&) = delete;
  DirectRelayOriginBridge& operator=(const DirectRelayOriginBridge&) = delete;

  // Starts the poll loop unless one runs.
  void start();
  // Ends the loop: running clears at once, a request in flight is cancelled.
  void stop();
  bool isRunning() const;
  // The three disconnect and connection fields stay absent.
  DirectRelayOriginBridgeStatus status(bool enabled) const;

  // One poll, for the loop and for tests: throws what made it fail (DirectRelayOriginBridgeError,
  // the loader's error, JsonError for a body that is no request).
  void pollOnce(std::stop_token stop);

  // The relay's two routes. Throw DirectRelayOriginBridgeError::invalidURL carrying the base URL for
  // no scheme or host, a scheme other than http(s), or http to a host that is not loopback.
  static std::string nextURL(const DirectRelayOriginBridgeConfiguration& configuration);
  static std::string responseURL(const DirectRelayOriginBridgeConfiguration& configuration, const std::string& requestID);

  // A header of a pending request reaches the origin only when it is one of the nineteen names above
  // (any letter case) and the origin policy does not block it.
  static bool isForwardableOriginHeader(std::string_view name);

 private:
  void runLoop(const std::stop_token& stop);
  DirectRelayOriginResponse replay(const DirectRelayPendingRequest& pending, const std::stop_token& stop);
  DirectRelayOriginResponse replayOrFail(const DirectRelayPendingRequest& pending, const std::stop_token& stop);
  void applyBridgeAuthorization(URLRequest& request) const;

  const DirectRelayOriginBridgeConfiguration configuration_;
  const DataLoader dataLoader_;
  const Clock& clock_;

  mutable std::mutex lock_;
  std::optional<std::jthread> task_;
  std::shared_ptr<Semaphore> pauseCut_;  // signalled by stop() to end the loop's pause early
  bool running_ = false;
  std::int64_t bridgedRequestCount_ = 0;
  std::optional<std::string> lastRequestID_;
  std::optional<std::string> lastError_;
};

}  // namespace kestrova
