#include "core/cloud/ProviderSnapshotOperationDrainCheckpointStore.h"

#include <algorithm>

#include "platform/files/AtomicFile.h"
#include "platform/files/FolderMaker.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"
#include "platform/json/JsonError.h"

namespace kestrova {
namespace {

JsonFormat checkpointFormat() {
  JsonFormat format;
  format.dates = JsonDateStyle::iso8601;
  format.pretty = true;
  format.sortedKeys = true;
  return format;
}

}  // namespace

ProviderSnapshotOperationDrainCheckpointStore::ProviderSnapshotOperationDrainCheckpointStore(
    std::filesystem::path checkpointURL)
    : checkpointURL_(std::move(checkpointURL)) {}

ProviderSnapshotOperationDrainCheckpoint ProviderSnapshotOperationDrainCheckpointStore::load() const {
  const auto text = WholeFile::readIfExists(checkpointURL_);
  if (!text) return ProviderSnapshotOperationDrainCheckpoint{};
  try {
    return Json::decode<ProviderSnapshotOperationDrainCheckpoint>(*text, checkpointFormat());
  } catch (const JsonError& error) {
    throw JsonError(error.kind(), error.codingPath(),
                    "the drain checkpoint " + checkpointURL_.string() + " is damaged: " + error.description());
  }
}

void ProviderSnapshotOperationDrainCheckpointStore::save(const ProviderSnapshotOperationDrainCheckpoint& checkpoint) const {
  if (checkpointURL_.has_parent_path()) FolderMaker::createWithParents(checkpointURL_.parent_path(), 0700);
  AtomicFile::write(checkpointURL_, Json::encode(checkpoint, checkpointFormat()), 0600);
}

ProviderSnapshotOperationDrainStatus ProviderSnapshotOperationDrainCheckpointStore::status(
    const ProviderSnapshotOperationQueue& queue) const {
  const ProviderSnapshotOperationDrainCheckpoint checkpoint = load();
  const auto operations = queue.readAll();
  ProviderSnapshotOperationDrainStatus status;
  status.checkpointPath = checkpointURL_.string();
  status.lastDrainedSequence = checkpoint.lastDrainedSequence;
  status.pendingOperationCount = std::count_if(operations.begin(), operations.end(), [&](const auto& operation) {
    return operation.sequence > checkpoint.lastDrainedSequence;
  });
  status.lastDrainedAt = checkpoint.lastDrainedAt;
  return status;
}

}  // namespace kestrova
