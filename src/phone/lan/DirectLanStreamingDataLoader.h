#pragma once

#include <functional>
#include <memory>

#include "phone/lan/DirectLanHTTPExchange.h"
#include "phone/lan/DirectLanServerTrustPolicy.h"
#include "phone/lan/DirectLanStreamingResponseHandler.h"

namespace kestrova {

class DirectLanKeepAlivePool;

// A loader that streams: sends the request and hands the answer's head, then its body in order, to
// the handler; returns the head only once the whole body has reached the handler. Any status is
// returned, never thrown; a handler's exception ends the request and is what the loader throws.
// Callable from any thread, from several at once. The request's stop token ends it with
// URLError(cancelled).
using DirectLanStreamingLoader =
    std::function<DirectLanHTTPResponse(const DirectLanURLRequest& request, DirectLanStreamingResponseHandler& handler)>;

// The two ways to get a streaming loader.
struct DirectLanStreamingDataLoader {
  // Per request: with a pin (normalised, not empty) and an https URL (scheme in any case), one
  // DirectLanNWStreamingRequest over a pinned TLS connection of its own or a pooled keep-alive one;
  // anything else one DirectLanURLSessionStreamingTask over the pooled URL session of its
  // destination. Throws, before anything is sent: DirectLanServerTrustPolicyError for a malformed
  // pin, and URLError(appTransportSecurityRequiresSecureConnection) for an http URL whose host is
  // not on the local network, as for the plain data loader.
  static DirectLanStreamingLoader make(const DirectLanServerTrustPolicy& serverTrustPolicy);
  // The same keeping its idle pinned connections in `pool` instead of the process-wide one: a
  // transfer that holds a second connection to the same Mac beside the pooled one gives it a pool
  // of its own, which keeps one idle connection per Mac.
  static DirectLanStreamingLoader make(const DirectLanServerTrustPolicy& serverTrustPolicy,
                                       std::shared_ptr<DirectLanKeepAlivePool> pool);

  // Streams what a whole-answer loader returns: the head, then the body in one piece when it is not
  // empty. A loader failure reaches the handler not at all. The keep-alive request header is left
  // out: the loader's connection ends with its answer.
  static DirectLanStreamingLoader adapting(DirectLanDataLoader dataLoader);
};

}  // namespace kestrova
