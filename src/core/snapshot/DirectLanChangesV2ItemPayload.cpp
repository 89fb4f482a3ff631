/*
 * Builds the entries of a change-feed body and carries them to and from JSON. Two sources fill the
 * same flat struct: a snapshot item, for which the caller supplies sequence and operation type,
 * and a journal operation, which brings its own. IDs, enums and the generation are flattened to
 * plain strings and numbers here, so the JSON functions work on simple values. A new field needs a
 * line in encodeJson, in decodeJson and in each factory that can fill it.
 */
#include "core/snapshot/DirectLanChangesV2ItemPayload.h"

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

DirectLanChangesV2ItemPayload DirectLanChangesV2ItemPayload::from(const ProviderItemSnapshot& item, std::int64_t sequence,
                                                                  std::string operationType) {
  DirectLanChangesV2ItemPayload entry;
  entry.itemID = item.itemID.rawValue();
  // Tested first because reading through an empty optional is undefined; without a parent the
  // field stays absent.
  if (item.parentID) entry.parentID = item.parentID->rawValue();
  entry.rootID = item.rootID.rawValue();
  entry.name = item.name;
  entry.kind = std::string(rawValue(item.kind));
  entry.size = item.size;
  entry.modifiedAt = item.modifiedAt;
  entry.contentHash = item.contentHash;
  entry.generation = item.generation.value;
  // Copied as it stands, so an item that carries a deletion time keeps it in its entry.
  entry.deletedAt = item.deletedAt;
  entry.syncState = std::string(rawValue(item.syncState));
  entry.sequence = sequence;
  // Taken from the caller unchecked, whereas the journal overload derives the text from the
  // operation's own type.
  entry.operationType = std::move(operationType);
  return entry;
}

DirectLanChangesV2ItemPayload DirectLanChangesV2ItemPayload::from(const ProviderSnapshotSyncOperation& operation) {
  DirectLanChangesV2ItemPayload entry;
  entry.itemID = operation.itemID.rawValue();
  if (operation.parentID) entry.parentID = operation.parentID->rawValue();
  entry.rootID = operation.rootID.rawValue();
  entry.name = operation.name;
  entry.kind = std::string(rawValue(operation.kind));
  entry.size = operation.size;
  entry.modifiedAt = operation.modifiedAt;
  entry.contentHash = operation.contentHash;
  // The generation after the change: an operation whose newGeneration is 5 gives an entry with 5.
  entry.generation = operation.newGeneration.value;
  entry.sequence = operation.sequence;
  entry.operationType = std::string(rawValue(operation.type));
  return entry;
}

// The key texts must match those in decodeJson letter for letter, since nothing else ties the two
// together.
JsonValue encodeJson(const DirectLanChangesV2ItemPayload& item, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("itemID", item.itemID)
      .addIfPresent("parentID", item.parentID)
      .add("rootID", item.rootID)
      .add("name", item.name)
      .add("kind", item.kind)
      .add("size", item.size)
      .add("modifiedAt", item.modifiedAt)
      .addIfPresent("contentHash", item.contentHash)
      .add("generation", item.generation)
      .addIfPresent("deletedAt", item.deletedAt)
      .addIfPresent("syncState", item.syncState)
      .add("sequence", item.sequence)
      .add("operationType", item.operationType)
      .build();
}

DirectLanChangesV2ItemPayload decodeJson(const JsonReader& reader, JsonTag<DirectLanChangesV2ItemPayload>) {
  DirectLanChangesV2ItemPayload item;
  item.itemID = reader.decode<std::string>("itemID");
  // decodeIfPresent goes with the keys that encodeJson may leave out; using decode here would make
  // them required.
  item.parentID = reader.decodeIfPresent<std::string>("parentID");
  item.rootID = reader.decode<std::string>("rootID");
  item.name = reader.decode<std::string>("name");
  item.kind = reader.decode<std::string>("kind");
  item.size = reader.decode<std::int64_t>("size");
  item.modifiedAt = reader.decode<Date>("modifiedAt");
  item.contentHash = reader.decodeIfPresent<std::string>("contentHash");
  item.generation = reader.decode<std::int64_t>("generation");
  item.deletedAt = reader.decodeIfPresent<Date>("deletedAt");
  item.syncState = reader.decodeIfPresent<std::string>("syncState");
  item.sequence = reader.decode<std::int64_t>("sequence");
  item.operationType = reader.decode<std::string>("operationType");
  return item;
}

}  // namespace kestrova
