#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/v3/V3IndexStatus.h"
#include "platform/encoding/Uuid.h"
#include "platform/time/Date.h"

namespace kestrova {

class SQLiteProviderLocalIndex;

// The file-provider side's state as the app reads it from fileName inside the shared container.
//
// JSON (providerFileFormat): keys are the field names; the five optional fields are left out when
// absent (never null) and read as absent when missing or null; "completedRequestIDs" is always
// written, [] when empty; unknown keys are ignored.
struct ProviderStatus {
  static constexpr std::string_view fileName = "provider-status.json";

  Date updatedAt;
  std::optional<Date> lastPullAt;
  std::optional<std::string> lastPullError;
  std::optional<std::string> serverAnchor;
  std::int64_t knownItemCount = 0;
  std::int64_t listedFolderCount = 0;
  std::optional<std::string> routeKind;
  std::optional<V3IndexStatus> originIndex;
  std::vector<Uuid> completedRequestIDs;
  bool needsRepair = false;

  // Makes `requestIDs` the newest completed requests, in their order: each is first taken out of
  // the list, so a request completed again moves to the newest end. Then the oldest are dropped
  // until at most `limit` remain; a limit of 0 or below empties the list.
  void recordCompleted(const std::vector<Uuid>& requestIDs, std::int64_t limit);
  // Copies the index's counts and server anchor (its text, or nothing). Throws the index's error,
  // and then changes nothing.
  void refresh(const SQLiteProviderLocalIndex& index);

  friend bool operator==(const ProviderStatus&, const ProviderStatus&) = default;
};

JsonValue encodeJson(const ProviderStatus& status, const JsonFormat& format);
ProviderStatus decodeJson(const JsonReader& reader, JsonTag<ProviderStatus>);

}  // namespace kestrova
