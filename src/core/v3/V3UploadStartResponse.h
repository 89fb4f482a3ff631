#pragma once

#include <cstdint>
#include <string>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// The opened session: its identifier (1 to 64 of A-Z a-z 0-9 "-" "_"; the agent makes
// "upl-" + 32 lowercase hex digits) and the chunk length the client is to use (the agent answers
// V3UploadRules::maxChunkBytes). JSON: both keys always written and required.
struct V3UploadStartResponse {
  std::string uploadID;
  std::int64_t chunkSize = 0;

  friend bool operator==(const V3UploadStartResponse&, const V3UploadStartResponse&) = default;
};

JsonValue encodeJson(const V3UploadStartResponse& response, const JsonFormat& format);
V3UploadStartResponse decodeJson(const JsonReader& reader, JsonTag<V3UploadStartResponse>);

}  // namespace kestrova
