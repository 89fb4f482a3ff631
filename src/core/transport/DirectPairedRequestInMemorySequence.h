#pragma once

#include <mutex>
#include <unordered_map>

#include "core/transport/DirectPairedRequestSequencing.h"

namespace kestrova {

// Sequence numbers kept in memory only: every device's sequence starts right after `startingAfter`
// and restarts with every new object. After the largest value a device's sequence goes on at 1.
class DirectPairedRequestInMemorySequence final : public DirectPairedRequestSequencing {
 public:
  explicit DirectPairedRequestInMemorySequence(std::uint64_t startingAfter = 0) : initialValue_(startingAfter) {}
  std::uint64_t nextSequenceNumber(const DeviceID& deviceID) override;

 private:
  std::mutex lock_;
  std::unordered_map<DeviceID, std::uint64_t> lastByDevice_;
  const std::uint64_t initialValue_;
};

}  // namespace kestrova
