#pragma once

#include <cstddef>
#include <memory>
#include <stop_token>

#include "phone/lan/DirectLanHTTPExchange.h"
#include "phone/v3client/V3HTTPResponse.h"
#include "platform/encoding/Bytes.h"
#include "platform/net/URLLoader.h"

namespace kestrova {

// The URL-session road of the V3 executor: one libcurl session of its own (HTTP/1.1, the system's
// trust store and host name checks, connections reused per host by the session) on which each
// request streams its answer into a V3ResponseCollector as it arrives. An answer found to pass the
// cap (announced or received) ends its transfer at once with V3TransportError(responseTooLarge),
// so the phone never buffers more than the cap, whatever a relay or server sends. Thread-safe.
class V3CappedURLSession {
 public:
  explicit V3CappedURLSession(std::size_t limit);
  V3CappedURLSession(const V3CappedURLSession&) = delete;
  V3CappedURLSession& operator=(const V3CappedURLSession&) = delete;

  // The process's session with the 1 MiB cap of V3 answers, made on first use.
  static V3CappedURLSession& shared();

  // Sends the request with `body` (the request's own body and stop token are ignored). The
  // request's timeoutInterval, when above 0, is how long the transfer may stand idle, in whole
  // seconds rounded up and at most a day. Throws URLError (the transfer's failure, cancelled when
  // `stop` is requested), or responseTooLarge; an answer that ends before a head gives
  // V3TransportError::httpStatus(0). Any status is an answer.
  V3HTTPResponse load(const DirectLanURLRequest& request, ByteView body, std::stop_token stop);

 private:
  std::size_t limit_;
  std::shared_ptr<URLLoader> session_;
};

}  // namespace kestrova
