#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "phone/lan/DirectLanHTTPExchange.h"
#include "phone/lan/DirectLanKeepAlivePool.h"
#include "phone/lan/DirectLanServerTrustPolicy.h"
#include "phone/lan/DirectLanStreamingResponseHandler.h"

namespace kestrova {

class DirectLanPinnedTLSConnection;

// One HTTP/1.1 exchange with a Mac over a pinned TLS connection, streamed into a handler: the head
// once, then the body in chunks of at most 262 144 bytes as they arrive. run() blocks on the
// caller's thread and returns the head once the body is complete (Content-Length reached, or the
// peer's close when there is none). Every status is an answer, never an error.
//
// Keep-alive: a request carrying DirectLanKeepAlive::requestHeader = "1" first takes an idle
// connection of its Mac from the pool (key: host ":" port ":" pin as configured) and, after an
// exchange that the answer's "Connection: keep-alive" and an exactly filled Content-Length allow,
// hands it back. A reused connection that fails before one byte of the answer came (the Mac closed
// it while idle) is replaced by one new connection and the request sent again; a stop is never
// resent.
//
// The idle limit (the request's timeoutInterval, 60 s when not above 0) bounds the connect, the
// handshake, the send and every wait for bytes, re-armed on each receive: it is not a deadline for
// the whole exchange. Throws URLError (connection, pin, timedOut, networkConnectionLost for an
// answer cut short, cancelled for a stop), DirectLanSnapshotDownloaderError(invalidResponse) for a
// URL without host or port or a malformed head, and whatever the handler throws.
class DirectLanNWStreamingRequest {
 public:
  static constexpr std::size_t kMaximumReceiveBytes = 262144;
  // Bodies up to this size are sent in one write with the head.
  static constexpr std::size_t kBodyJoinedToHeadBytes = 16384;

  // The handler (and the pool) must outlive the request. One request, one run().
  DirectLanNWStreamingRequest(DirectLanURLRequest request, std::optional<Bytes> body,
                              DirectLanServerTrustPolicy serverTrustPolicy, DirectLanStreamingResponseHandler& handler,
                              DirectLanKeepAlivePool& pool = DirectLanKeepAlivePool::shared());
  // The same with a body held by the caller, which must outlive run(): a large body is sent from
  // where it lies, never copied.
  DirectLanNWStreamingRequest(DirectLanURLRequest request, ByteView body, DirectLanServerTrustPolicy serverTrustPolicy,
                              DirectLanStreamingResponseHandler& handler,
                              DirectLanKeepAlivePool& pool = DirectLanKeepAlivePool::shared());

  DirectLanHTTPResponse run(std::stop_token stop = {});

  // After run() returned: the answer came over a connection taken from the pool.
  bool servedOnReused() const { return servedOnReused_.load(); }

  bool wantsKeepAlive() const;
  // Valid once run() has read the URL.
  std::string poolKey() const;

 private:
  const DirectLanURLRequest request_;
  const std::optional<Bytes> ownedBody_;
  std::optional<ByteView> body_;  // ownedBody_ or the caller's
  const DirectLanServerTrustPolicy serverTrustPolicy_;
  DirectLanStreamingResponseHandler& handler_;
  DirectLanKeepAlivePool& pool_;
  std::string endpointHost_;
  std::string hostForHeader_;
  std::uint16_t endpointPort_ = 443;
  std::atomic<bool> servedOnReused_ = false;
};

}  // namespace kestrova
