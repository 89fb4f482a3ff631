#pragma once

#include <cstdint>
#include <string>

#include "platform/json/JsonReader.h"
#include "platform/json/JsonValue.h"
#include "platform/time/Date.h"

namespace kestrova {

// What the engine remembers of one resumable upload between calls, so that a later call for the
// same key and size goes on from the byte the agent last confirmed.
struct V3UploadSessionState {
  std::string key;          // the caller's upload key, "create:<parent>/<name>" or "replace:<item>"
  std::string uploadID;     // from the agent's upload-start answer
  std::int64_t size = 0;    // bytes of the whole source
  std::string contentHash;  // lower-case hex SHA-256 of the whole source
  std::int64_t chunkSize = 0;      // from the agent's upload-start answer
  std::int64_t receivedBytes = 0;  // confirmed by the agent, from the start of the file
  Date updatedAt;                  // when the record was last written

  friend bool operator==(const V3UploadSessionState&, const V3UploadSessionState&) = default;
};

// Keys equal the field names, every one required; dates in V3Protocol's form (ISO-8601 whole
// seconds), so updatedAt loses its fraction on the way through.
JsonValue encodeJson(const V3UploadSessionState& state, const JsonFormat& format);
V3UploadSessionState decodeJson(const JsonReader& reader, JsonTag<V3UploadSessionState>);

}  // namespace kestrova
