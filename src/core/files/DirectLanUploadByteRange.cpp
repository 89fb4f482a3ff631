/*
 * Writes one byte range as a JSON object with start and end, and reads it back.
 */
#include "core/files/DirectLanUploadByteRange.h"

#include "platform/json/JsonObjectBuilder.h"

namespace kestrova {

JsonValue encodeJson(const DirectLanUploadByteRange& range, const JsonFormat& format) {
  return JsonObjectBuilder(format).add("start", range.start).add("end", range.end).build();
}

DirectLanUploadByteRange decodeJson(const JsonReader& reader, JsonTag<DirectLanUploadByteRange>) {
  // Filled by position: start must come first. The order of the two is not checked.
  return DirectLanUploadByteRange{reader.decode<std::int64_t>("start"), reader.decode<std::int64_t>("end")};
}

}  // namespace kestrova
