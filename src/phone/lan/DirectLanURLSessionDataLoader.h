#pragma once

#include "phone/lan/DirectLanHTTPExchange.h"
#include "phone/lan/DirectLanServerTrustPolicy.h"

namespace kestrova {

// The plain data loader: one whole answer per request, whatever its status. A pinned https request
// goes over a connection of its own (DirectLanPinnedHTTPSDataLoader, without the request's body);
// everything else through the pooled session of its destination (DirectLanURLSessionPool::shared).
struct DirectLanURLSessionDataLoader {
  // Throws, before anything is sent: DirectLanServerTrustPolicyError for a malformed pin;
  // URLError(appTransportSecurityRequiresSecureConnection) for an http URL whose host is not on the
  // local network (URLComponents::isPrivateOrLocalHost), as plain HTTP must never leave it. Then
  // the loaders' errors unchanged; on the pooled path the request's timeoutInterval limits how long
  // the transfer may stand idle, not the whole transfer, and its stop token cancels it.
  static DirectLanLoadedResponse httpData(const DirectLanURLRequest& request,
                                          const DirectLanServerTrustPolicy& serverTrustPolicy);

  // A data loader over httpData with this policy; callable from any thread at once.
  static DirectLanDataLoader make(const DirectLanServerTrustPolicy& serverTrustPolicy);
};

}  // namespace kestrova
