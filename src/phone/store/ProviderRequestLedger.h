#pragma once

#include "platform/encoding/Uuid.h"
#include "platform/time/Date.h"

namespace kestrova {

// The provider requests already handled, so a request file read twice is acted on once. Both
// operations may throw the implementation's storage error.
class ProviderRequestLedger {
 public:
  virtual ~ProviderRequestLedger() = default;
  virtual bool hasProcessedRequest(const Uuid& requestID) const = 0;
  // Marking the same request again keeps one entry, with the later time.
  virtual void markRequestProcessed(const Uuid& requestID, Date processedAt) = 0;
};

}  // namespace kestrova
