#pragma once

#include <memory>
#include <optional>

#include "phone/lan/DirectLanEndpointConfig.h"
#include "phone/lan/DirectLanHTTPExchange.h"
#include "core/pairing/DirectEndpointList.h"
#include "core/transport/DirectPairedRequestSequencing.h"

namespace kestrova {

// Asks a paired Mac for its address list: one sealed GET of "/kestrova/v2/endpoints" over the
// configuration's route (direct or through the relay), never repeated. A plain value.
class DirectEndpointListClient {
 public:
  // Without `dataLoader` the standard loader of the configuration sends the request.
  DirectEndpointListClient(DirectLanEndpointConfig config, std::shared_ptr<DirectPairedRequestSequencing> sequenceStore,
                           std::optional<DirectLanDataLoader> dataLoader = std::nullopt);

  // The list the Mac sends, checked by DirectEndpointListRules; nothing when the Mac answers 404 on
  // the direct route (it does not offer the list; through the relay a 404 stays an error). Throws
  // DirectEndpointListError::pairedTransportRequired before sending anything when the configuration
  // has no encrypted transport, invalidList for a list the rules refuse, and the download's own
  // errors (DirectLanSnapshotDownloaderError, loader errors) unchanged.
  std::optional<DirectEndpointList> fetch() const;

  const DirectLanEndpointConfig& config() const { return config_; }

 private:
  DirectLanEndpointConfig config_;
  std::shared_ptr<DirectPairedRequestSequencing> sequenceStore_;
  std::optional<DirectLanDataLoader> dataLoader_;
};

}  // namespace kestrova
