/*
 * Sends V3 requests over one of two clients, chosen per request from the trust policy's pin and
 * the URL scheme. execute() does a whole exchange in one call; start() on the streaming road sends
 * at once and leaves the answer to be read from the returned exchange. Both wrap the streaming
 * client in a StreamedExchange, which pairs it with its own body collector.
 */
#include "phone/v3client/V3NetworkHTTPExecutor.h"

#include "phone/lan/DirectLanNWStreamingRequest.h"
#include "phone/v3client/V3ResponseCollector.h"
#include "platform/net/URLComponents.h"
#include "platform/net/URLError.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

// A URL that does not parse gives an empty string, which equals no scheme, so such a request never
// takes the streaming road.
std::string lowercasedScheme(const std::string& url) {
  const auto components = URLComponents::parse(url);
  return components ? UnicodeText::lowercased(components->scheme) : std::string();
}

// An exchange on the streaming road whose request has been sent.
class StreamedExchange final : public V3HTTPExecutor::InFlight {
 public:
  StreamedExchange(DirectLanURLRequest request, ByteView body, const DirectLanServerTrustPolicy& trustPolicy,
                   DirectLanKeepAlivePool& pool)
      : collector_(V3NetworkHTTPExecutor::maximumResponseBytes),
        exchange_(std::move(request), body, trustPolicy, collector_, pool) {}

  DirectLanNWStreamingRequest& exchange() { return exchange_; }

  // receive() returns the head while the body gathers in collector_, so the two are joined only
  // after it returns. Should a header name occur twice, the later value replaces the earlier.
  V3HTTPResponse response(std::stop_token stop) override {
    const DirectLanHTTPResponse head = exchange_.receive(std::move(stop));
    V3HTTPResponse response;
    response.statusCode = head.statusCode;
    for (const auto& [name, value] : head.headers) response.headers[name] = value;
    response.body = collector_.body();
    response.reusedConnection = exchange_.servedOnReused();
    return response;
  }

 private:
  // Declared before exchange_, whose constructor takes a reference to it: members are built in
  // this order and destroyed in reverse.
  V3ResponseCollector collector_;
  DirectLanNWStreamingRequest exchange_;
};

}  // namespace

std::unique_ptr<V3HTTPExecutor::InFlight> V3NetworkHTTPExecutor::start(const DirectLanURLRequest& request,
                                                                       ByteView body, bool keepAlive,
                                                                       const DirectLanServerTrustPolicy& trustPolicy,
                                                                       InFlight* behind, std::stop_token stop) {
  if (!keepAlive || !usesStreamingClient(request, trustPolicy)) {
    return V3HTTPExecutor::start(request, body, keepAlive, trustPolicy, behind, std::move(stop));
  }
  trustPolicy.validate();
  DirectLanURLRequest streamed = request;
  streamed.setValue(DirectLanKeepAlive::requestHeader, "1");
  auto started = std::make_unique<StreamedExchange>(std::move(streamed), body, trustPolicy, pool_);
  // The cast gives null both for no earlier exchange and for one of another type; the request is
  // then sent on its own.
  if (auto* ahead = dynamic_cast<StreamedExchange*>(behind)) {
    started->exchange().sendBehind(ahead->exchange(), std::move(stop));
  } else {
    started->exchange().send(std::move(stop));
  }
  return started;
}

bool V3NetworkHTTPExecutor::usesStreamingClient(const DirectLanURLRequest& request,
                                                const DirectLanServerTrustPolicy& trustPolicy) {
  return trustPolicy.requiresPinnedCertificate() && lowercasedScheme(request.url) == "https";
}

V3HTTPResponse V3NetworkHTTPExecutor::execute(const DirectLanURLRequest& request, ByteView body, bool keepAlive,
                                              const DirectLanServerTrustPolicy& trustPolicy, std::stop_token stop) {
  // Runs before the road is chosen, so a malformed pin throws whatever the scheme.
  trustPolicy.validate();
  if (usesStreamingClient(request, trustPolicy)) {
    DirectLanURLRequest streamed = request;
    if (keepAlive) streamed.setValue(DirectLanKeepAlive::requestHeader, "1");
    StreamedExchange exchange(std::move(streamed), body, trustPolicy, pool_);
    // The token is copied because response() needs it again.
    exchange.exchange().send(stop);
    return exchange.response(std::move(stop));
  }

  const auto components = URLComponents::parse(request.url);
  // Compared in lower case, so "HTTP" in capitals is refused for a public host too.
  if (components && UnicodeText::lowercased(components->scheme) == "http" && !components->isPrivateOrLocalHost()) {
    throw URLError(URLErrorCode::appTransportSecurityRequiresSecureConnection,
                   "plain HTTP is only allowed on the local network");
  }
  return session_.load(request, body, std::move(stop));
}

}  // namespace kestrova
