/*
 * Writes the answer for a moved or renamed item as JSON and reads it back under the same keys.
 */
#include "core/files/DirectLanMovedItemResult.h"

#include "platform/json/JsonObjectBuilder.h"

namespace kestrova {

// parentID and name are both written for a pure rename or a pure move too, so a reader need not
// know which of the two changed.
JsonValue encodeJson(const DirectLanMovedItemResult& result, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("status", result.status)
      .add("itemID", result.itemID)
      .add("parentID", result.parentID)
      .add("name", result.name)
      .add("updatedAt", result.updatedAt)
      .addIfPresent("authorizedDeviceID", result.authorizedDeviceID)
      .addIfPresent("effect", result.effect)
      .build();
}

DirectLanMovedItemResult decodeJson(const JsonReader& reader, JsonTag<DirectLanMovedItemResult>) {
  // An answer without effect still decodes, with the field left empty.
  return DirectLanMovedItemResult{
      .status = reader.decode<std::string>("status"),
      .itemID = reader.decode<ItemID>("itemID"),
      .parentID = reader.decode<ItemID>("parentID"),
      .name = reader.decode<std::string>("name"),
      .updatedAt = reader.decode<Date>("updatedAt"),
      .authorizedDeviceID = reader.decodeIfPresent<std::string>("authorizedDeviceID"),
      .effect = reader.decodeIfPresent<V3MutationEffect>("effect"),
  };
}

}  // namespace kestrova
