/*
 * Writes the answer for replaced file contents as JSON and reads it back under the same keys.
 */
#include "core/files/DirectLanFileMutationResult.h"

#include "platform/json/JsonObjectBuilder.h"

namespace kestrova {

// contentHash goes through add, not addIfPresent: it is a plain string, so its key is written even
// when the text is empty.
JsonValue encodeJson(const DirectLanFileMutationResult& result, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("status", result.status)
      .add("itemID", result.itemID)
      .add("size", result.size)
      .add("contentHash", result.contentHash)
      .add("updatedAt", result.updatedAt)
      .addIfPresent("authorizedDeviceID", result.authorizedDeviceID)
      .build();
}

DirectLanFileMutationResult decodeJson(const JsonReader& reader, JsonTag<DirectLanFileMutationResult>) {
  // The hash text is not checked for length or digits here.
  return DirectLanFileMutationResult{
      .status = reader.decode<std::string>("status"),
      .itemID = reader.decode<ItemID>("itemID"),
      .size = reader.decode<std::int64_t>("size"),
      .contentHash = reader.decode<std::string>("contentHash"),
      .updatedAt = reader.decode<Date>("updatedAt"),
      .authorizedDeviceID = reader.decodeIfPresent<std::string>("authorizedDeviceID"),
  };
}

}  // namespace kestrova
