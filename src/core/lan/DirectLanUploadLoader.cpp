/*
 * Provides loaders that send a request with its body and return the answer. The default loader
 * picks a route for each call: the pinned HTTPS loader when the policy requires a pinned
 * certificate and the URL is https, otherwise the pooled loader it was given. Pooled calls all go
 * through one process-wide URLLoader.
 */
#include "core/lan/DirectLanUploadLoader.h"

#include <chrono>
#include <cmath>

#include "core/lan/DirectLanPinnedHTTPSDataLoader.h"
#include "platform/net/URLComponents.h"
#include "platform/net/URLLoader.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

// Built on the first call and kept until exit; C++ runs this initialisation once even when threads
// race.
URLLoader& sharedURLLoader() {
  // Answers to writes are small JSON documents; the cap matches the pinned loader's.
  static URLLoader loader(URLSession::Settings{}, DirectLanPinnedHTTPSDataLoader::maximumBodyBytes);
  return loader;
}

// NaN, infinite, zero and negative intervals become 60 s and long ones are cut to one day, so the
// cast stays within range; 1.5 gives 1500 ms.
std::chrono::milliseconds timeoutOf(const DirectLanURLRequest& request) {
  const double seconds = std::isfinite(request.timeoutInterval) && request.timeoutInterval > 0
                             ? std::min(request.timeoutInterval, 86'400.0)
                             : 60.0;
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

}  // namespace

DirectLanUploadLoader DirectLanUploadLoaders::pooledLoader() {
  return [](const DirectLanURLRequest& request, const Bytes& body) {
    URLRequest wire;
    wire.method = request.httpMethod;
    wire.url = request.url;
    wire.headers = request.headers;
    if (request.httpMethod != "GET") wire.body = body;
    auto loaded = sharedURLLoader().load(std::move(wire), timeoutOf(request));
    DirectLanLoadedResponse answer;
    answer.body = std::move(loaded.body);
    // This is the URL that was asked for, not one taken from the loaded response.
    answer.response.url = request.url;
    answer.response.statusCode = loaded.response.status;
    answer.response.headers = std::move(loaded.response.headers);
    return answer;
  };
}

DirectLanUploadLoader DirectLanUploadLoaders::defaultUploadLoader(const DirectLanServerTrustPolicy& serverTrustPolicy,
                                                                  DirectLanUploadLoader pooled) {
  // The policy and the pooled loader are captured by value, so the returned loader can outlive the
  // arguments. The policy is validated on every call, before anything is sent.
  return [serverTrustPolicy, pooled = std::move(pooled)](const DirectLanURLRequest& request, const Bytes& body) {
    serverTrustPolicy.validate();
    const bool isGet = request.httpMethod == "GET";
    const auto url = URLComponents::parse(request.url);
    const bool https = url && UnicodeText::lowercased(url->scheme) == "https";
    if (serverTrustPolicy.requiresPinnedCertificate() && https) {
      return DirectLanPinnedHTTPSDataLoader::responseData(request, isGet ? Bytes() : body, serverTrustPolicy);
    }
    return pooled(request, isGet ? Bytes() : body);
  };
}

}  // namespace kestrova
