#pragma once

#include <functional>

#include "phone/lan/DirectLanHTTPExchange.h"
#include "phone/lan/DirectLanServerTrustPolicy.h"

namespace kestrova {

// Sends one write request: the request carries no body of its own, the body is the second
// argument. Returns the answer whatever its status; throws URLError for connection, TLS, pin and
// time-out failures. Must accept calls from several threads at once.
using DirectLanUploadLoader = std::function<DirectLanLoadedResponse(const DirectLanURLRequest& request, const Bytes& body)>;

struct DirectLanUploadLoaders {
  // The loader of a mutation client that is given none. It validates the policy first (an invalid
  // pin throws DirectLanServerTrustPolicyError before anything is sent); an https URL with a pin
  // goes over a pinned TLS connection kept alive between requests (DirectLanNWStreamingRequest with
  // the shared keep-alive pool, the answer kept whole up to the pinned loader's limit), so the
  // chunks of an upload share one connection; anything else through `pooled`, which judges the
  // certificate the system's way. A request whose method is exactly "GET" is sent without a body.
  static DirectLanUploadLoader defaultUploadLoader(const DirectLanServerTrustPolicy& serverTrustPolicy,
                                                   DirectLanUploadLoader pooled = pooledLoader());

  // Requests without a pin through the process's pooled sessions (DirectLanURLSessionDataLoader),
  // the body sent with its length stated up front; plain http only to hosts on the local network.
  static DirectLanUploadLoader pooledLoader();
};

}  // namespace kestrova
