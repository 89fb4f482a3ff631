/*
 * Turns an upload's session into JSON and back, so the writer can store it at the start and read
 * it again for later chunks and the commit.
 */
#include "agent/v3/UploadSession.h"

namespace kestrova {

// Keys must match those decodeJson reads, or an upload begun before an agent restart could not go
// on after it.
JsonValue encodeJson(const UploadSession& session, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("parentID", session.parentID)
      .add("name", session.name)
      .add("size", session.size)
      .add("deviceID", session.deviceID)
      .add("createdAt", session.createdAt)
      .addIfPresent("replacingItemID", session.replacingItemID)
      .addIfPresent("baseContentHash", session.baseContentHash)
      .build();
}

UploadSession decodeJson(const JsonReader& reader, JsonTag<UploadSession>) {
  auto parentID = reader.decode<ItemID>("parentID");
  auto name = reader.decode<std::string>("name");
  const auto size = reader.decode<std::int64_t>("size");
  auto deviceID = reader.decode<std::string>("deviceID");
  const auto createdAt = reader.decode<Date>("createdAt");
  // Absent means a new file: the commit then places one instead of replacing an item's content.
  auto replacingItemID = reader.decodeIfPresent<ItemID>("replacingItemID");
  auto baseContentHash = reader.decodeIfPresent<std::string>("baseContentHash");
  // Designated initializers must keep the order in which UploadSession declares its fields.
  return UploadSession{
      .parentID = std::move(parentID),
      .name = std::move(name),
      .size = size,
      .deviceID = std::move(deviceID),
      .createdAt = createdAt,
      .replacingItemID = std::move(replacingItemID),
      .baseContentHash = std::move(baseContentHash),
  };
}

}  // namespace kestrova
