#pragma once

#include <cstddef>

#include "phone/lan/DirectLanKeepAlivePool.h"
#include "phone/v3client/V3CappedURLSession.h"
#include "phone/v3client/V3HTTPExecutor.h"

namespace kestrova {

// The executor of the V3 transport. Two roads, both capping an answer at 1 MiB as it arrives:
//   pinned "https" (a pin that normalises to something, scheme in any case): the streaming HTTP/1.1
//     client over a pinned TLS connection (DirectLanNWStreamingRequest), which takes an idle
//     connection of the same Mac from the keep-alive pool and hands it back afterwards when the
//     request carries "X-Kestrova-Keep-Alive: 1" (set here when keepAlive is true);
//   everything else (plain HTTP, HTTPS judged by the system's trust store, the relay): a pooled
//     URL session (V3CappedURLSession), the request unchanged and keepAlive ignored; plain HTTP to
//     a host off the local network is refused, as it must never leave it.
// The streaming road pipelines: start() sends at once, behind an earlier exchange on its
// connection when given one (see DirectLanNWStreamingRequest::sendBehind).
// No state of its own; any number of exchanges may run at once.
class V3NetworkHTTPExecutor final : public V3HTTPExecutor {
 public:
  static constexpr std::size_t maximumResponseBytes = 1048576;

  // `pool` and `session` must outlive the executor.
  explicit V3NetworkHTTPExecutor(DirectLanKeepAlivePool& pool = DirectLanKeepAlivePool::shared(),
                                 V3CappedURLSession& session = V3CappedURLSession::shared())
      : pool_(pool), session_(session) {}

  // Throws, before anything is sent: DirectLanServerTrustPolicyError for a malformed pin;
  // URLError(appTransportSecurityRequiresSecureConnection) for plain HTTP off the local network.
  // Then V3TransportError(responseTooLarge) for an answer announced or grown past the cap, and the
  // clients' own failures unchanged (URLError, DirectLanSnapshotDownloaderError for a malformed
  // answer head). reusedConnection is set on the streaming road only.
  V3HTTPResponse execute(const DirectLanURLRequest& request, ByteView body, bool keepAlive,
                         const DirectLanServerTrustPolicy& trustPolicy, std::stop_token stop) override;

  bool pipelines(const DirectLanURLRequest& request, const DirectLanServerTrustPolicy& trustPolicy) const override {
    return usesStreamingClient(request, trustPolicy);
  }
  // On the streaming road with keepAlive: sends now. Otherwise as the base.
  std::unique_ptr<InFlight> start(const DirectLanURLRequest& request, ByteView body, bool keepAlive,
                                  const DirectLanServerTrustPolicy& trustPolicy, InFlight* behind,
                                  std::stop_token stop) override;

  // Whether a request goes over the streaming client.
  static bool usesStreamingClient(const DirectLanURLRequest& request, const DirectLanServerTrustPolicy& trustPolicy);

 private:
  DirectLanKeepAlivePool& pool_;
  V3CappedURLSession& session_;
};

}  // namespace kestrova
