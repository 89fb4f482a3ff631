/*
 * Fetches a paired computer's endpoint list through the snapshot downloader and validates it
 * before returning it. An empty result means the computer does not offer the list, while other
 * failures are thrown.
 */
#include "phone/lan/DirectEndpointListClient.h"

#include "phone/lan/DirectEndpointListError.h"
#include "phone/lan/DirectEndpointListRules.h"
#include "phone/lan/DirectLanSnapshotDownloader.h"
#include "platform/time/Clock.h"

namespace kestrova {

DirectEndpointListClient::DirectEndpointListClient(DirectLanEndpointConfig config,
                                                   std::shared_ptr<DirectPairedRequestSequencing> sequenceStore,
                                                   std::optional<DirectLanDataLoader> dataLoader)
    : config_(std::move(config)), sequenceStore_(std::move(sequenceStore)), dataLoader_(std::move(dataLoader)) {}

std::optional<DirectEndpointList> DirectEndpointListClient::fetch() const {
  // Checked before the downloader is built, so nothing is requested without encrypted transport.
  if (!config_.encryptedTransport) throw DirectEndpointListError::pairedTransportRequired();
  const DirectLanSnapshotDownloader downloader(
      config_, dataLoader_ ? *dataLoader_ : DirectLanSnapshotDownloader::standardDataLoader(config_), sequenceStore_,
      [] { return SystemClock::shared().now(); }, DirectLanRetryPolicy{0, {250'000'000, 750'000'000}});
  try {
    auto list = downloader.getDecodedJSON<DirectEndpointList>("endpoints", "v2", "application/json", 0);
    DirectEndpointListRules::validate(list);
    return list;
  } catch (const DirectLanSnapshotDownloaderError& error) {
    // Only a 404 received without the relay counts as "not offered". Through the relay the same
    // status is thrown on, so a caller cannot mistake it for the computer's own answer.
    const bool notOffered = error.errorCase() == DirectLanSnapshotDownloaderError::Case::invalidHTTPStatus &&
                            error.statusCode() == 404 && !config_.relayTransport;
    if (notOffered) return std::nullopt;
    throw;
  }
}

}  // namespace kestrova
