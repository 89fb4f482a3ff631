/*
 * Fetches one whole answer per call. The policy is validated first, then scheme and pin choose
 * between the pinned loader and a pooled session; for the session the request is rewritten as a
 * URLRequest and the result is packed back into the loader's own answer type. No state is kept
 * here between calls.
 */
#include "phone/lan/DirectLanURLSessionDataLoader.h"

#include <chrono>
#include <cmath>

#include "phone/lan/DirectLanPinnedHTTPSDataLoader.h"
#include "phone/lan/DirectLanURLSessionPool.h"
#include "platform/net/URLComponents.h"
#include "platform/net/URLError.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {

DirectLanLoadedResponse DirectLanURLSessionDataLoader::httpData(const DirectLanURLRequest& request,
                                                                const DirectLanServerTrustPolicy& serverTrustPolicy) {
  serverTrustPolicy.validate();
  const auto components = URLComponents::parse(request.url);
  // An unparsable URL leaves the scheme empty and so passes by both branches that depend on it,
  // the second of which dereferences components.
  const std::string scheme = components ? UnicodeText::lowercased(components->scheme) : std::string();
  if (serverTrustPolicy.requiresPinnedCertificate() && scheme == "https") {
    return DirectLanPinnedHTTPSDataLoader::responseData(request, Bytes{}, serverTrustPolicy);
  }
  if (scheme == "http" && !components->isPrivateOrLocalHost()) {
    throw URLError(URLErrorCode::appTransportSecurityRequiresSecureConnection,
                   "Plain HTTP is only allowed on the local network: " + request.url);
  }

  URLRequest wire;
  wire.method = request.httpMethod.empty() ? std::string("GET") : request.httpMethod;
  wire.url = request.url;
  wire.headers = request.headers;
  if (!request.httpBody.empty()) wire.body = request.httpBody;
  // Zero, negative, infinite and NaN timeouts become 60 seconds, and longer ones are capped at a
  // day: 2.5 gives 2500 ms, 100000 gives 86400 s. The finite test comes first, so infinity gets
  // the default and not the cap.
  const double seconds = std::isfinite(request.timeoutInterval) && request.timeoutInterval > 0
                             ? std::min(request.timeoutInterval, 86'400.0)
                             : 60.0;
  wire.idleTimeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  const auto session = DirectLanURLSessionPool::shared().session(request, serverTrustPolicy);
  // The idle limit ends a stalled transfer; a transfer that keeps moving may take as long as it needs.
  auto result = session->load(std::move(wire), std::chrono::hours(24), request.stopToken);
  DirectLanLoadedResponse loaded;
  loaded.body = std::move(result.body);
  // The URL reported is the one requested, not one taken from the result.
  loaded.response.url = request.url;
  loaded.response.statusCode = result.response.status;
  loaded.response.headers = std::move(result.response.headers);
  return loaded;
}

DirectLanDataLoader DirectLanURLSessionDataLoader::make(const DirectLanServerTrustPolicy& serverTrustPolicy) {
  // The closure holds its own copy of the policy, so the caller's may go away.
  return [serverTrustPolicy](const DirectLanURLRequest& request) { return httpData(request, serverTrustPolicy); };
}

}  // namespace kestrova
