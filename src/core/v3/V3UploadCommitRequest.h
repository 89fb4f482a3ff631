#pragma once

#include <string>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// Finishes an upload session. contentHash is the SHA-256 of the whole content as 64 hex digits,
// compared without regard to letter case; its form is checked after decoding. JSON: both keys
// always written and required.
struct V3UploadCommitRequest {
  std::string uploadID;
  std::string contentHash;

  friend bool operator==(const V3UploadCommitRequest&, const V3UploadCommitRequest&) = default;
};

JsonValue encodeJson(const V3UploadCommitRequest& request, const JsonFormat& format);
V3UploadCommitRequest decodeJson(const JsonReader& reader, JsonTag<V3UploadCommitRequest>);

}  // namespace kestrova
