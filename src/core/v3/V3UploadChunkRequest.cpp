/*
 * Converts an upload chunk to and from JSON, and offers a second writer that builds the same body
 * directly in a byte buffer. That writer encodes the chunk's Base64 text straight into the output
 * instead of going through a JsonValue.
 */
#include "core/v3/V3UploadChunkRequest.h"

#include <optional>

#include "core/v3/V3Protocol.h"
#include "platform/encoding/Base64.h"
#include "platform/json/JsonWriter.h"

namespace kestrova {

JsonValue encodeJson(const V3UploadChunkRequest& request, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("uploadID", request.uploadID)
      .add("offset", request.offset)
      .add("restart", request.restart)
      .add("bytes", request.bytes)
      .build();
}

// Replaces whatever out held. The view in bytes must not point into out, which is cleared before
// bytes is read.
void writeV3UploadChunkBody(std::string_view uploadID, std::int64_t offset, bool restart, ByteView bytes, Bytes& out) {
  const JsonFormat format = V3Protocol::makeEncoder();
  // The members in sorted order, as the V3 form writes them: bytes, offset, restart, uploadID.
  std::string tail = "\",\"offset\":";
  // The tail is built before the output so that its length is known for the single reservation
  // below.
  JsonWriter::append(tail, encodeJson(offset, format), format);
  tail += ",\"restart\":";
  tail += restart ? "true" : "false";
  tail += ",\"uploadID\":";
  JsonWriter::appendString(tail, std::string(uploadID), format);
  tail += '}';
  constexpr std::string_view head = "{\"bytes\":\"";
  out.clear();
  // Base64 turns each started group of 3 bytes into 4 characters: 4 bytes give (4 + 2) / 3 * 4 =
  // 8.
  out.reserve(head.size() + (bytes.size() + 2) / 3 * 4 + tail.size());
  out.insert(out.end(), head.begin(), head.end());
  Base64::appendEncoded(out, bytes);
  out.insert(out.end(), tail.begin(), tail.end());
}

V3UploadChunkRequest decodeJson(const JsonReader& reader, JsonTag<V3UploadChunkRequest>) {
  auto uploadID = reader.decode<std::string>("uploadID");
  const auto offset = reader.decode<std::int64_t>("offset");
  // A missing or null restart reads as false.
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
