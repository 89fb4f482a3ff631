#pragma once

#include <cstdint>

#include "platform/json/JsonReader.h"
#include "platform/json/JsonValue.h"

namespace kestrova {

// One run of staged bytes: [start, end), so it holds end - start bytes.
struct DirectLanUploadByteRange {
  std::int64_t start = 0;
  std::int64_t end = 0;

  friend bool operator==(const DirectLanUploadByteRange&, const DirectLanUploadByteRange&) = default;
};

JsonValue encodeJson(const DirectLanUploadByteRange& range, const JsonFormat& format);
// Both keys are required.
DirectLanUploadByteRange decodeJson(const JsonReader& reader, JsonTag<DirectLanUploadByteRange>);

}  // namespace kestrova
