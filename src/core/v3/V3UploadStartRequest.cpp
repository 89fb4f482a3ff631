/*
 * Converts the request that opens an upload session to JSON and back. Both directions treat the
 * same two keys as optional and have to stay in agreement on that.
 */
#include "core/v3/V3UploadStartRequest.h"

namespace kestrova {

JsonValue encodeJson(const V3UploadStartRequest& request, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("parentID", request.parentID)
      .add("name", request.name)
      .add("size", request.size)
      .addIfPresent("replacingItemID", request.replacingItemID)
      .addIfPresent("baseContentHash", request.baseContentHash)
      .build();
}

V3UploadStartRequest decodeJson(const JsonReader& reader, JsonTag<V3UploadStartRequest>) {
  auto parentID = reader.decode<ItemID>("parentID");
  auto name = reader.decode<std::string>("name");
  const auto size = reader.decode<std::int64_t>("size");
  // From here on a missing key gives an empty optional instead of a failure; an absent
  // replacingItemID is what marks the request as one for a new file.
  auto replacingItemID = reader.decodeIfPresent<ItemID>("replacingItemID");
  auto baseContentHash = reader.decodeIfPresent<std::string>("baseContentHash");
  return V3UploadStartRequest{
      .parentID = std::move(parentID),
      .name = std::move(name),
      .size = size,
      .replacingItemID = std::move(replacingItemID),
      .baseContentHash = std::move(baseContentHash),
  };
}

}  // namespace kestrova
