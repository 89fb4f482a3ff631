#pragma once

#include "core/records/WireEnum.h"

namespace kestrova {

// Where an item, or a blob's upload, stands in synchronisation. Stored by position: keep the order.
enum class SyncState { localOnly, pendingUpload, uploading, synced, pendingDownload, materialized, evictable, conflicted, blocked };

template <>
struct WireEnumTraits<SyncState> {
  static constexpr std::string_view name = "SyncState";
  static constexpr std::array<std::pair<SyncState, std::string_view>, 9> cases{{
      {SyncState::localOnly, "localOnly"},
      {SyncState::pendingUpload, "pendingUpload"},
      {SyncState::uploading, "uploading"},
      {SyncState::synced, "synced"},
      {SyncState::pendingDownload, "pendingDownload"},
      {SyncState::materialized, "materialized"},
      {SyncState::evictable, "evictable"},
      {SyncState::conflicted, "conflicted"},
      {SyncState::blocked, "blocked"},
  }};
};

}  // namespace kestrova
