#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/runtime/AgentMode.h"
#include "core/records/Identifier.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// The agent role's whole configuration, taken from its argument list (the program path dropped,
// "--run-config" already expanded). parse() walks the list once, left to right: options are
// matched whole and case-sensitively, a value is the next argument whatever it looks like, the
// last option that writes a field wins and list fields grow in argument order. The first unknown
// argument, missing value or refused value throws AgentError and nothing is returned. Problems
// that do not stop start-up are collected in `warnings`, in the order they arose.
//
// Parsing reads the secret files named on the line and nothing else; it creates nothing.
// Paths are absolute: a relative value is resolved against the current directory.
struct AgentConfiguration {
  // What parse() needs from outside the argument list.
  struct Defaults {
    std::filesystem::path supportFolder;  // state folder and roots file are derived from it
    DeviceID originDeviceID;              // the default of cloudKitOriginDeviceID
  };

  struct JournalCompactionPolicy {
    std::int64_t maximumOperationCount = 5000;
    std::int64_t maximumBytes = 8388608;
    friend bool operator==(const JournalCompactionPolicy&, const JournalCompactionPolicy&) = default;
  };

  static AgentConfiguration parse(const std::vector<std::string>& arguments, const Defaults& defaults);

  // How the help shows one option of the table parse() reads. `valueName` is empty for a flag,
  // `defaultValue` empty when there is no default worth showing; `help` is never empty.
  struct OptionHelp {
    std::string name;
    std::string valueName;
    std::string defaultValue;
    std::string help;
  };
  // Every option parse() accepts, in the order the help lists them.
  static std::vector<OptionHelp> optionHelp();
  // One line per option of optionHelp(): "  <name> <value>", padded to a column, then the help
  // and " (default: <value>)" when there is one. Does not depend on the machine or environment.
  static std::string optionHelpText();

  AgentMode mode = AgentMode::run;
  std::filesystem::path stateDirectory;  // support folder + "Agent"
  std::filesystem::path rootsFile;       // support folder + "roots.json"; "--state-dir" does not move it
  std::optional<std::filesystem::path> providerSnapshotDirectory;
  std::optional<std::filesystem::path> syncOperationQueueFile;
  std::vector<std::filesystem::path> directRoots;
  std::optional<std::string> authorizeRootPath;
  std::optional<std::string> authorizeRootInitialPath;
  bool replaceAuthorizedRoots = false;
  double heartbeatInterval = 15;
  double scanInterval = 3600;
  double fileEventLatency = 0.5;
  double fileEventDebounce = 2;
  std::int64_t fileEventFullScanPathThreshold = 512;
  JournalCompactionPolicy journalCompactionPolicy;
  std::optional<std::filesystem::path> itemIdentityStateFile;
  bool cloudKitDrainEnabled = false;
  std::string cloudKitContainerIdentifier = "iCloud.com.norrit.tovrel";
  DeviceID cloudKitOriginDeviceID;
  std::optional<std::filesystem::path> cloudKitDrainCheckpointFile;
  std::optional<std::filesystem::path> cloudKitAssetDirectory;
  double cloudKitDrainTimeout = 30;
  bool cloudKitSnapshotUploadEnabled = false;
  std::optional<std::filesystem::path> cloudKitRootContentKeyFile;
  std::optional<std::filesystem::path> cloudKitWrappedRootKeyFile;
  std::optional<DeviceID> cloudKitRecipientDeviceID;
  std::optional<std::filesystem::path> cloudKitRecipientDeviceRecordFile;
  double cloudKitSnapshotUploadTimeout = 30;
  // The first line of the "--cloudkit-record-store-file" file: "sqlite:<path>" or a PostgreSQL
  // connection URI, which may hold a password; never written to status or logs. Absent: the
  // SQLite store "cloudkit-records.sqlite" in the state folder.
  std::optional<std::string> cloudKitRecordStore;
  bool lanAPIEnabled = false;
  std::string lanAPIHost = "0.0.0.0";
  std::uint16_t lanAPIPort = 8765;
  std::optional<std::string> lanAPIToken;
  std::optional<std::filesystem::path> lanAPITokenFile;  // where the token came from, to name it without showing it
  std::optional<std::string> lanAPIEncryptedSessionID;  // a transport session identifier, never empty
  std::optional<DeviceID> lanAPIMacDeviceID;
  std::optional<DeviceID> lanAPIRecipientDeviceID;
  std::optional<Bytes> lanAPIRecipientPublicKeyRawRepresentation;
  std::optional<Bytes> lanAPIRecipientAgreementPublicKeyRawRepresentation;
  std::optional<Bytes> lanAPIMacPrivateKeyRawRepresentation;
  std::optional<std::filesystem::path> lanAPIMacIdentityKeyFile;
  std::optional<std::filesystem::path> lanAPIDeviceRegistryFile;
  bool lanAPIAllowBearer = false;
  std::vector<std::string> lanAPIPublicEndpoints;  // absolute https URLs with a host, as written
  bool upnpPortMappingEnabled = false;
  std::optional<std::uint16_t> upnpExternalPort;
  bool lanAPIRequiresEncryptedTransport = false;
  double lanAPIOriginReadTimeout = 5;
  // The most bytes one sealed content answer reads into memory (raised to the 1 MiB window phones
  // ask for when set below it); a larger range or whole file is refused with 416.
  std::int64_t lanAPISealedContentMaxBytes = 16 * 1024 * 1024;
  std::optional<std::uint16_t> lanAPIHTTPSPort;
  std::optional<std::filesystem::path> lanAPITLSIdentityPKCS12File;
  std::optional<std::string> lanAPITLSIdentityPassword;
  std::optional<std::string> lanAPITLSCertificateSHA256;
  std::optional<bool> providerSnapshotMaterializeContentOverride;
  std::optional<std::int64_t> providerSnapshotMaxDepth;
  bool lazyIndexEnabled = true;
  std::vector<std::string> indexExcludedNames;
  std::vector<std::string> indexAllowedNames;
  bool fileEventsEnabled = true;
  bool deferInitialScan = false;
  // Off, with a warning, when the base URL is the placeholder of earlier setups
  // (AgentSetupOptions::isPlaceholderRelay); the base URL is then absent too.
  bool relayBridgeEnabled = false;
  std::optional<std::string> relayBridgeBaseURL;  // as written; absent when the text is not a URL
  std::optional<std::string> relayBridgeTunnelID;
  std::optional<DeviceID> relayBridgeTargetDeviceID;
  std::optional<std::string> relayBridgeToken;
  std::optional<std::filesystem::path> relayBridgeTokenFile;
  std::optional<std::filesystem::path> relayEnrollTokenFile;
  std::optional<std::string> relayBridgeLocalOriginBaseURL;  // as written; absent when not a URL
  double relayBridgePollInterval = 0.25;
  double relayBridgeRequestTimeout = 20;
  std::string relayTransport = "longpoll";  // "longpoll" or "websocket"
  std::int64_t diskLowThresholdBytes = 2147483648;
  bool preventIdleSleep = false;
  double sleepCatchUpMargin = 30;  // no option sets it
  std::vector<std::string> warnings;

  // Paths the runtime derives from stateDirectory when no option gave them, so "--state-dir"
  // moves all of them.
  std::filesystem::path providerSnapshotDirectoryOrDefault() const;
  std::filesystem::path syncOperationQueueFileOrDefault() const;
  // Whether the snapshot keeps cached copies of file contents: the override when given, else on
  // exactly when the snapshot is uploaded to the cloud.
  bool materializesSnapshotContents() const {
    return providerSnapshotMaterializeContentOverride.value_or(cloudKitSnapshotUploadEnabled);
  }
  std::filesystem::path itemIdentityStateFileOrDefault() const;
  std::filesystem::path cloudKitDrainCheckpointFileOrDefault() const;

 private:
  explicit AgentConfiguration(const Defaults& defaults);
};

}  // namespace kestrova
