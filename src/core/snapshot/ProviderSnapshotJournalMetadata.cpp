/*
 * Converts the journal's metadata to and from JSON and forms the text that identifies a journal's
 * epoch. The encoder and decoder must use the same keys and agree on which are optional.
 */
#include "core/snapshot/ProviderSnapshotJournalMetadata.h"

#include "platform/crypto/SecureRandom.h"
#include "platform/encoding/Hex.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// Two journals that are both at epoch 3 still get different texts, as "3-" is followed by each
// one's own lineage.
std::string ProviderSnapshotJournalMetadata::journalEpoch() const {
  return std::to_string(epoch) + "-" + lineage;
}

// Eight random bytes give 16 hex characters.
std::string ProviderSnapshotJournalMetadata::newLineage() { return Hex::encode(SecureRandom::bytes(8)); }

// An absent optional value leaves its key out.
JsonValue encodeJson(const ProviderSnapshotJournalMetadata& metadata, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("version", metadata.version)
      .add("lineage", metadata.lineage)
      .add("epoch", metadata.epoch)
      .add("floorSequence", metadata.floorSequence)
      .add("createdAt", metadata.createdAt)
      .addIfPresent("compactedAt", metadata.compactedAt)
      .addIfPresent("committedSequence", metadata.committedSequence)
      .build();
}

// A missing compactedAt or committedSequence reads back as none; version is read without being
// checked here.
ProviderSnapshotJournalMetadata decodeJson(const JsonReader& reader, JsonTag<ProviderSnapshotJournalMetadata>) {
  ProviderSnapshotJournalMetadata metadata;
  metadata.version = reader.decode<int>("version");
  metadata.lineage = reader.decode<std::string>("lineage");
  metadata.epoch = reader.decode<std::int64_t>("epoch");
  metadata.floorSequence = reader.decode<std::int64_t>("floorSequence");
  metadata.createdAt = reader.decode<Date>("createdAt");
  metadata.compactedAt = reader.decodeIfPresent<Date>("compactedAt");
  metadata.committedSequence = reader.decodeIfPresent<std::int64_t>("committedSequence");
  return metadata;
}

}  // namespace kestrova
