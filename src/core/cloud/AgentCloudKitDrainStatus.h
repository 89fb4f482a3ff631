#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/cloud/ProviderSnapshotOperationDrainStatus.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// The latest cloud operation drain (status.json's "cloudKitDrain"); present also when the drain
// is disabled, with backend "disabled". `checkpoint` is absent when its report failed.
struct AgentCloudKitDrainStatus {
  bool enabled = false;
  std::string backend = "disabled";  // or "cloudkit-private-database"
  std::string containerIdentifier;
  std::string originDeviceID;
  bool hasCloudKitContainerEntitlement = false;
  double drainTimeoutSeconds = 0;
  std::optional<ProviderSnapshotOperationDrainStatus> checkpoint;
  std::int64_t drainedOperationCount = 0;
  std::vector<std::string> savedRecordNames;
  std::optional<std::string> lastError;

  friend bool operator==(const AgentCloudKitDrainStatus&, const AgentCloudKitDrainStatus&) = default;
};

JsonValue encodeJson(const AgentCloudKitDrainStatus& status, const JsonFormat& format);
AgentCloudKitDrainStatus decodeJson(const JsonReader& reader, JsonTag<AgentCloudKitDrainStatus>);

}  // namespace kestrova
