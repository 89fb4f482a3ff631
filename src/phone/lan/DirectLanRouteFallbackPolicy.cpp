#include "phone/lan/DirectLanRouteFallbackPolicy.h"

#include "phone/lan/DirectLanMutationClientError.h"
#include "phone/lan/DirectLanSnapshotDownloaderError.h"
#include "phone/lan/DirectLanTransientConnectionError.h"
#include "platform/net/URLError.h"

namespace kestrova {

bool DirectLanRouteFallbackPolicy::shouldFallback(const std::exception& error) {
  if (dynamic_cast<const URLError*>(&error) != nullptr) return true;
  if (DirectLanTransientConnectionError::matches(error)) return true;
  if (const auto* download = dynamic_cast<const DirectLanSnapshotDownloaderError*>(&error);
      download != nullptr && download->errorCase() == DirectLanSnapshotDownloaderError::Case::invalidHTTPStatus) {
    return download->statusCode() > 499;
  }
  if (const auto* mutation = dynamic_cast<const DirectLanMutationClientError*>(&error);
      mutation != nullptr && mutation->errorCase() == DirectLanMutationClientError::Case::invalidHTTPStatus) {
    return mutation->statusCode() > 499;
  }
  return false;
}

}  // namespace kestrova
