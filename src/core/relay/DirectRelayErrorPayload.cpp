/*
 * Writes and reads the JSON payload of error frames, using one shared format in both directions;
 * without a message, the key is left out when encoding and may be missing when decoding.
 */
#include "core/relay/DirectRelayErrorPayload.h"

#include "core/relay/DirectRelayHeaderFields.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonParser.h"
#include "platform/json/JsonWriter.h"

namespace kestrova {

Bytes DirectRelayErrorPayload::encoded() const {
  const JsonFormat& format = directRelayPayloadFormat;
  const JsonValue value = JsonObjectBuilder(format).add("code", code).addIfPresent("message", message).build();
  return bytesOf(JsonWriter::write(value, format));
}

DirectRelayErrorPayload DirectRelayErrorPayload::decode(ByteView payload) {
  const JsonValue root = JsonParser::parse(viewOf(payload));
  const JsonReader reader(root, directRelayPayloadFormat);
  return DirectRelayErrorPayload{reader.decode<std::string>("code"), reader.decodeIfPresent<std::string>("message")};
}

}  // namespace kestrova
