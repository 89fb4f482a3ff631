#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// The V3 body of a chunk request (byte for byte V3Protocol::encode of the same request) written into
// `out`, whose contents it replaces and whose capacity it keeps: the content is base64'd where it
// lands, so neither a copy of the chunk, nor a tree, nor a text of the whole is made on the way.
void writeV3UploadChunkBody(std::string_view uploadID, std::int64_t offset, bool restart, ByteView bytes, Bytes& out);

}  // namespace kestrova
