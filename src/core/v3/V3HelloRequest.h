#pragma once

#include <cstdint>
#include <string>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// Opens a V3 conversation. Both keys always written and required. Decoding accepts any
// clientProtocol; the route handling refuses one below V3Protocol::minimumClientProtocol.
struct V3HelloRequest {
  std::int64_t clientProtocol = 0;
  std::string clientBuild;  // free text, informational only

  friend bool operator==(const V3HelloRequest&, const V3HelloRequest&) = default;
};

JsonValue encodeJson(const V3HelloRequest& request, const JsonFormat& format);
V3HelloRequest decodeJson(const JsonReader& reader, JsonTag<V3HelloRequest>);

}  // namespace kestrova
