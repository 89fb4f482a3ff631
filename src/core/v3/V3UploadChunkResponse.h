#pragma once

#include <cstdint>

#include "core/v3/V3UploadChunkStatus.h"

namespace kestrova {

// The agent's answer to one chunk: the outcome, how many bytes the session now holds (the client
// continues from there) and the session's total size. JSON: all keys always written and required.
struct V3UploadChunkResponse {
  V3UploadChunkStatus status = V3UploadChunkStatus::accepted;
  std::int64_t receivedBytes = 0;
  std::int64_t totalBytes = 0;

  friend bool operator==(const V3UploadChunkResponse&, const V3UploadChunkResponse&) = default;
};

JsonValue encodeJson(const V3UploadChunkResponse& response, const JsonFormat& format);
V3UploadChunkResponse decodeJson(const JsonReader& reader, JsonTag<V3UploadChunkResponse>);

}  // namespace kestrova
