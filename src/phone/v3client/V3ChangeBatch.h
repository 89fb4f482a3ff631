#pragma once

#include <vector>

#include "core/records/Identifier.h"
#include "phone/store/ProviderLocalItem.h"
#include "phone/v3client/V3ProviderSyncAnchor.h"

namespace kestrova {

// A run of the store's change log folded for the host: each changed item once, as it now is or as
// gone, and the anchor to ask from next time.
struct V3ChangeBatch {
  std::vector<ProviderLocalItem> updated;
  std::vector<ItemID> deleted;
  V3ProviderSyncAnchor anchor;
  bool moreComing = false;  // the log holds further entries after anchor

  friend bool operator==(const V3ChangeBatch&, const V3ChangeBatch&) = default;
};

}  // namespace kestrova
