#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "agent/server/LanRouteHandlers.h"
#include "agent/server/LanServerLog.h"
#include "agent/v3/LanV3Dispatcher.h"
#include "core/v3/AgentItemIndex.h"
#include "platform/time/Clock.h"

namespace kestrova {

struct LanV3HandoffOptions {
  std::shared_ptr<LanTransportSecurity> security;  // required
  // The upload staging folder is "uploads" inside it, shared with the legacy uploads.
  std::filesystem::path snapshotDirectory;
  // None: an attached index switches the legacy routes off but no V3 route is served (every named
  // route then answers like an unknown one).
  LanV3DispatcherFactory makeDispatcher;
  std::function<bool(Date now)> diskLow;  // none: the disk is never low
  const Clock* clock = &SystemClock::shared();
  LanServerLog log;  // where the detail of a failure answered internalError goes; empty: nowhere
};

// The seam between the LAN server and the V3 protocol. Attaching the item index builds a fresh
// dispatcher and switches "/kestrova/v3" on (and the retired legacy routes off). v3Response works
// out the facts of one request (who signed it, whether it is a replay, whether its body was sealed
// and opened, what the phone asked for, whether the disk is low), lets the transport gate decide,
// calls the dispatcher and turns every outcome into an answer. V3 is served only to registered
// phones that sign, seal and ask for signed answers, by a Mac with a registry, sealing settings
// and an identity key; everything else is refused before the dispatcher sees it.
class LanV3Handoff final : public LanV3RouteHandler {
 public:
  static constexpr std::string_view uploadsFolderName = "uploads";
  static constexpr std::string_view failedLogKey = "v3-request-failed";

  explicit LanV3Handoff(LanV3HandoffOptions options);

  // Attaches (or, with none, detaches) the index. The dispatcher is built before the lock is taken;
  // index and dispatcher are swapped together. A request already inside v3Response keeps the
  // dispatcher it started with.
  void setItemIndex(std::shared_ptr<AgentItemIndex> index);
  std::shared_ptr<AgentItemIndex> itemIndex() const;
  std::shared_ptr<LanV3Dispatcher> dispatcher() const;

  bool itemIndexAttached() const override;

  // Never throws. Refusals are plain text without a line feed: 401 "unauthorized", 401 "replayed
  // request", 404 "not found" (a target that names no route), 426 "upgrade required", 405 "method
  // not allowed". Everything the dispatcher answers, its V3 errors and the disk-low refusal of the
  // writing routes are 200 "application/json". Any other failure of the dispatcher is answered as
  // V3Error internalError with no detail, its text logged under failedLogKey with the route.
  // Notes the authorization outcome in the record. The dispatcher runs on a thread of its own as a
  // request let into each served root it works in (ServedRequestRunner); a root that refuses it,
  // or stops answering while it works there, is V3Error rootUnavailable, answered at once.
  HTTPResponse v3Response(HTTPRequest& request, LanRequestLogRecord* record) override;
  // 401 "unauthorized" (noted in the record) for a request that cannot be a registered phone's
  // signed one: no "X-Kestrova-Auth" (a bearer token alone included), no "direct-v1" transport
  // headers that parse, or no registry. v3Response would refuse it alike after reading its body.
  std::optional<HTTPResponse> v3PreBodyRefusal(const HTTPRequest& request, LanRequestLogRecord* record) override;
  // The security's opening of a sealed chunk ("POST" to the chunk route with a body, "direct-v1",
  // sealing settings present); none for every other request.
  std::unique_ptr<AheadBodyReader> v3SealedBodyOpening(const HTTPRequest& head) override;

 private:
  const LanV3HandoffOptions options_;

  mutable std::mutex itemIndexLock_;  // guards the pair below; never held across a request
  std::shared_ptr<AgentItemIndex> storedItemIndex_;
  std::shared_ptr<LanV3Dispatcher> storedDispatcher_;
};

}  // namespace kestrova
