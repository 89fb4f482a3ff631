#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "agent/v3/V3OriginPaths.h"
#include "agent/v3/V3RequestContext.h"
#include "core/v3/AgentItemIndex.h"
#include "core/v3/V3Error.h"
#include "core/v3/V3Route.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// The V3 route dispatcher as the LAN server's hand-off reaches it: one dispatcher per attached
// item index, serving the ten routes from that index. Called from many connections at once; it
// guards its own state.
class LanV3Dispatcher {
 public:
  virtual ~LanV3Dispatcher() = default;

  // The origin paths over the dispatcher's index, which the index-backed file routes share; none
  // for a dispatcher that maps no items to files. Lives as long as the dispatcher.
  virtual V3OriginPaths* originPaths() { return nullptr; }

  // The encoded answer for one route and its plaintext body. Throws V3Error for protocol errors and
  // anything else for internal failures.
  virtual Bytes route(V3Route route, const Bytes& body, const V3RequestContext& context) = 0;
  // The V3 error answer ({"error": {...}}); never throws (a fixed internalError body when encoding
  // fails).
  virtual Bytes encodeError(const V3Error& error) const = 0;
};

// Builds the dispatcher for a newly attached index over the upload staging folder. It must touch no
// file; whatever the dispatcher caches starts empty.
using LanV3DispatcherFactory = std::function<std::shared_ptr<LanV3Dispatcher>(
    std::shared_ptr<AgentItemIndex> index, const std::filesystem::path& uploadsDirectory)>;

}  // namespace kestrova
