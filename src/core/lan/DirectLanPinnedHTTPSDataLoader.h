#pragma once

#include "core/lan/DirectLanHTTPExchange.h"
#include "core/lan/DirectLanServerTrustPolicy.h"
#include "platform/net/URLComponents.h"

namespace kestrova {

// One HTTP/1.1 exchange over a TLS connection of its own, trusting the server only by its pin:
// after the handshake the SHA-256 of the leaf certificate's DER form must equal the policy's pin,
// and only then is the first request byte sent. No chain or name checks: the pin is the trust.
// https URLs only. The request's timeoutInterval bounds the whole exchange (name look-up aside).
// Throws URLError: unsupportedURL (not https), badURL, cannotFindHost, cannotConnectToHost,
// timedOut, secureConnectionFailed (handshake, no pin, or a pin mismatch), networkConnectionLost,
// cannotParseResponse (not HTTP/1.x), cannotDecodeContentData (a body above 16 MiB).
struct DirectLanPinnedHTTPSDataLoader {
  static constexpr std::size_t maximumBodyBytes = 16 * 1024 * 1024;

  static DirectLanLoadedResponse responseData(const DirectLanURLRequest& request, const Bytes& body,
                                              const DirectLanServerTrustPolicy& serverTrustPolicy);

  // A data loader that sends the request's own body with this pin.
  static DirectLanDataLoader make(const DirectLanServerTrustPolicy& serverTrustPolicy);

  // The request head of a raw connection, then the body. Target: the URL's encoded path ("/" when
  // empty) and its query when not empty, never the fragment. Fields: the request's own, with "Host"
  // (hostHeader), "Connection" ("keep-alive" or "close") and "Accept" ("*/*" unless the request has
  // one) set, and "Content-Length" exactly when a body is given (an empty one too), ordered by name
  // without regard to case. Throws URLError(badURL) for a URL without host or a field holding a
  // line break, which would let a value forge further fields.
  static Bytes makeHTTPRequestData(const DirectLanURLRequest& request, const std::string& host,
                                   const std::optional<Bytes>& body, bool keepAlive);

  // The host alone, or "host:port" when the URL names a port other than its scheme's default (443
  // for https, 80 otherwise).
  static std::string hostHeader(const URLComponents& url, const std::string& host);
};

}  // namespace kestrova
