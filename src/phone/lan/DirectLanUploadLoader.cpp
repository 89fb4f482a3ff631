#include "phone/lan/DirectLanUploadLoader.h"


#include "phone/lan/DirectLanPinnedHTTPSDataLoader.h"
#include "phone/lan/DirectLanURLSessionDataLoader.h"
#include "platform/net/URLComponents.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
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
      return DirectLanPinnedHTTPSDataLoader::responseData(request, isGet ? Bytes() : body, serverTrustPolicy);
    }
    return pooled(request, isGet ? Bytes() : body);
  };
}

}  // namespace kestrova
