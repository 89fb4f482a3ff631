/*
 * Runs one pass that sends queued snapshot operations to the cloud record store and describes the
 * outcome in a status. The queue and checkpoint store are built anew from the configuration on
 * each run, while the pending tally is shared between runs. The status is filled first, then the
 * disabled and refused cases return, and only then is the record store opened and the drain raced
 * against its time-out. Exceptions from that last stage end up as text in the status.
 */
#include "agent/runtime/AgentCloudKitOperationDrainer.h"

#include <exception>
#include <optional>

#include "agent/runtime/AgentCloudKitSupport.h"
#include "agent/runtime/AgentConfiguration.h"
#include "agent/runtime/AgentTimeoutRace.h"
#include "core/cloud/CloudKitProductionDatabase.h"
#include "core/cloud/ProviderSnapshotOperationCloudKitDrain.h"

namespace kestrova {
namespace {

std::optional<ProviderSnapshotOperationDrainStatus> checkpointReport(
    const ProviderSnapshotOperationDrainCheckpointStore& store, const ProviderSnapshotOperationQueue& queue) {
  try {
    return store.status(queue);
  } catch (const std::exception&) {
    return std::nullopt;  // the drain itself reports what is wrong with the files
  }
}

}  // namespace

AgentCloudKitOperationDrainer::AgentCloudKitOperationDrainer(const AgentConfiguration& configuration,
                                                             const Clock& clock, OpenRecordStore openRecordStore,
                                                             std::shared_ptr<ProviderSnapshotOperationDrainPendingTally> pendingTally)
    : configuration_(configuration),
      clock_(clock),
      openRecordStore_(std::move(openRecordStore)),
      pendingTally_(std::move(pendingTally)) {}

AgentCloudKitDrainStatus AgentCloudKitOperationDrainer::run(Date now) const {
  const ProviderSnapshotOperationQueue queue(configuration_.syncOperationQueueFileOrDefault());
  const ProviderSnapshotOperationDrainCheckpointStore store(configuration_.cloudKitDrainCheckpointFileOrDefault(),
                                                            pendingTally_);

  AgentCloudKitDrainStatus status;
  status.enabled = configuration_.cloudKitDrainEnabled;
  status.backend = status.enabled ? "cloudkit-private-database" : "disabled";
  status.containerIdentifier = configuration_.cloudKitContainerIdentifier;
  status.originDeviceID = configuration_.cloudKitOriginDeviceID.rawValue();
  status.hasCloudKitContainerEntitlement = AgentCloudKitSupport::hasCloudKitContainerEntitlement(configuration_);
  status.drainTimeoutSeconds = configuration_.cloudKitDrainTimeout;
  // Read before the two early returns, so a disabled or refused run still reports its checkpoint.
  status.checkpoint = checkpointReport(store, queue);
  if (!status.enabled) return status;
  if (!status.hasCloudKitContainerEntitlement) {
    status.lastError = AgentCloudKitSupport::notSignedText("CloudKit drain", status.containerIdentifier);
    return status;
  }

  // Opening the store lies inside the try as well, so a store that cannot be opened is reported
  // like a failed drain.
  try {
    const CloudKitRuntimeAdapter adapter(
        CloudKitZoneID{std::string(CloudKitSchema::zoneName)},
        configuration_.cloudKitAssetDirectory.value_or(configuration_.stateDirectory / "CloudKitAssets"));
    // Declared before the database and the drain that work on it, so it is destroyed after them.
    const auto recordStore = openRecordStore_();
    CloudKitProductionDatabase database(*recordStore, adapter);
    const ProviderSnapshotOperationCloudKitDrain drain(database, queue, store, configuration_.cloudKitOriginDeviceID);
    // The lambda uses this function's locals by reference. That holds because a drain that runs
    // out of time is stopped and awaited before the race returns.
    const auto result = AgentTimeoutRace::withCloudKitDrainTimeout<ProviderSnapshotOperationDrainResult>(
        configuration_.cloudKitDrainTimeout, [&](std::stop_token stop) { return drain.drain(now, stop); }, clock_);
    // Reached only when the drain returned; after an exception the count and names keep their
    // initial values.
    status.drainedOperationCount = static_cast<std::int64_t>(result.drainedOperations.size());
    status.savedRecordNames = result.savedRecordNames;
  } catch (const std::exception& failure) {
    status.lastError = failure.what();
  }
  // Stands after the catch so that it runs on failure too: the checkpoint may have moved before a
  // time-out was reported.
  status.checkpoint = checkpointReport(store, queue);
  return status;
}

}  // namespace kestrova
