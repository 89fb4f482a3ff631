/*
 * Maps the hello request to and from a JSON object.
 */
#include "core/v3/V3HelloRequest.h"

namespace kestrova {

JsonValue encodeJson(const V3HelloRequest& request, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("clientProtocol", request.clientProtocol)
      .add("clientBuild", request.clientBuild)
      .build();
}

V3HelloRequest decodeJson(const JsonReader& reader, JsonTag<V3HelloRequest>) {
  // The member defaults never stand in for a missing key: both fields are read as required, so
  // decoding fails instead.
  V3HelloRequest request;
  request.clientProtocol = reader.decode<std::int64_t>("clientProtocol");
  request.clientBuild = reader.decode<std::string>("clientBuild");
  return request;
}

}  // namespace kestrova
