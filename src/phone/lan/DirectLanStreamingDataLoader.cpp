/*
 * Builds the functions that stream an answer to a handler. One kind picks a transport for each
 * request from the trust policy and the URL's scheme; the other wraps a loader that returns whole
 * answers and replays its result as a head and one chunk. The checks run inside the returned
 * function, so a malformed pin shows up at the first request and not when the loader is made.
 */
#include "phone/lan/DirectLanStreamingDataLoader.h"

#include "phone/lan/DirectLanKeepAlivePool.h"
#include "phone/lan/DirectLanNWStreamingRequest.h"
#include "phone/lan/DirectLanURLSessionStreamingTask.h"
#include "platform/net/URLComponents.h"
#include "platform/net/URLError.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {

DirectLanStreamingLoader DirectLanStreamingDataLoader::make(const DirectLanServerTrustPolicy& serverTrustPolicy) {
  // A null pool stands for the process-wide one, which is looked up at each pinned request.
  return make(serverTrustPolicy, nullptr);
}

DirectLanStreamingLoader DirectLanStreamingDataLoader::make(const DirectLanServerTrustPolicy& serverTrustPolicy,
                                                            std::shared_ptr<DirectLanKeepAlivePool> pool) {
  // Policy and pool are captured by value; the loader and its copies share ownership of the pool
  // and keep it alive.
  return [serverTrustPolicy, pool](const DirectLanURLRequest& request, DirectLanStreamingResponseHandler& handler) {
    serverTrustPolicy.validate();
    const auto components = URLComponents::parse(request.url);
    // A URL that does not parse gets an empty scheme, which matches neither test below, so
    // components is never dereferenced while empty.
    const std::string scheme = components ? UnicodeText::lowercased(components->scheme) : std::string();
    if (serverTrustPolicy.requiresPinnedCertificate() && scheme == "https") {
      DirectLanNWStreamingRequest streaming(request, std::nullopt, serverTrustPolicy, handler,
                                            pool ? *pool : DirectLanKeepAlivePool::shared());
      return streaming.run(request.stopToken);
    }
    if (scheme == "http" && !components->isPrivateOrLocalHost()) {
      throw URLError(URLErrorCode::appTransportSecurityRequiresSecureConnection,
                     "Plain HTTP is only allowed on the local network: " + request.url);
    }
    DirectLanURLSessionStreamingTask task(request, serverTrustPolicy, handler);
    return task.run();
  };
}

DirectLanStreamingLoader DirectLanStreamingDataLoader::adapting(DirectLanDataLoader dataLoader) {
  return [dataLoader = std::move(dataLoader)](const DirectLanURLRequest& request, DirectLanStreamingResponseHandler& handler) {
    // A whole-answer loader reads until the peer closes and never reuses its connection: asking the
    // agent to keep it open would leave the loader waiting out its time limit.
    DirectLanURLRequest oneShot = request;
    // Header names are compared in lower case, as HTTP ignores their case.
    std::erase_if(oneShot.headers, [](const auto& field) { return UnicodeText::lowercased(field.first) == UnicodeText::lowercased(std::string(DirectLanKeepAlive::requestHeader)); });
    const DirectLanLoadedResponse loaded = dataLoader(oneShot);
    handler.receive(loaded.response);
    if (!loaded.body.empty()) handler.receive(ByteView(loaded.body));
    return loaded.response;
  };
}

}  // namespace kestrova
