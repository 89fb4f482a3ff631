/*
 * Maps the body to and from a JSON object with two required keys; "status" is accepted as any
 * string, while "reason" has to decode as a Reason.
 */
#include "core/v3/V3LegacyConflictBody.h"

namespace kestrova {

JsonValue encodeJson(const V3LegacyConflictBody& body, const JsonFormat& format) {
  return JsonObjectBuilder(format).add("status", body.status).add("reason", body.reason).build();
}

V3LegacyConflictBody decodeJson(const JsonReader& reader, JsonTag<V3LegacyConflictBody>) {
  V3LegacyConflictBody body;
  body.status = reader.decode<std::string>("status");
  body.reason = reader.decode<V3LegacyConflictBody::Reason>("reason");
  return body;
}

}  // namespace kestrova
