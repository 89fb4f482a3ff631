#include "phone/lan/DirectLanUploadLoader.h"

#include "phone/lan/DirectLanKeepAlivePool.h"
#include "phone/lan/DirectLanNWStreamingRequest.h"
#include "phone/lan/DirectLanPinnedHTTPSDataLoader.h"
#include "phone/lan/DirectLanURLSessionDataLoader.h"
#include "platform/net/URLComponents.h"
#include "platform/net/URLError.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

// Keeps a whole answer in memory, within the pinned loader's limit.
class WholeAnswer final : public DirectLanStreamingResponseHandler {
 public:
  void receive(const DirectLanHTTPResponse&) override {}
  void receive(ByteView body) override {
    if (body_.size() + body.size() > DirectLanPinnedHTTPSDataLoader::maximumAnswerBytes) {
      throw URLError(URLErrorCode::dataLengthExceedsMaximum, "The answer is too large.");
    }
    body_.insert(body_.end(), body.begin(), body.end());
  }
  Bytes take() { return std::move(body_); }

 private:
  Bytes body_;
};

// One exchange over a pinned connection that a former exchange with the same Mac left open, or a
// new one left open for the next: an upload's chunks then share one connection and one handshake.
DirectLanLoadedResponse pinnedKeepAlive(const DirectLanURLRequest& request, const Bytes& body, bool isGet,
                                        const DirectLanServerTrustPolicy& serverTrustPolicy) {
  DirectLanURLRequest kept = request;
  kept.setValue(DirectLanKeepAlive::requestHeader, "1");
  // POST and PUT always state their length, an empty body included; other bodiless methods send none.
  const bool sendsBody = !isGet && (!body.empty() || request.httpMethod == "POST" || request.httpMethod == "PUT");
  WholeAnswer answer;
  DirectLanHTTPResponse head;
  if (sendsBody) {
    DirectLanNWStreamingRequest exchange(std::move(kept), ByteView(body), serverTrustPolicy, answer);
    head = exchange.run(request.stopToken);
  } else {
    DirectLanNWStreamingRequest exchange(std::move(kept), std::nullopt, serverTrustPolicy, answer);
    head = exchange.run(request.stopToken);
  }
  return DirectLanLoadedResponse{answer.take(), std::move(head)};
}

}  // namespace

DirectLanUploadLoader DirectLanUploadLoaders::pooledLoader() {
  return [](const DirectLanURLRequest& request, const Bytes& body) {
    DirectLanURLRequest withBody = request;
    withBody.httpBody = request.httpMethod == "GET" ? Bytes() : body;
    return DirectLanURLSessionDataLoader::httpData(withBody, DirectLanServerTrustPolicy());
  };
}

DirectLanUploadLoader DirectLanUploadLoaders::defaultUploadLoader(const DirectLanServerTrustPolicy& serverTrustPolicy,
                                                                  DirectLanUploadLoader pooled) {
  return [serverTrustPolicy, pooled = std::move(pooled)](const DirectLanURLRequest& request, const Bytes& body) {
    serverTrustPolicy.validate();
    const bool isGet = request.httpMethod == "GET";
    const auto url = URLComponents::parse(request.url);
    const bool https = url && UnicodeText::lowercased(url->scheme) == "https";
    if (serverTrustPolicy.requiresPinnedCertificate() && https) {
      return pinnedKeepAlive(request, body, isGet, serverTrustPolicy);
    }
    return pooled(request, isGet ? Bytes() : body);
  };
}

}  // namespace kestrova
