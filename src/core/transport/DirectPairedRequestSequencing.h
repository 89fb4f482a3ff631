#pragma once

#include <cstdint>

#include "core/records/Identifier.h"

namespace kestrova {

// Hands out the sequence numbers of a device's paired requests, one per request, rising by one.
// The same number goes into the request's signature and its sealed envelope.
class DirectPairedRequestSequencing {
 public:
  virtual ~DirectPairedRequestSequencing() = default;
  virtual std::uint64_t nextSequenceNumber(const DeviceID& deviceID) = 0;
};

}  // namespace kestrova
