#include "core/v3/V3UploadChunkRequest.h"

#include <optional>

namespace kestrova {

JsonValue encodeJson(const V3UploadChunkRequest& request, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("uploadID", request.uploadID)
      .add("offset", request.offset)
      .add("restart", request.restart)
      .add("bytes", request.bytes)
      .build();
}

V3UploadChunkRequest decodeJson(const JsonReader& reader, JsonTag<V3UploadChunkRequest>) {
  auto uploadID = reader.decode<std::string>("uploadID");
  const auto offset = reader.decode<std::int64_t>("offset");
  const auto restart = reader.decodeIfPresent<bool>("restart");
  auto bytes = reader.decode<Bytes>("bytes");
  return V3UploadChunkRequest{
      .uploadID = std::move(uploadID),
      .offset = offset,
      .restart = restart.value_or(false),
      .bytes = std::move(bytes),
  };
}

}  // namespace kestrova
