#pragma once

#include <optional>
#include <string>

#include "core/records/SyncState.h"
#include "core/v3/V3ItemRecord.h"

namespace kestrova {

// One item of the phone-side store: the Mac's last description of it plus the phone's own state.
// A server update of the record keeps syncState and cachedContentPath. No JSON form.
struct ProviderLocalItem {
  V3ItemRecord record;
  SyncState syncState = SyncState::synced;
  std::optional<std::string> cachedContentPath;  // where the phone keeps the content, if it does
  bool localOnly = false;                        // exists only on the phone so far
  bool materialized = false;                     // the file-provider layer holds the content

  friend bool operator==(const ProviderLocalItem&, const ProviderLocalItem&) = default;
};

}  // namespace kestrova
