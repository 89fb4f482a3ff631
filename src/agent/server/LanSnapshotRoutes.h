#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "agent/common/ProviderSnapshotStatus.h"
#include "agent/server/LanRouteHandlers.h"
#include "agent/server/LanStatusSnapshotCache.h"
#include "core/snapshot/DirectLanChangesV2Payload.h"
#include "core/snapshot/ProviderSnapshotCache.h"
#include "platform/time/Clock.h"

namespace kestrova {

struct LanSnapshotRoutesOptions {
  std::shared_ptr<ProviderSnapshotCache> snapshotCache;  // required; the one the runtime's export uses
  std::optional<std::filesystem::path> syncOperationQueueFile;  // none: the feed has no journal
  // Exports a fresh snapshot and answers its counts, or throws (AgentError::snapshotScanInProgress
  // while another scan runs). None: the refresh route answers 503.
  std::function<ProviderSnapshotStatus()> refreshSnapshot;
  std::shared_ptr<LanStatusSnapshotCache> statusFacts;  // required; a refresh stores its counts there
  const Clock* clock = &SystemClock::shared();
};

// The legacy snapshot routes the route table hands over while no item index is attached:
// POST "/kestrova/v1/snapshot/refresh" runs one export through the runtime and answers its counts;
// GET "/kestrova/v2/changes" answers the change feed from the cached snapshot and the operation
// journal. Errors are thrown for the route table to answer.
class LanSnapshotRoutes final : public LanSnapshotRouteHandler {
 public:
  explicit LanSnapshotRoutes(LanSnapshotRoutesOptions options);

  // The feed after the request's "since" query value (absent or empty: the bootstrap form), built
  // under the process-wide snapshot access lock. Throws LanFileAPIServerRouteError(badRequest,
  // "invalid since anchor: <text>") for a "since" that is neither digits nor an anchor; snapshot and
  // journal failures pass through.
  DirectLanChangesV2Payload changesV2Payload(const HTTPRequest& request);

  // 200 "OK" with the payload above; the items are encoded after the lock is released.
  HTTPResponse changesV2Response(const HTTPRequest& request) override;

  // 200 "OK" with a LanAPISnapshotRefreshPayload. Throws LanFileAPIServerRouteError(
  // serviceUnavailable, "snapshot refresh is not available") without a refresh callback and passes
  // the callback's errors on; only a refresh that succeeded changes the status facts.
  HTTPResponse refreshSnapshotResponse(const HTTPRequest& request) override;

 private:
  // `answer(snapshot, journal, now)` under the snapshot access lock, with the feed's anchor errors
  // turned into 400; the snapshot it saw is handed out through `snapshotUsed` when given.
  template <class Answer>
  auto underSnapshotLock(Answer answer, std::shared_ptr<const IndexedProviderSnapshot>* snapshotUsed = nullptr);

  const LanSnapshotRoutesOptions options_;
};

}  // namespace kestrova
