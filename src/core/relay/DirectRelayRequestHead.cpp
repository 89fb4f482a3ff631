/*
 * Turns a request head into JSON payload bytes and back. Both directions use
 * directRelayPayloadFormat and the same key names, so a key renamed in one must be renamed in the
 * other or decode() throws on its own output. Header fields pass through a separate pair of
 * helpers, which must match each other in the same way.
 */
#include "core/relay/DirectRelayRequestHead.h"

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonParser.h"
#include "platform/json/JsonWriter.h"

namespace kestrova {

Bytes DirectRelayRequestHead::encoded() const {
  const JsonFormat& format = directRelayPayloadFormat;
  const JsonValue value = JsonObjectBuilder(format)
                              .add("v", v)
                              .add("method", method)
                              .add("originPath", originPath)
                              .add("query", query)
                              .add("headers", encodeDirectRelayHeaderFields(headers))
                              .addIfPresent("contentLength", contentLength)
                              .addIfPresent("window", window)
                              .build();
  return bytesOf(JsonWriter::write(value, format));
}

DirectRelayRequestHead DirectRelayRequestHead::decode(ByteView payload) {
  const JsonValue root = JsonParser::parse(viewOf(payload));
  const JsonReader reader(root, directRelayPayloadFormat);
  DirectRelayRequestHead head;
  head.v = reader.decode<std::int64_t>("v");
  head.method = reader.decode<std::string>("method");
  head.originPath = reader.decode<std::string>("originPath");
  // The key is required, so encoded() writes a request without a query as an empty string instead
  // of leaving the key out.
  head.query = reader.decode<std::string>("query");
  head.headers = decodeDirectRelayHeaderFields(reader["headers"]);
  head.contentLength = reader.decodeIfPresent<std::int64_t>("contentLength");
  head.window = reader.decodeIfPresent<std::int64_t>("window");
  return head;
}

}  // namespace kestrova
