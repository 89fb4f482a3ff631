#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cloud/AgentCloudKitDrainStatus.h"
#include "core/cloud/AgentCloudKitSnapshotUploadStatus.h"
#include "agent/common/AgentDiskSpaceStatus.h"
#include "agent/common/AgentIndexStatus.h"
#include "agent/common/AgentLanAPIStatus.h"
#include "agent/common/AgentPowerStatus.h"
#include "agent/common/AgentProviderScanStatus.h"
#include "core/relay/DirectRelayOriginBridgeStatus.h"
#include "agent/common/FileEventMonitorStatus.h"
#include "agent/common/FolderScanSummary.h"
#include "agent/common/ProviderSnapshotStatus.h"
#include "core/snapshot/ProviderSnapshotSyncQueueStatus.h"
#include "agent/common/SelectedRootAccessStatus.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// The agent's description of itself, written to status.json at the end of every tick and
// appended to heartbeat.jsonl. Encoded in agentDocumentFormat(): absent optionals are left out,
// never written as null; decoding requires every required key, accepts only whole-second
// ISO-8601 dates and ignores unknown keys, so a document this encoding produced decodes and
// re-encodes to the same text.
struct AgentStatus {
  static constexpr std::int64_t kSchemaVersion = 1;
  static constexpr std::string_view kLabel = "com.norrit.tovrel.agent";

  std::int64_t schemaVersion = kSchemaVersion;
  std::string label = std::string(kLabel);
  std::int64_t processIdentifier = 0;
  std::string mode;  // an AgentMode's raw value
  Date startedAt;
  Date lastHeartbeatAt;
  std::vector<std::string> selectedRoots;
  FolderScanSummary lastScan = FolderScanSummary::empty();
  std::optional<ProviderSnapshotStatus> providerSnapshot;
  std::optional<ProviderSnapshotSyncQueueStatus> operationQueue;
  std::optional<FileEventMonitorStatus> fileEvents;
  std::optional<AgentProviderScanStatus> lastProviderScan;
  std::optional<std::vector<SelectedRootAccessStatus>> rootAccess;
  std::optional<AgentLanAPIStatus> lanAPI;
  std::optional<DirectRelayOriginBridgeStatus> relayBridge;
  std::optional<AgentIndexStatus> index;
  std::optional<AgentCloudKitSnapshotUploadStatus> cloudKitSnapshotUpload;
  std::optional<AgentCloudKitDrainStatus> cloudKitDrain;
  std::string syncBackend = "local-journal-only";
  bool cloudKitNetworkEnabled = false;
  std::optional<AgentDiskSpaceStatus> disk;
  std::optional<AgentPowerStatus> power;
  // The soft limit of open descriptors the agent runs with (raised to the hard limit at start):
  // what bounds the connections, files and sockets it can hold at once.
  std::optional<std::int64_t> openFileLimit;
  // Why the last tick could not write status.json or heartbeat.jsonl (a full disk, say): readers
  // see in the next record that a tick's report is missing. Absent once a tick wrote both.
  std::optional<std::string> statusWriteError;

  // "local-journal-only" with no feature on; otherwise "local-journal" and each enabled feature
  // ("direct-lan-api", "direct-relay-bridge", "cloudkit-snapshot-upload",
  // "cloudkit-operation-drain", in this order) joined by "+".
  static std::string syncBackendDescription(bool lanAPI, bool relayBridge, bool cloudKitSnapshotUpload,
                                            bool cloudKitDrain);

  // The document's text, exactly as status.json holds it (no trailing line feed).
  std::string encoded() const;
  // Throws JsonError for text that is not such a document.
  static AgentStatus decode(std::string_view text);

  friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};

JsonValue encodeJson(const AgentStatus& status, const JsonFormat& format);
AgentStatus decodeJson(const JsonReader& reader, JsonTag<AgentStatus>);

}  // namespace kestrova
