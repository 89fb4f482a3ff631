/*
 * Maps an upload session record to JSON and back, field by field. Both functions spell out the
 * same seven keys, so renaming one on a single side would make stored records unreadable.
 */
#include "phone/v3client/V3UploadSessionState.h"

#include "platform/json/JsonObjectBuilder.h"

namespace kestrova {

JsonValue encodeJson(const V3UploadSessionState& state, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("key", state.key)
      .add("uploadID", state.uploadID)
      .add("size", state.size)
      .add("contentHash", state.contentHash)
      .add("chunkSize", state.chunkSize)
      .add("receivedBytes", state.receivedBytes)
      .add("updatedAt", state.updatedAt)
      .build();
}

// Designated initialisers must follow the struct's declaration order, so reordering its fields
// means reordering them here; the order of keys in the JSON does not matter.
V3UploadSessionState decodeJson(const JsonReader& reader, JsonTag<V3UploadSessionState>) {
  return V3UploadSessionState{
      .key = reader.decode<std::string>("key"),
      .uploadID = reader.decode<std::string>("uploadID"),
      .size = reader.decode<std::int64_t>("size"),
      .contentHash = reader.decode<std::string>("contentHash"),
      .chunkSize = reader.decode<std::int64_t>("chunkSize"),
      .receivedBytes = reader.decode<std::int64_t>("receivedBytes"),
      .updatedAt = reader.decode<Date>("updatedAt"),
  };
}

}  // namespace kestrova
