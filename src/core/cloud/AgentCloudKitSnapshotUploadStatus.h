/*
 * Holds the outcome of a snapshot upload as a plain value, with the pair of functions that carry
 * it through JSON.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// The latest cloud snapshot upload (status.json's "cloudKitSnapshotUpload"); present also when
// the upload is disabled, with backend "disabled".
struct AgentCloudKitSnapshotUploadStatus {
  // The defaults together describe a disabled upload: backend "disabled", zero counts, no record
  // names and no error.
  bool enabled = false;
  std::string backend = "disabled";  // or "cloudkit-private-database"
  std::string containerIdentifier;
  std::string originDeviceID;
  bool hasCloudKitContainerEntitlement = false;
  double uploadTimeoutSeconds = 0;
  std::int64_t rootCount = 0;
  std::int64_t itemCount = 0;
  std::int64_t blobCount = 0;
  std::int64_t keyEnvelopeCount = 0;
  std::vector<std::string> savedRecordNames;
  std::optional<std::string> lastError;

  // Compares field by field, so the same record names in another order make two statuses unequal.
  friend bool operator==(const AgentCloudKitSnapshotUploadStatus&, const AgentCloudKitSnapshotUploadStatus&) = default;
};

JsonValue encodeJson(const AgentCloudKitSnapshotUploadStatus& status, const JsonFormat& format);
// Overloads cannot differ by return type alone, so the JsonTag parameter selects this decoder.
AgentCloudKitSnapshotUploadStatus decodeJson(const JsonReader& reader, JsonTag<AgentCloudKitSnapshotUploadStatus>);

}  // namespace kestrova
