/*
 * Converts the drain status to and from a JSON object. The two functions are mirror images that
 * share nothing but the member names, so a renamed or added field has to change in both, or a
 * written status no longer reads back equal.
 */
#include "core/cloud/AgentCloudKitDrainStatus.h"

namespace kestrova {

// The two optional fields go through addIfPresent, matching decodeIfPresent on the reading side;
// the other members are added even when disabled, empty or zero.
JsonValue encodeJson(const AgentCloudKitDrainStatus& status, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("enabled", status.enabled)
      .add("backend", status.backend)
      .add("containerIdentifier", status.containerIdentifier)
      .add("originDeviceID", status.originDeviceID)
      .add("hasCloudKitContainerEntitlement", status.hasCloudKitContainerEntitlement)
      .add("drainTimeoutSeconds", status.drainTimeoutSeconds)
      .addIfPresent("checkpoint", status.checkpoint)
      .add("drainedOperationCount", status.drainedOperationCount)
      .add("savedRecordNames", status.savedRecordNames)
      .addIfPresent("lastError", status.lastError)
      .build();
}

// Each field is assigned from the reader, so the struct's defaults, such as backend "disabled", do
// not fill in for a member in the returned status.
AgentCloudKitDrainStatus decodeJson(const JsonReader& reader, JsonTag<AgentCloudKitDrainStatus>) {
  AgentCloudKitDrainStatus status;
  status.enabled = reader.decode<bool>("enabled");
  status.backend = reader.decode<std::string>("backend");
  status.containerIdentifier = reader.decode<std::string>("containerIdentifier");
  status.originDeviceID = reader.decode<std::string>("originDeviceID");
  status.hasCloudKitContainerEntitlement = reader.decode<bool>("hasCloudKitContainerEntitlement");
  status.drainTimeoutSeconds = reader.decode<double>("drainTimeoutSeconds");
  status.checkpoint = reader.decodeIfPresent<ProviderSnapshotOperationDrainStatus>("checkpoint");
  status.drainedOperationCount = reader.decode<std::int64_t>("drainedOperationCount");
  status.savedRecordNames = reader.decode<std::vector<std::string>>("savedRecordNames");
  status.lastError = reader.decodeIfPresent<std::string>("lastError");
  return status;
}

}  // namespace kestrova
