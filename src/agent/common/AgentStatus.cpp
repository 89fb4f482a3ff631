/*
 * Turns the agent's status into document text and back, and names the active sync features. Text
 * conversion goes through one shared document format in both directions, then through the
 * field-by-field encoder and decoder below. Nested blocks are converted by their own types'
 * overloads, so this code settles only the top-level keys and which of them may be missing.
 */
#include "agent/common/AgentStatus.h"

#include "agent/common/AgentDocumentFormat.h"
#include "platform/json/Json.h"

namespace kestrova {

// LAN API and drain on, for instance, give
// "local-journal+direct-lan-api+cloudkit-operation-drain". The order of the tests fixes the order
// of the names, so equal settings give equal text.
std::string AgentStatus::syncBackendDescription(bool lanAPI, bool relayBridge, bool cloudKitSnapshotUpload,
                                                bool cloudKitDrain) {
  std::string description = "local-journal";
  if (lanAPI) description += "+direct-lan-api";
  if (relayBridge) description += "+direct-relay-bridge";
  if (cloudKitSnapshotUpload) description += "+cloudkit-snapshot-upload";
  if (cloudKitDrain) description += "+cloudkit-operation-drain";
  // The text is still the bare prefix only when no feature was appended, and only then does it
  // become the "-only" form.
  return description == "local-journal" ? "local-journal-only" : description;
}

// Must use the same format as decode(), or dates written here might not be read back.
std::string AgentStatus::encoded() const { return Json::encode(*this, agentDocumentFormat()); }

AgentStatus AgentStatus::decode(std::string_view text) { return Json::decode<AgentStatus>(text, agentDocumentFormat()); }

// A new field needs a line here, one in decodeJson and a member in the struct. Since decoding
// ignores unknown keys, a key added only here would vanish without an error when a document is
// read and written again.
JsonValue encodeJson(const AgentStatus& status, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("schemaVersion", status.schemaVersion)
      .add("label", status.label)
      .add("processIdentifier", status.processIdentifier)
      .add("mode", status.mode)
      .add("startedAt", status.startedAt)
      .add("lastHeartbeatAt", status.lastHeartbeatAt)
      .add("selectedRoots", status.selectedRoots)
      .add("lastScan", status.lastScan)
      .addIfPresent("providerSnapshot", status.providerSnapshot)
      .addIfPresent("operationQueue", status.operationQueue)
      .addIfPresent("fileEvents", status.fileEvents)
      .addIfPresent("lastProviderScan", status.lastProviderScan)
      .addIfPresent("rootAccess", status.rootAccess)
      .addIfPresent("lanAPI", status.lanAPI)
      .addIfPresent("relayBridge", status.relayBridge)
      .addIfPresent("index", status.index)
      .addIfPresent("cloudKitSnapshotUpload", status.cloudKitSnapshotUpload)
      .addIfPresent("cloudKitDrain", status.cloudKitDrain)
      .add("syncBackend", status.syncBackend)
      .add("cloudKitNetworkEnabled", status.cloudKitNetworkEnabled)
      .addIfPresent("disk", status.disk)
      .addIfPresent("power", status.power)
      .addIfPresent("openFileLimit", status.openFileLimit)
      .addIfPresent("statusWriteError", status.statusWriteError)
      .build();
}

// The defaults set in the struct do not stand in for missing required keys: a document without
// "syncBackend" is refused rather than read as "local-journal-only". Optional blocks stay empty
// when their key is absent, so a later field should be optional if older documents must still
// load.
AgentStatus decodeJson(const JsonReader& reader, JsonTag<AgentStatus>) {
  AgentStatus status;
  // Copied without comparing it to kSchemaVersion, so a caller that cares about the version has to
  // check it.
  status.schemaVersion = reader.decode<std::int64_t>("schemaVersion");
  status.label = reader.decode<std::string>("label");
  status.processIdentifier = reader.decode<std::int64_t>("processIdentifier");
  status.mode = reader.decode<std::string>("mode");
  status.startedAt = reader.decode<Date>("startedAt");
  status.lastHeartbeatAt = reader.decode<Date>("lastHeartbeatAt");
  status.selectedRoots = reader.decode<std::vector<std::string>>("selectedRoots");
  status.lastScan = reader.decode<FolderScanSummary>("lastScan");
  status.providerSnapshot = reader.decodeIfPresent<ProviderSnapshotStatus>("providerSnapshot");
  status.operationQueue = reader.decodeIfPresent<ProviderSnapshotSyncQueueStatus>("operationQueue");
  status.fileEvents = reader.decodeIfPresent<FileEventMonitorStatus>("fileEvents");
  status.lastProviderScan = reader.decodeIfPresent<AgentProviderScanStatus>("lastProviderScan");
  status.rootAccess = reader.decodeIfPresent<std::vector<SelectedRootAccessStatus>>("rootAccess");
  status.lanAPI = reader.decodeIfPresent<AgentLanAPIStatus>("lanAPI");
  status.relayBridge = reader.decodeIfPresent<DirectRelayOriginBridgeStatus>("relayBridge");
  status.index = reader.decodeIfPresent<AgentIndexStatus>("index");
  status.cloudKitSnapshotUpload = reader.decodeIfPresent<AgentCloudKitSnapshotUploadStatus>("cloudKitSnapshotUpload");
  status.cloudKitDrain = reader.decodeIfPresent<AgentCloudKitDrainStatus>("cloudKitDrain");
  status.syncBackend = reader.decode<std::string>("syncBackend");
  status.cloudKitNetworkEnabled = reader.decode<bool>("cloudKitNetworkEnabled");
  status.disk = reader.decodeIfPresent<AgentDiskSpaceStatus>("disk");
  status.power = reader.decodeIfPresent<AgentPowerStatus>("power");
  status.openFileLimit = reader.decodeIfPresent<std::int64_t>("openFileLimit");
  status.statusWriteError = reader.decodeIfPresent<std::string>("statusWriteError");
  return status;
}

}  // namespace kestrova
