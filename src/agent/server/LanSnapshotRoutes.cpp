/*
 * Serves the change feed from the cached snapshot plus the operation journal, and runs snapshot
 * refreshes on demand. Both feed methods go through one helper that holds the snapshot access lock
 * while it pairs the current snapshot with the journal and the time; the response method only
 * plans there and encodes afterwards. A refresh takes no lock here: it calls the injected
 * callback, then hands the counts to the status facts.
 */
#include "agent/server/LanSnapshotRoutes.h"

#include "agent/server/LanAPISnapshotRefreshPayload.h"
#include "agent/server/LanFileAPIServerRouteError.h"
#include "agent/server/LanJSONResponses.h"
#include "core/snapshot/ProviderSnapshotAccessCoordinator.h"
#include "core/snapshot/ProviderSnapshotChangeFeed.h"
#include "platform/diagnostics/Precondition.h"
#include "platform/json/JsonStreamWriter.h"

namespace kestrova {

LanSnapshotRoutes::LanSnapshotRoutes(LanSnapshotRoutesOptions options) : options_(std::move(options)) {
  KESTROVA_PRECONDITION(options_.snapshotCache != nullptr, "the snapshot routes need the snapshot cache");
  KESTROVA_PRECONDITION(options_.statusFacts != nullptr, "the snapshot routes need the status facts cache");
}

namespace {

std::optional<std::string> sinceParameter(const HTTPRequest& request) {
  if (const auto found = request.queryParameters.find("since"); found != request.queryParameters.end()) {
    return found->second;
  }
  return std::nullopt;
}

}  // namespace

// The return type is deduced from the answer callback, so this definition has to stand before its
// callers in this file. The catch sits outside withLock, so failures are translated after they
// have left it.
template <class Answer>
auto LanSnapshotRoutes::underSnapshotLock(Answer answer, std::shared_ptr<const IndexedProviderSnapshot>* snapshotUsed) {
  try {
    return ProviderSnapshotAccessCoordinator::withLock([&] {
      // The shared pointer keeps this snapshot alive for the whole answer, even if the cache moves
      // on to a newer one.
      const auto current = options_.snapshotCache->current();
      if (snapshotUsed != nullptr) *snapshotUsed = current;
      std::optional<ProviderSnapshotOperationQueue> journal;
      if (options_.syncOperationQueueFile) journal.emplace(*options_.syncOperationQueueFile);
      return answer(current->snapshot, journal, options_.clock->now());
    });
  } catch (const ProviderSnapshotChangeFeedError& failure) {
    // An unreadable anchor is the client's mistake, not the server's.
    if (failure.errorCase() == ProviderSnapshotChangeFeedError::Case::invalidAnchor) {
      throw LanFileAPIServerRouteError::badRequest(failure.what());
    }
    throw;
  }
}

DirectLanChangesV2Payload LanSnapshotRoutes::changesV2Payload(const HTTPRequest& request) {
  const auto since = sinceParameter(request);
  return underSnapshotLock([&](const ProviderSnapshot& snapshot,
                               const std::optional<ProviderSnapshotOperationQueue>& journal, Date now) {
    return ProviderSnapshotChangeFeed::payload(snapshot, journal, since, now);
  });
}

HTTPResponse LanSnapshotRoutes::changesV2Response(const HTTPRequest& request) {
  // The journal is read under the lock; the items come from the cached snapshot, which never
  // changes once made, and go straight into the body after the lock is released.
  const auto since = sinceParameter(request);
  // Plan and items must come from the same snapshot: asking the cache again after the lock could
  // yield a newer one that the plan does not match.
  std::shared_ptr<const IndexedProviderSnapshot> current;
  const DirectLanChangesV2Payload planned =
      underSnapshotLock([&](const ProviderSnapshot& snapshot, const std::optional<ProviderSnapshotOperationQueue>& journal,
                            Date now) { return ProviderSnapshotChangeFeed::plan(snapshot, journal, since, now); },
                        &current);
  HTTPResponse response;
  response.contentType = "application/json";
  // Each encoded piece is appended straight to the body; the response is declared first because
  // the sink refers to it.
  JsonStreamWriter writer(lanJSONResponseFormat(), [&](std::string_view text) {
    response.body.insert(response.body.end(), text.begin(), text.end());
  });
  ProviderSnapshotChangeFeed::write(planned, current->snapshot, writer);
  writer.finish();
  return response;
}

HTTPResponse LanSnapshotRoutes::refreshSnapshotResponse(const HTTPRequest&) {
  if (!options_.refreshSnapshot) throw LanFileAPIServerRouteError::serviceUnavailable("snapshot refresh is not available");
  const ProviderSnapshotStatus refreshed = options_.refreshSnapshot();
  const auto payload = LanAPISnapshotRefreshPayload::from(refreshed);
  // Reached only once the export and the payload have succeeded; an exception from either leaves
  // the earlier status facts in place.
  options_.statusFacts->updateStatusCacheAfterRefresh(refreshed);
  return jsonResponse(200, "OK", payload);
}

}  // namespace kestrova
