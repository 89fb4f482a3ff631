/*
 * Converts a response head to JSON payload bytes and back, with one format and one set of key
 * names for both directions. Decoding needs status and headers, while contentLength may be
 * missing.
 */
#include "core/relay/DirectRelayResponseHead.h"

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonParser.h"
#include "platform/json/JsonWriter.h"

namespace kestrova {

Bytes DirectRelayResponseHead::encoded() const {
  const JsonFormat& format = directRelayPayloadFormat;
  const JsonValue value = JsonObjectBuilder(format)
                              .add("status", status)
                              .add("headers", encodeDirectRelayHeaderFields(headers))
                              .addIfPresent("contentLength", contentLength)
                              .build();
  return bytesOf(JsonWriter::write(value, format));
}

DirectRelayResponseHead DirectRelayResponseHead::decode(ByteView payload) {
  const JsonValue root = JsonParser::parse(viewOf(payload));
  const JsonReader reader(root, directRelayPayloadFormat);
  DirectRelayResponseHead head;
  head.status = reader.decode<std::int64_t>("status");
  head.headers = decodeDirectRelayHeaderFields(reader["headers"]);
  // A missing length stays nullopt, which is not the same as 0: encoded() leaves the first out and
  // writes the second.
  head.contentLength = reader.decodeIfPresent<std::int64_t>("contentLength");
  return head;
}

}  // namespace kestrova
