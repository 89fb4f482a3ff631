/*
 * Loads the checkpoint through a store built for each call and returns one field; load's
 * exceptions pass through uncaught.
 */
#include "agent/runtime/AgentDrainCheckpoint.h"

#include "core/cloud/ProviderSnapshotOperationDrainCheckpointStore.h"

namespace kestrova {

std::int64_t AgentDrainCheckpoint::lastDrainedSequence(const std::filesystem::path& checkpointURL) {
  return ProviderSnapshotOperationDrainCheckpointStore(checkpointURL).load().lastDrainedSequence;
}

}  // namespace kestrova
