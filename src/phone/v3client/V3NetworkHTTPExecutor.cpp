#include "phone/v3client/V3NetworkHTTPExecutor.h"

#include "phone/lan/DirectLanNWStreamingRequest.h"
#include "phone/v3client/V3ResponseCollector.h"
#include "platform/net/URLComponents.h"
#include "platform/net/URLError.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

std::string lowercasedScheme(const std::string& url) {
  const auto components = URLComponents::parse(url);
  return components ? UnicodeText::lowercased(components->scheme) : std::string();
}

}  // namespace

bool V3NetworkHTTPExecutor::usesStreamingClient(const DirectLanURLRequest& request,
                                                const DirectLanServerTrustPolicy& trustPolicy) {
  return trustPolicy.requiresPinnedCertificate() && lowercasedScheme(request.url) == "https";
}

V3HTTPResponse V3NetworkHTTPExecutor::execute(const DirectLanURLRequest& request, ByteView body, bool keepAlive,
                                              const DirectLanServerTrustPolicy& trustPolicy, std::stop_token stop) {
  trustPolicy.validate();
  if (usesStreamingClient(request, trustPolicy)) {
    DirectLanURLRequest streamed = request;
    if (keepAlive) streamed.setValue(DirectLanKeepAlive::requestHeader, "1");
    V3ResponseCollector collector(maximumResponseBytes);
    DirectLanNWStreamingRequest exchange(std::move(streamed), body, trustPolicy, collector, pool_);
    const DirectLanHTTPResponse head = exchange.run(std::move(stop));
    V3HTTPResponse response;
    response.statusCode = head.statusCode;
    for (const auto& [name, value] : head.headers) response.headers[name] = value;
    response.body = collector.body();
    response.reusedConnection = exchange.servedOnReused();
    return response;
  }

  const auto components = URLComponents::parse(request.url);
  if (components && UnicodeText::lowercased(components->scheme) == "http" && !components->isPrivateOrLocalHost()) {
    throw URLError(URLErrorCode::appTransportSecurityRequiresSecureConnection,
                   "plain HTTP is only allowed on the local network");
  }
  return session_.load(request, body, std::move(stop));
}

}  // namespace kestrova
