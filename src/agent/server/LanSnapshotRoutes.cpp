#include "agent/server/LanSnapshotRoutes.h"

#include "agent/server/LanAPISnapshotRefreshPayload.h"
#include "agent/server/LanFileAPIServerRouteError.h"
#include "agent/server/LanJSONResponses.h"
#include "core/snapshot/ProviderSnapshotAccessCoordinator.h"
#include "core/snapshot/ProviderSnapshotChangeFeed.h"
#include "platform/diagnostics/Precondition.h"

namespace kestrova {

LanSnapshotRoutes::LanSnapshotRoutes(LanSnapshotRoutesOptions options) : options_(std::move(options)) {
  KESTROVA_PRECONDITION(options_.snapshotCache != nullptr, "the snapshot routes need the snapshot cache");
  KESTROVA_PRECONDITION(options_.statusFacts != nullptr, "the snapshot routes need the status facts cache");
}

DirectLanChangesV2Payload LanSnapshotRoutes::changesV2Payload(const HTTPRequest& request) {
  std::optional<std::string> since;
  if (const auto found = request.queryParameters.find("since"); found != request.queryParameters.end()) {
    since = found->second;
  }
  try {
    return ProviderSnapshotAccessCoordinator::withLock([&] {
      const auto current = options_.snapshotCache->current();
      std::optional<ProviderSnapshotOperationQueue> journal;
      if (options_.syncOperationQueueFile) journal.emplace(*options_.syncOperationQueueFile);
      return ProviderSnapshotChangeFeed::payload(current->snapshot, journal, since, options_.clock->now());
    });
  } catch (const ProviderSnapshotChangeFeedError& failure) {
    // An unreadable anchor is the client's mistake, not the server's.
    if (failure.errorCase() == ProviderSnapshotChangeFeedError::Case::invalidAnchor) {
      throw LanFileAPIServerRouteError::badRequest(failure.what());
    }
    throw;
  }
}

HTTPResponse LanSnapshotRoutes::changesV2Response(const HTTPRequest& request) {
  const DirectLanChangesV2Payload payload = changesV2Payload(request);
  return jsonResponse(200, "OK", payload);
}

HTTPResponse LanSnapshotRoutes::refreshSnapshotResponse(const HTTPRequest&) {
  if (!options_.refreshSnapshot) throw LanFileAPIServerRouteError::serviceUnavailable("snapshot refresh is not available");
  const ProviderSnapshotStatus refreshed = options_.refreshSnapshot();
  const auto payload = LanAPISnapshotRefreshPayload::from(refreshed);
  options_.statusFacts->updateStatusCacheAfterRefresh(refreshed);
  return jsonResponse(200, "OK", payload);
}

}  // namespace kestrova
