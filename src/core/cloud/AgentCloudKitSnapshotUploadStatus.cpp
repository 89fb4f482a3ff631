/*
 * Converts the snapshot upload status to and from a JSON object. Writer and reader have to agree
 * on each member name and on which members are optional; a change to one side alone breaks the
 * round trip of a stored status.
 */
#include "core/cloud/AgentCloudKitSnapshotUploadStatus.h"

namespace kestrova {

// Only lastError is added conditionally. The counts and the record names are written even when
// zero or empty, because the reader asks for them with decode and not decodeIfPresent.
JsonValue encodeJson(const AgentCloudKitSnapshotUploadStatus& status, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("enabled", status.enabled)
      .add("backend", status.backend)
      .add("containerIdentifier", status.containerIdentifier)
      .add("originDeviceID", status.originDeviceID)
      .add("hasCloudKitContainerEntitlement", status.hasCloudKitContainerEntitlement)
      .add("uploadTimeoutSeconds", status.uploadTimeoutSeconds)
      .add("rootCount", status.rootCount)
      .add("itemCount", status.itemCount)
      .add("blobCount", status.blobCount)
      .add("keyEnvelopeCount", status.keyEnvelopeCount)
      .add("savedRecordNames", status.savedRecordNames)
      .addIfPresent("lastError", status.lastError)
      .build();
}

// Starts from a default status and overwrites each field, so none of the defaults shows through in
// the result.
AgentCloudKitSnapshotUploadStatus decodeJson(const JsonReader& reader, JsonTag<AgentCloudKitSnapshotUploadStatus>) {
  AgentCloudKitSnapshotUploadStatus status;
  status.enabled = reader.decode<bool>("enabled");
  status.backend = reader.decode<std::string>("backend");
  status.containerIdentifier = reader.decode<std::string>("containerIdentifier");
  status.originDeviceID = reader.decode<std::string>("originDeviceID");
  status.hasCloudKitContainerEntitlement = reader.decode<bool>("hasCloudKitContainerEntitlement");
  status.uploadTimeoutSeconds = reader.decode<double>("uploadTimeoutSeconds");
  // The counts are read as std::int64_t, the width of their fields, so no value is narrowed on the
  // way in.
  status.rootCount = reader.decode<std::int64_t>("rootCount");
  status.itemCount = reader.decode<std::int64_t>("itemCount");
  status.blobCount = reader.decode<std::int64_t>("blobCount");
  status.keyEnvelopeCount = reader.decode<std::int64_t>("keyEnvelopeCount");
  status.savedRecordNames = reader.decode<std::vector<std::string>>("savedRecordNames");
  status.lastError = reader.decodeIfPresent<std::string>("lastError");
  return status;
}

}  // namespace kestrova
