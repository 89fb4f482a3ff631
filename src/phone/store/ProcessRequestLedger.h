#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <set>

#include "phone/store/ProviderRequestLedger.h"

namespace kestrova {

// A ledger held in memory for the life of the object, for a process without the store's durable
// one. Never pruned, never fails; safe to ask from several threads.
class ProcessRequestLedger final : public ProviderRequestLedger {
 public:
  bool hasProcessedRequest(const Uuid& requestID) const override;
  // The time is not kept.
  void markRequestProcessed(const Uuid& requestID, Date processedAt) override;

 private:
  mutable std::mutex mutex_;
  std::set<std::array<std::uint8_t, 16>> ids_;
};

}  // namespace kestrova
