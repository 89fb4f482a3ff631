/*
 * Writes and reads the endpoint list under the same two JSON keys; reading fills a default list
 * field by field, endpoints first, and returns it once both are read.
 */
#include "core/pairing/DirectEndpointList.h"

namespace kestrova {

JsonValue encodeJson(const DirectEndpointList& list, const JsonFormat& format) {
  return JsonObjectBuilder(format).add("endpoints", list.endpoints).add("generatedAt", list.generatedAt).build();
}

DirectEndpointList decodeJson(const JsonReader& reader, JsonTag<DirectEndpointList>) {
  DirectEndpointList list;
  list.endpoints = reader.decode<std::vector<DirectPairingEndpoint>>("endpoints");
  list.generatedAt = reader.decode<std::int64_t>("generatedAt");
  return list;
}

}  // namespace kestrova
