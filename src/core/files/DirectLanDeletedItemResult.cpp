/*
 * Writes the answer for a deleted item as JSON and reads it back under the same keys. Three fields
 * are optional on both sides, so a short answer with only status, itemID and deletedAt still
 * decodes.
 */
#include "core/files/DirectLanDeletedItemResult.h"

#include "platform/json/JsonObjectBuilder.h"

namespace kestrova {

JsonValue encodeJson(const DirectLanDeletedItemResult& result, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("status", result.status)
      .add("itemID", result.itemID)
      .add("deletedAt", result.deletedAt)
      .addIfPresent("authorizedDeviceID", result.authorizedDeviceID)
      .addIfPresent("disposition", result.disposition)
      .addIfPresent("effect", result.effect)
      .build();
}

DirectLanDeletedItemResult decodeJson(const JsonReader& reader, JsonTag<DirectLanDeletedItemResult>) {
  // status and disposition are plain text here: a value other than the struct's constants is
  // passed on to the caller.
  return DirectLanDeletedItemResult{
      .status = reader.decode<std::string>("status"),
      .itemID = reader.decode<ItemID>("itemID"),
      .deletedAt = reader.decode<Date>("deletedAt"),
      .authorizedDeviceID = reader.decodeIfPresent<std::string>("authorizedDeviceID"),
      .disposition = reader.decodeIfPresent<std::string>("disposition"),
      .effect = reader.decodeIfPresent<V3MutationEffect>("effect"),
  };
}

}  // namespace kestrova
