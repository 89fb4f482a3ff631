#include "core/transport/DirectPairedRequestInMemorySequence.h"

#include <limits>

namespace kestrova {

std::uint64_t DirectPairedRequestInMemorySequence::nextSequenceNumber(const DeviceID& deviceID) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = lastByDevice_.find(deviceID);
  const std::uint64_t last = found == lastByDevice_.end() ? initialValue_ : found->second;
  // Wrap as the file-backed store does rather than to 0, which no request carries.
  const std::uint64_t next = last == std::numeric_limits<std::uint64_t>::max() ? 1 : last + 1;
  lastByDevice_.insert_or_assign(deviceID, next);
  return next;
}

}  // namespace kestrova
