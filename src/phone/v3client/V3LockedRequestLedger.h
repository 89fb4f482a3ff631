#pragma once

#include <mutex>

#include "phone/store/ProviderRequestLedger.h"

namespace kestrova {

// A request ledger that takes `lock` around every call into `ledger`, so an inbox can use the
// provider store as its ledger while the engine's other store calls run on other threads. Both
// must outlive it.
class V3LockedRequestLedger final : public ProviderRequestLedger {
 public:
  V3LockedRequestLedger(ProviderRequestLedger& ledger, std::recursive_mutex& lock) : ledger_(ledger), lock_(lock) {}

  bool hasProcessedRequest(const Uuid& requestID) const override {
    std::lock_guard hold(lock_);
    return ledger_.hasProcessedRequest(requestID);
  }
  void markRequestProcessed(const Uuid& requestID, Date processedAt) override {
    std::lock_guard hold(lock_);
    ledger_.markRequestProcessed(requestID, processedAt);
  }

 private:
  ProviderRequestLedger& ledger_;
  std::recursive_mutex& lock_;
};

}  // namespace kestrova
