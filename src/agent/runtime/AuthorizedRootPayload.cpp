/*
 * Converts the payload to and from a JSON object; both directions must spell the four keys alike
 * for a round trip to work.
 */
#include "agent/runtime/AuthorizedRootPayload.h"

namespace kestrova {

JsonValue encodeJson(const AuthorizedRootPayload& payload, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("status", payload.status)
      .add("path", payload.path)
      .add("rootsFile", payload.rootsFile)
      .add("bookmarkByteCount", payload.bookmarkByteCount)
      .build();
}

AuthorizedRootPayload decodeJson(const JsonReader& reader, JsonTag<AuthorizedRootPayload>) {
  AuthorizedRootPayload payload;
  // The decoded text replaces the struct's default "authorized-root" and is not compared with it.
  payload.status = reader.decode<std::string>("status");
  payload.path = reader.decode<std::string>("path");
  payload.rootsFile = reader.decode<std::string>("rootsFile");
  payload.bookmarkByteCount = reader.decode<std::int64_t>("bookmarkByteCount");
  return payload;
}

}  // namespace kestrova
