/*
 * Builds the drain checkpoint and converts it to and from JSON. make and decodeJson both refuse a
 * negative sequence, each with its own exception type. Only make sorts the names, so a checkpoint
 * read from a file with another name order compares unequal to one made from the same names.
 */
#include "core/cloud/ProviderSnapshotOperationDrainCheckpoint.h"

#include <algorithm>
#include <stdexcept>

#include "platform/json/JsonError.h"

namespace kestrova {

ProviderSnapshotOperationDrainCheckpoint ProviderSnapshotOperationDrainCheckpoint::make(
    std::int64_t schemaVersion, std::int64_t lastDrainedSequence, std::optional<Date> lastDrainedAt,
    std::vector<std::string> lastSavedRecordNames) {
  if (lastDrainedSequence < 0) throw std::invalid_argument("a drained sequence is never negative");
  // Equality compares the names position by position, so sorting makes the order in which they
  // were confirmed irrelevant: {b, a} and {a, b} both become {a, b}. Duplicates are kept.
  std::sort(lastSavedRecordNames.begin(), lastSavedRecordNames.end());
  ProviderSnapshotOperationDrainCheckpoint checkpoint;
  checkpoint.schemaVersion = schemaVersion;
  checkpoint.lastDrainedSequence = lastDrainedSequence;
  checkpoint.lastDrainedAt = lastDrainedAt;
  checkpoint.lastSavedRecordNames = std::move(lastSavedRecordNames);
  return checkpoint;
}

JsonValue encodeJson(const ProviderSnapshotOperationDrainCheckpoint& checkpoint, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .addIfPresent("lastDrainedAt", checkpoint.lastDrainedAt)
      .add("lastDrainedSequence", checkpoint.lastDrainedSequence)
      .add("lastSavedRecordNames", checkpoint.lastSavedRecordNames)
      .add("schemaVersion", checkpoint.schemaVersion)
      .build();
}

ProviderSnapshotOperationDrainCheckpoint decodeJson(const JsonReader& reader,
                                                    JsonTag<ProviderSnapshotOperationDrainCheckpoint>) {
  ProviderSnapshotOperationDrainCheckpoint checkpoint;
  checkpoint.schemaVersion = reader.decode<std::int64_t>("schemaVersion");
  // Kept as a reader of its own so that the range error below can carry the coding path of this
  // key rather than that of the enclosing object.
  const JsonReader sequence = reader["lastDrainedSequence"];
  checkpoint.lastDrainedSequence = sequence.get<std::int64_t>();
  if (checkpoint.lastDrainedSequence < 0) {
    throw JsonError(JsonError::Kind::dataCorrupted, sequence.codingPath(), "a drained sequence is never negative");
  }
  checkpoint.lastDrainedAt = reader.decodeIfPresent<Date>("lastDrainedAt");
  checkpoint.lastSavedRecordNames = reader.decode<std::vector<std::string>>("lastSavedRecordNames");
  return checkpoint;
}

}  // namespace kestrova
