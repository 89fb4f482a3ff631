/*
 * Sends one exported snapshot to the cloud record store, with the root content key wrapped for a
 * receiving device. A run fills a base status, returns early on the refusals, then reads the key,
 * opens the store, finds the recipient, builds the upload and saves it. The builder asks back for
 * key material through a callback, which either passes on a wrapped key read from a file or seals
 * the key for the recipient. Exceptions from the key reading onwards become the status's error
 * text.
 */
#include "agent/runtime/AgentCloudKitSnapshotUploader.h"

#include <algorithm>

#include "agent/common/AgentError.h"
#include "agent/runtime/AgentCloudKitSupport.h"
#include "agent/runtime/AgentConfiguration.h"
#include "agent/runtime/AgentTimeoutRace.h"
#include "core/cloud/CloudKitSnapshotExchange.h"
#include "core/cloud/ProviderSnapshotCloudKitUploadBuilder.h"
#include "core/transport/RootContentKeyEnvelopeCrypto.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace {

// Goes into both the envelope ID and the key material, which must name the same version.
constexpr std::int64_t kKeyVersion = 1;

// Both conditions are needed: a "self" device on another platform is passed over, and so is a
// phone with any other trust state.
bool isTrustedPhone(const DeviceRecord& device) {
  return device.trustState == "self" && (device.platform == PlatformKind::iPhone || device.platform == PlatformKind::iPad);
}

}  // namespace

AgentCloudKitSnapshotUploader::AgentCloudKitSnapshotUploader(const AgentConfiguration& configuration,
                                                             const Clock& clock, OpenRecordStore openRecordStore)
    : configuration_(configuration), clock_(clock), openRecordStore_(std::move(openRecordStore)) {}

AgentCloudKitSnapshotUploadStatus AgentCloudKitSnapshotUploader::baseStatus() const {
  AgentCloudKitSnapshotUploadStatus status;
  status.enabled = configuration_.cloudKitSnapshotUploadEnabled;
  status.backend = status.enabled ? "cloudkit-private-database" : "disabled";
  status.containerIdentifier = configuration_.cloudKitContainerIdentifier;
  status.originDeviceID = configuration_.cloudKitOriginDeviceID.rawValue();
  status.hasCloudKitContainerEntitlement = AgentCloudKitSupport::hasCloudKitContainerEntitlement(configuration_);
  status.uploadTimeoutSeconds = configuration_.cloudKitSnapshotUploadTimeout;
  return status;
}

// The order of the rules matters: the two configured files are looked at first, so the store is
// queried only when neither is set.
std::optional<DeviceRecord> AgentCloudKitSnapshotUploader::recipientDevice(CloudKitProductionDatabase& database) const {
  if (configuration_.cloudKitRecipientDeviceRecordFile) {
    return Json::decode<DeviceRecord>(WholeFile::read(*configuration_.cloudKitRecipientDeviceRecordFile), JsonFormat{});
  }
  // The key in that file is wrapped already, so no device is needed to seal it for.
  if (configuration_.cloudKitWrappedRootKeyFile) return std::nullopt;
  const auto payloads = AgentTimeoutRace::withCloudKitSnapshotUploadTimeout<std::vector<CloudRecordPayload>>(
      configuration_.cloudKitSnapshotUploadTimeout,
      [&](std::stop_token stop) { return database.fetch({CloudKitSchema::RecordType::device}, stop); }, clock_);
  const CloudKitRecordMapper mapper;
  std::vector<DeviceRecord> candidates;
  for (const auto& payload : payloads) {
    if (payload.recordType != CloudKitSchema::RecordType::device) continue;
    // Mapping comes before the filter, so a malformed record throws even if it belongs to a device
    // that would not have been chosen.
    auto device = mapper.device(payload);
    const auto& wanted = configuration_.cloudKitRecipientDeviceID;
    if ((!wanted || *wanted == device.deviceID) && isTrustedPhone(device)) candidates.push_back(std::move(device));
  }
  // Descending by lastSeenAt, so the front is the device seen last; the stable sort lets the
  // store's order decide between equal times.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const DeviceRecord& left, const DeviceRecord& right) { return left.lastSeenAt > right.lastSeenAt; });
  if (candidates.empty()) return std::nullopt;
  return std::move(candidates.front());
}

AgentCloudKitSnapshotUploadStatus AgentCloudKitSnapshotUploader::run(const ProviderSnapshot* snapshot,
                                                                     const std::filesystem::path& snapshotDirectory) const {
  AgentCloudKitSnapshotUploadStatus status = baseStatus();
  if (!status.enabled) return status;
  // This return also guards the catch block below, which dereferences the snapshot for its counts.
  if (snapshot == nullptr) {
    status.lastError = "CloudKit snapshot upload requested but no fresh ProviderSnapshot was exported in this tick";
    return status;
  }
  if (!status.hasCloudKitContainerEntitlement) {
    status.lastError = AgentCloudKitSupport::notSignedText("CloudKit snapshot upload", status.containerIdentifier);
    return status;
  }
  if (!configuration_.cloudKitRootContentKeyFile) {
    status.lastError = "CloudKit snapshot upload requested but --cloudkit-root-content-key-file is missing";
    return status;
  }
  try {
    // The RootContentKey constructor refuses a key that is not 32 bytes, and as this comes first
    // in the try, a bad key file fails the run before the store is opened.
    const RootContentKey rootContentKey(AgentCloudKitSupport::readRootContentKey(*configuration_.cloudKitRootContentKeyFile));
    const CloudKitRuntimeAdapter adapter(CloudKitZoneID{std::string(CloudKitSchema::zoneName)},
                                         configuration_.cloudKitAssetDirectory.value_or(
                                             configuration_.stateDirectory / "CloudKitAssets"));
    const auto store = openRecordStore_();
    CloudKitProductionDatabase database(*store, adapter);
    // Looked up once for the whole upload, so the envelopes sealed below are all for the same
    // device.
    const auto recipient = recipientDevice(database);
    std::optional<Bytes> wrappedKeyFromFile;
    if (configuration_.cloudKitWrappedRootKeyFile) {
      wrappedKeyFromFile = bytesOf(WholeFile::read(*configuration_.cloudKitWrappedRootKeyFile));
    }

    const auto keyMaterial = [&](const ProviderRootSnapshot& root) {
      // The wrapped key wins even when a Device record file gave a recipient as well; the device
      // ID then comes from the configuration and not from that record.
      if (wrappedKeyFromFile) {
        return ProviderSnapshotRootKeyMaterial(rootContentKey, *wrappedKeyFromFile,
                                               configuration_.cloudKitRecipientDeviceID, kKeyVersion);
      }
      // Thrown from inside the builder's call, and so caught below like other failures; a missing
      // recipient matters only once a root's key is asked for.
      if (!recipient) throw AgentError::cloudKitSnapshotUploadMissingRecipientDevice();
      // The ID is derived from the root and the key version, so each root gets an envelope of its
      // own although the content key is the same for all.
      const auto envelopeID = ProviderSnapshotCloudKitUploadBuilder::keyEnvelopeID(root.rootID, kKeyVersion);
      return ProviderSnapshotRootKeyMaterial(
          rootContentKey,
          RootContentKeyEnvelopeCrypto::seal(rootContentKey, envelopeID, root.rootID, recipient->deviceID,
                                             ByteView(recipient->publicKey)),
          recipient->deviceID, kKeyVersion);
    };
    const ProviderSnapshotCloudKitUploadBuilder builder(adapter.assetDirectory());
    // The whole upload is built before the save starts, so a failure here, such as a missing
    // cached file, leaves the store's earlier snapshot as it was.
    const auto upload = builder.build(*snapshot, snapshotDirectory, configuration_.cloudKitOriginDeviceID, keyMaterial);
    const auto payloads = CloudKitSnapshotExchange().payloads(upload);
    // A second time-out of full length: time spent on the device lookup does not shorten the save.
    const auto saved = AgentTimeoutRace::withCloudKitSnapshotUploadTimeout<std::vector<CloudRecordPayload>>(
        configuration_.cloudKitSnapshotUploadTimeout,
        [&](std::stop_token stop) { return database.saveReplacingSnapshot(payloads, stop); }, clock_);

    status.rootCount = static_cast<std::int64_t>(upload.roots.size());
    status.itemCount = static_cast<std::int64_t>(upload.items.size());
    status.blobCount = static_cast<std::int64_t>(upload.blobs.size());
    status.keyEnvelopeCount = static_cast<std::int64_t>(upload.keyEnvelopes.size());
    status.savedRecordNames.reserve(saved.size());
    for (const auto& payload : saved) status.savedRecordNames.push_back(payload.recordName);
    // Sorted so that the reported names do not depend on the order in which the store returned
    // them.
    std::sort(status.savedRecordNames.begin(), status.savedRecordNames.end());
  } catch (const std::exception& failure) {
    // The upload is out of scope here and may not have been built, so the counts come from the
    // snapshot; blob and envelope counts are left as they were.
    status.rootCount = static_cast<std::int64_t>(snapshot->roots.size());
    status.itemCount = static_cast<std::int64_t>(snapshot->items.size());
    status.lastError = failure.what();
  }
  return status;
}

}  // namespace kestrova
