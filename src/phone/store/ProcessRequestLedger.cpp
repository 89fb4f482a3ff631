/*
 * Keeps handled request ids as raw bytes in a set, so marking one twice changes nothing; one mutex
 * guards both methods.
 */
#include "phone/store/ProcessRequestLedger.h"

namespace kestrova {

bool ProcessRequestLedger::hasProcessedRequest(const Uuid& requestID) const {
  const std::lock_guard lock(mutex_);
  return ids_.contains(requestID.bytes());
}

void ProcessRequestLedger::markRequestProcessed(const Uuid& requestID, Date) {
  const std::lock_guard lock(mutex_);
  ids_.insert(requestID.bytes());
}

}  // namespace kestrova
