#pragma once

#include <utility>
#include <vector>

#include "core/records/SyncState.h"
#include "phone/store/ProviderFPChange.h"
#include "core/v3/V3ItemRecord.h"

namespace kestrova {

// Edits made on the phone that the Mac has not confirmed yet, and change-log entries the engine
// adds on its own. Both may throw the implementation's storage error.
class ProviderLocalIndexLocalEdits {
 public:
  virtual ~ProviderLocalIndexLocalEdits() = default;

  // Stores the edited record over the stored item, keeping its seq and its cached content, with
  // `syncState`; one `updated` entry unless nothing changed. Throws V3Error(notFound) for an item
  // the store does not hold.
  virtual std::vector<ProviderFPChange> recordLocalEdit(const V3ItemRecord& record, SyncState syncState) = 0;
  // One entry per pair, in order.
  virtual std::vector<ProviderFPChange> appendFPChanges(
      const std::vector<std::pair<ItemID, ProviderFPChange::Kind>>& entries) = 0;
};

}  // namespace kestrova
