#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/v3/LanV3Dispatcher.h"
#include "agent/v3/V3OriginPaths.h"
#include "agent/v3/V3WriteOperations.h"
#include "core/v3/AgentItemIndex.h"
#include "core/v3/V3Limits.h"

namespace kestrova {

// The agent's server of the V3 protocol. For each request the transport gate let through it
// decodes the plaintext body into the route's message (V3Protocol::decodeRequest), checks it
// against the server's limits (V3RequestRules, V3HelloRules), answers the six reading routes from
// the item index with the answer's plaintext bounded by responsePlaintextMaxBytes, hands the four
// writing routes to its write operations, and encodes the result as {"result": ...}. Every failure
// leaves route() as a thrown error; route() catches nothing.
//
// The limits come from the index's hello answer, fetched on the first request that needs them and
// kept: only the hello route refreshes them. A failed fetch fails that request and leaves nothing
// cached. A new dispatcher (one per attached index) starts with none.
//
// Called from many connections at once. The lock guards only the cached limits; it is never held
// across the index, a file or encoding, so two first requests may both fetch hello (either answer
// is current, the later store wins).
class V3RouteDispatcher final : public LanV3Dispatcher {
 public:
  // `writes` none: the writing routes check their messages and then answer
  // V3Error(internalError), as an agent that cannot write into its roots.
  V3RouteDispatcher(std::shared_ptr<AgentItemIndex> index, std::filesystem::path uploadsDirectory,
                    std::shared_ptr<V3WriteOperations> writes = nullptr);

  Bytes route(V3Route route, const Bytes& body, const V3RequestContext& context) override;
  // {"error": {...}}; the fixed body {"error":{"code":"internalError"}} should encoding ever fail.
  Bytes encodeError(const V3Error& error) const override;

  // The origin paths over the same index, for the index-backed file routes.
  V3OriginPaths& paths() { return paths_; }
  V3OriginPaths* originPaths() override { return &paths_; }
  const std::filesystem::path& uploadsDirectory() const { return uploadsDirectory_; }

  static constexpr std::string_view internalErrorBody = R"({"error":{"code":"internalError"}})";

 private:
  V3Limits limits();
  void storeLimits(const V3Limits& limits);
  V3WriteOperations& writes();

  const std::shared_ptr<AgentItemIndex> index_;
  V3OriginPaths paths_;
  const std::filesystem::path uploadsDirectory_;
  const std::shared_ptr<V3WriteOperations> writes_;

  std::mutex lock_;  // guards cachedLimits_
  std::optional<V3Limits> cachedLimits_;
};

}  // namespace kestrova
