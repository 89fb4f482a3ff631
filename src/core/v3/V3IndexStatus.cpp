/*
 * Maps the index progress to and from a JSON object.
 */
#include "core/v3/V3IndexStatus.h"

namespace kestrova {

JsonValue encodeJson(const V3IndexStatus& status, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("state", status.state)
      .add("itemCount", status.itemCount)
      .add("listedFolderCount", status.listedFolderCount)
      .build();
}

V3IndexStatus decodeJson(const JsonReader& reader, JsonTag<V3IndexStatus>) {
  V3IndexStatus status;
  // The state travels as its text, such as "ready", not as its number, and rebuilding is accepted
  // here like the other two.
  status.state = reader.decode<V3IndexState>("state");
  status.itemCount = reader.decode<std::int64_t>("itemCount");
  status.listedFolderCount = reader.decode<std::int64_t>("listedFolderCount");
  return status;
}

}  // namespace kestrova
