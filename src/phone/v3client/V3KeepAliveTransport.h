#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>

#include "phone/lan/DirectLanAppGroupConfigReader.h"
#include "phone/lan/DirectLanHTTPExchange.h"
#include "core/transport/DirectPairedRequestSequencing.h"
#include "core/transport/DirectTransportOutgoingRequest.h"
#include "core/v3/V3Transport.h"
#include "phone/v3client/V3HTTPExecutor.h"
#include "phone/v3client/V3RoutePlanner.h"
#include "phone/v3client/V3TransportDiagnostics.h"
#include "platform/time/Clock.h"

namespace kestrova {

// The phone's V3 transport to its paired Mac. Each exchange: the planner picks a route (LAN,
// public, relay); on it the body is sealed for the Mac, the request signed as a paired request,
// sent through the executor within requestTimeout (keep-alive on direct routes), the status
// checked, the Mac's signature on the answer verified and the answer opened. An answer is never
// returned unless the Mac's identity key signed it and it opens for this session, these devices and
// this request. When the relay refuses the phone (401), the relay credentials recovery may renew
// them once and the whole exchange is planned again.
//
// The request as sent: POST to the origin path, sealed JSON envelope as the body, these headers in
// order: "X-Kestrova-Transport: direct-v1", session, sender and recipient device, sequence,
// "Content-Type: application/vnd.kestrova.direct-envelope+json", "X-Kestrova-Envelope: 2",
// "X-Kestrova-Envelope-Encoding: binary", on the relay its tunnel, target device, mode, origin path
// and (with a token) authorization headers; then the five "X-Kestrova-Auth..." signature headers.
//
// Shared by reference; any number of exchanges may run at once. One lock guards the counters and the
// last route only.
class V3KeepAliveTransport final : public V3Transport {
 public:
  static constexpr std::string_view requestContextContentType = "application/octet-stream";
  static constexpr std::string_view responseContextContentType = "application/json";
  static constexpr double defaultRequestTimeout = 10;  // seconds

  // True when the credentials were renewed and the request may go again. Called on the exchange's
  // thread.
  using RelayCredentialsRecovery = std::function<bool()>;

  V3KeepAliveTransport(V3RoutePlanner planner, std::shared_ptr<V3HTTPExecutor> http,
                       std::shared_ptr<DirectPairedRequestSequencing> sequenceStore,
                       double requestTimeout = defaultRequestTimeout, RelayCredentialsRecovery relayCredentialsRecovery = {},
                       const Clock& clock = SystemClock::shared());

  // The standard transport of one paired Mac: the app group's routes (origin: the scope's domain
  // identifier, none for the legacy scope) through the shared route manager within 5 s, the
  // network executor, the process's sequence store, 10 s per exchange and appGroupRelayRecovery.
  static std::shared_ptr<V3KeepAliveTransport> appGroup(const DirectLanAppGroupConfigReader& reader);
  // The same transport, for the host application.
  static std::shared_ptr<V3KeepAliveTransport> hostApp(const DirectLanAppGroupConfigReader& reader);

  // Answers false without the app group's defaults, without a stored relay token lifetime, or while
  // the stored token has not expired (a refresh would not change the refusal: no network traffic).
  // Otherwise fetches and stores fresh relay credentials over every route, the relay included,
  // through the scope's shared refresher (no minimum interval), and answers whether they were
  // refreshed.
  static RelayCredentialsRecovery appGroupRelayRecovery(const DirectLanAppGroupConfigReader& reader,
                                                        const Clock& clock = SystemClock::shared());

  V3TransportDiagnostics diagnostics() const;

  // One exchange of `requestBody` (the encoded request) on `route`, over the planned routes; gives
  // the opened answer envelope. Throws V3TransportError (the planner's noRoute and timedOut,
  // needsRepair, the status cases, unsignedResponse, responseTooLarge, unauthorized after a relay
  // refusal no recovery helped), the sealed transport's DirectTransportCryptoError for an answer
  // that is malformed, unsigned by the Mac's key or does not open, DirectPairedRequestAuthError for
  // an unusable phone key, and the executor's failures when no route carried the exchange (its
  // URLError timedOut as timedOut: the request's idle limit is the same limit).
  Bytes exchange(V3Route route, ByteView requestBody, std::stop_token stop) override;

  // Seals and signs the body for the route the last exchange took (taking its sequence number now),
  // so that only the sending is left; before any exchange, or when sealing fails, nothing is readied
  // and the exchange does it all. exchangePrepared sends the readied request when the planner picks
  // that route and otherwise seals the body again for the route it picks: same answers and errors
  // as exchange().
  std::unique_ptr<PreparedRequest> prepare(V3Route route, std::function<Bytes()> body) override;
  Bytes exchangePrepared(PreparedRequest& prepared, std::stop_token stop) override;

  // A readied request on a road whose executor pipelines (a direct route over the pinned streaming
  // client) is sent at once: behind `behind` when that one was sent on the same route and is not
  // yet answered, otherwise on the route the planner picks. Its answer is checked and opened as
  // exchange() does; when the connection fails under it (a route failure), the whole exchange is
  // carried out again, sealed anew. Any other request is exchanged when its answer is asked for.
  std::unique_ptr<PendingExchange> start(PreparedRequest& prepared, PendingExchange* behind,
                                         std::stop_token stop) override;

  // The exchange on one route, without planning or recovery: a 401 from the relay is unauthorized
  // here. Each call takes a new sequence number once the pairing is found complete.
  Bytes exchangeOver(V3Route route, ByteView plaintext, const V3RouteCandidate& candidate, std::stop_token stop);

  // The request without the signature headers (see the class comment). Throws needsRepair without
  // the encrypted transport, DirectLanSnapshotDownloaderError(invalidBaseURL) with the base URL
  // when the URL cannot be built (a direct base URL needs a host, a relay base URL a scheme and host).
  static DirectLanURLRequest makeRequest(const DirectLanEndpointConfig& config, const std::string& originPath,
                                         std::uint64_t sequence, double timeout);

  // "/kestrova/v3/" + the route's wire name, after the base URL's own encoded path (trimmed of "/")
  // when it has one: "https://mac:8443" gives "/kestrova/v3/list", "https://mac/box/" gives
  // "/box/kestrova/v3/list".
  static std::string originPath(const std::string& baseURL, V3Route route);

  // Accepts 200. Otherwise throws: 401 replayed when the body's first 64 bytes are exactly
  // "replayed request", else unauthorized; 404 to hello originTooOld; 426 upgradeRequired; 429 on
  // the relay relayQuotaExceeded; any other status (other 2xx, 404 elsewhere, 429 direct) httpStatus.
  static void checkStatus(const V3HTTPResponse& response, V3Route route, bool relay);

 private:
  // One request sealed and signed for one route, ready to send.
  struct SealedRequest {
    V3RouteCandidate candidate;
    std::string path;
    std::uint64_t sequence = 0;
    DirectLanURLRequest request;
    DirectTransportOutgoingRequest outgoing;  // what the signature and the answer's binding read
    Bytes body;
  };
  class ReadiedRequest;
  class SentExchange;

  // `boxSealed` is called once the plaintext is sealed, before the envelope is written: the caller
  // may let go of the plaintext there.
  SealedRequest seal(V3Route route, ByteView plaintext, const V3RouteCandidate& candidate,
                     const std::function<void()>& boxSealed = {}) const;
  Bytes send(V3Route route, const SealedRequest& sealed, std::stop_token stop);
  // exchange(stop) within the request's time limit, the executor's time-out as timedOut.
  template <class Exchange>
  auto withinRequestTimeout(Exchange&& exchange, std::stop_token stop) -> std::invoke_result_t<Exchange&, std::stop_token>;
  // Records the answer, checks its status and signature and opens it.
  Bytes opened(V3Route route, const SealedRequest& sealed, const V3HTTPResponse& response,
               std::chrono::steady_clock::time_point started);
  bool pipelines(const SealedRequest& sealed) const;
  void record(const V3HTTPResponse& response, V3RouteKind kind, std::chrono::steady_clock::time_point started);
  // The planned attempt with the relay credentials recovery of exchange().
  template <class Attempt>
  auto exchangeWithRecovery(const Attempt& attempt) -> std::invoke_result_t<const Attempt&, const V3RouteCandidate&>;
  template <class Attempt>
  auto planAndExchange(const Attempt& attempt) -> std::invoke_result_t<const Attempt&, const V3RouteCandidate&>;

  const V3RoutePlanner planner_;
  const std::shared_ptr<V3HTTPExecutor> http_;
  const std::shared_ptr<DirectPairedRequestSequencing> sequenceStore_;
  const double requestTimeout_;
  const RelayCredentialsRecovery relayCredentialsRecovery_;
  const Clock& clock_;
  mutable std::mutex lock_;  // guards counters_ and lastRoute_
  V3TransportDiagnostics counters_;
  std::optional<V3RouteCandidate> lastRoute_;  // the route of the last exchange that was answered
};

}  // namespace kestrova
