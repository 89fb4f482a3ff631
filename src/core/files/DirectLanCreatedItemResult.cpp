/*
 * Writes the answer for a newly created item as JSON and reads it back. Both functions name the
 * same nine keys, so a key renamed in one must be renamed in the other.
 */
#include "core/files/DirectLanCreatedItemResult.h"

#include "platform/json/JsonObjectBuilder.h"

namespace kestrova {

// A folder's answer has no contentHash key, but its size is still written, as 0.
JsonValue encodeJson(const DirectLanCreatedItemResult& result, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("status", result.status)
      .add("itemID", result.itemID)
      .add("parentID", result.parentID)
      .add("name", result.name)
      .add("kind", result.kind)
      .add("size", result.size)
      .addIfPresent("contentHash", result.contentHash)
      .add("updatedAt", result.updatedAt)
      .addIfPresent("authorizedDeviceID", result.authorizedDeviceID)
      .build();
}

DirectLanCreatedItemResult decodeJson(const JsonReader& reader, JsonTag<DirectLanCreatedItemResult>) {
  // The initialisers must stay in the struct's field order, as C++20 demands. status is taken as
  // sent, without a comparison with createdStatus.
  return DirectLanCreatedItemResult{
      .status = reader.decode<std::string>("status"),
      .itemID = reader.decode<ItemID>("itemID"),
      .parentID = reader.decode<ItemID>("parentID"),
      .name = reader.decode<std::string>("name"),
      .kind = reader.decode<ItemKind>("kind"),
      .size = reader.decode<std::int64_t>("size"),
      .contentHash = reader.decodeIfPresent<std::string>("contentHash"),
      .updatedAt = reader.decode<Date>("updatedAt"),
      .authorizedDeviceID = reader.decodeIfPresent<std::string>("authorizedDeviceID"),
  };
}

}  // namespace kestrova
