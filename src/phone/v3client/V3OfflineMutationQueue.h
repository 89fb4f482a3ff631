#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "phone/v3client/V3OfflineMutation.h"

namespace kestrova {

// The host's queue of changes made while the agent was out of reach. The engine declares it and
// never implements it; every operation is synchronous and may throw the host's own error.
class V3OfflineMutationQueue {
 public:
  virtual ~V3OfflineMutationQueue() = default;

  // While false, a replay does nothing.
  virtual bool canReplay() const = 0;
  virtual void enqueueReplace(const ItemID& itemID, const std::filesystem::path& contents,
                              const std::optional<std::string>& baseContentHash) = 0;
  virtual void enqueueMove(const ItemID& itemID, const ItemID& newParentID, const std::string& newName) = 0;
  virtual void enqueueDelete(const ItemID& itemID) = 0;
  // The queued changes in the order they are to be replayed.
  virtual std::vector<V3OfflineMutation> pending() = 0;
  // The change stays queued for another try; `failure` is why this one failed.
  virtual void recordFailedAttempt(const std::string& operationID, const std::exception_ptr& failure) = 0;
  virtual void remove(const std::string& operationID) = 0;
};

}  // namespace kestrova
