#pragma once

#include "phone/lan/DirectLanHTTPExchange.h"
#include "phone/lan/DirectLanServerTrustPolicy.h"
#include "platform/net/URLComponents.h"

namespace kestrova {

// One HTTP/1.1 exchange over a TLS connection of its own, trusting the server only by its pin:
// after the handshake the SHA-256 of the leaf certificate's DER form must equal the policy's pin,
// and only then is the first request byte sent. No chain or name checks: the pin is the trust.
// The request asks the server to close the connection, and the answer is everything read until it
// does. The request's timeoutInterval (60 s when not above 0) bounds the whole exchange, name
// look-up aside; its stop token ends it at the next wait.
struct DirectLanPinnedHTTPSDataLoader {
  // What one answer may hold in memory: a snapshot of tens of thousands of items fits many times.
  static constexpr std::size_t maximumAnswerBytes = std::size_t{256} << 20;

  // Throws DirectLanSnapshotDownloaderError(invalidResponse) before connecting for a URL that is not
  // https (scheme in any case), has no host or a port outside 1-65535, and for an answer
  // parseHTTPResponse refuses; URLError for the connection: cannotFindHost, cannotConnectToHost,
  // timedOut (also a server that answers but never closes), cancelled, secureConnectionFailed (the
  // handshake, no pin, or a pin mismatch: no request byte was sent), networkConnectionLost,
  // dataLengthExceedsMaximum (an answer above maximumAnswerBytes).
  static DirectLanLoadedResponse responseData(const DirectLanURLRequest& request, const Bytes& body,
                                              const DirectLanServerTrustPolicy& serverTrustPolicy);

  // The answer in `received` (all bytes of the connection): the head up to the first empty line,
  // the body all that follows. Status line: words separated by runs of spaces, the second a decimal
  // status code; interim 1xx heads are skipped. Fields: "name: value" trimmed of blanks, a line
  // without ":" skipped, a later field replacing an earlier one of the same name in any case. The
  // body is taken whole whatever Content-Length says (a short one is the caller's to judge); a
  // chunked one is joined from its chunks. Throws DirectLanSnapshotDownloaderError(invalidResponse)
  // without an empty line, for a bad status line or chunk framing, and URLError
  // (networkConnectionLost) for a chunked body cut off before its last chunk.
  static DirectLanLoadedResponse parseHTTPResponse(ByteView received, const std::string& url);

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
  // The head alone of the same request, for a body of `bodyBytes` (none: no body) that the caller
  // sends right after it, so a large body is never copied behind its head.
  static std::string makeHTTPRequestHead(const DirectLanURLRequest& request, const std::string& host,
                                         std::optional<std::size_t> bodyBytes, bool keepAlive);

  // The host alone, or "host:port" when the URL names a port other than its scheme's default (443
  // for https, 80 otherwise).
  static std::string hostHeader(const URLComponents& url, const std::string& host);
};

}  // namespace kestrova
