/*
 * Defines the JSON answer for a snapshot refresh as a plain value: built from a provider status,
 * encoded for sending, and decoded back into an equal type for comparison.
 */
#pragma once

#include <cstdint>
#include <string>

#include "agent/common/ProviderSnapshotStatus.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// The answer of POST "/kestrova/v1/snapshot/refresh": the counts of the snapshot just exported.
// Every key is required.
struct LanAPISnapshotRefreshPayload {
  // Holds for a payload built by from(), which does not set it; decodeJson overwrites it with the
  // text received.
  std::string status = "refreshed";
  std::string snapshotPath;
  Date generatedAt;
  std::int64_t rootCount = 0;
  std::int64_t itemCount = 0;
  std::int64_t cachedFileCount = 0;
  std::int64_t unavailableRootCount = 0;
  std::int64_t skippedItemCount = 0;

  static LanAPISnapshotRefreshPayload from(const ProviderSnapshotStatus& refreshed);

  friend bool operator==(const LanAPISnapshotRefreshPayload&, const LanAPISnapshotRefreshPayload&) = default;
};

JsonValue encodeJson(const LanAPISnapshotRefreshPayload& payload, const JsonFormat& format);
LanAPISnapshotRefreshPayload decodeJson(const JsonReader& reader, JsonTag<LanAPISnapshotRefreshPayload>);

}  // namespace kestrova
