#pragma once

#include <cstdint>
#include <string>

#include "platform/encoding/Bytes.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// One piece of an upload's content, to be written at `offset` of the whole. restart asks the agent
// to drop what it has staged and take `bytes` as the beginning (valid only with offset 0). The
// identifier form, the offset range and the chunk length are checked after decoding. JSON:
// "restart" is always written, also when false, and reads as false when missing or null; "bytes"
// is standard base64; the other keys are always written and required.
struct V3UploadChunkRequest {
  std::string uploadID;
  std::int64_t offset = 0;
  bool restart = false;
  Bytes bytes;

  friend bool operator==(const V3UploadChunkRequest&, const V3UploadChunkRequest&) = default;
};

JsonValue encodeJson(const V3UploadChunkRequest& request, const JsonFormat& format);
V3UploadChunkRequest decodeJson(const JsonReader& reader, JsonTag<V3UploadChunkRequest>);

}  // namespace kestrova
