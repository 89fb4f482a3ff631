/*
 * Converts one planned sync operation to and from the JSON object that makes up a journal line.
 * Encoding and decoding use the same fourteen keys, so a key renamed on one side must be renamed
 * on the other, or lines already written stop decoding. Neither direction checks the values
 * against each other. The layout of the text, such as date style and key order, comes from the
 * JsonFormat that is passed in.
 */
#include "core/snapshot/ProviderSnapshotSyncOperation.h"

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// The three optional fields go through addIfPresent, so an operation without a parent or hashes
// yields an object without those keys rather than with nulls.
JsonValue encodeJson(const ProviderSnapshotSyncOperation& operation, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("sequence", operation.sequence)
      .add("itemID", operation.itemID)
      .add("rootID", operation.rootID)
      .addIfPresent("parentID", operation.parentID)
      .add("name", operation.name)
      .add("kind", operation.kind)
      .add("type", operation.type)
      .add("baseGeneration", operation.baseGeneration)
      .add("newGeneration", operation.newGeneration)
      .addIfPresent("previousContentHash", operation.previousContentHash)
      .addIfPresent("contentHash", operation.contentHash)
      .add("size", operation.size)
      .add("modifiedAt", operation.modifiedAt)
      .add("createdAt", operation.createdAt)
      .build();
}

// Each field is read into a local first, and a required key that is missing fails the whole
// decode.
ProviderSnapshotSyncOperation decodeJson(const JsonReader& reader, JsonTag<ProviderSnapshotSyncOperation>) {
  auto sequence = reader.decode<std::int64_t>("sequence");
  auto itemID = reader.decode<ItemID>("itemID");
  auto rootID = reader.decode<RootID>("rootID");
  auto parentID = reader.decodeIfPresent<ItemID>("parentID");
  auto name = reader.decode<std::string>("name");
  auto kind = reader.decode<ItemKind>("kind");
  auto type = reader.decode<OperationType>("type");
  auto baseGeneration = reader.decode<SyncGeneration>("baseGeneration");
  auto newGeneration = reader.decode<SyncGeneration>("newGeneration");
  auto previousContentHash = reader.decodeIfPresent<std::string>("previousContentHash");
  auto contentHash = reader.decodeIfPresent<std::string>("contentHash");
  auto size = reader.decode<std::int64_t>("size");
  auto modifiedAt = reader.decode<Date>("modifiedAt");
  auto createdAt = reader.decode<Date>("createdAt");
  // The values are matched to the struct by position, so this order must follow the field order in
  // the header. Swapping the two generations, the two hashes or the two dates would still compile.
  return ProviderSnapshotSyncOperation{sequence,           std::move(itemID),      std::move(rootID),
                                       std::move(parentID), std::move(name),        kind,
                                       type,               baseGeneration,         newGeneration,
                                       std::move(previousContentHash), std::move(contentHash), size,
                                       modifiedAt,         createdAt};
}

}  // namespace kestrova
