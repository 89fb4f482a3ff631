#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/Identifier.h"

namespace kestrova {

// Opens an upload session: a new file `name` in parentID, or with replacingItemID new content for
// that file. size is the total byte count to come (a negative size is refused after decoding).
// baseContentHash is the content version the edit started from (a 64-hex-digit digest or a
// "weak-v1:<size>:<seconds>" tag); absent or empty sets no precondition. JSON: the optional keys
// are left out when absent; the others are always written and required.
struct V3UploadStartRequest {
  ItemID parentID;
  std::string name;
  std::int64_t size = 0;
  std::optional<ItemID> replacingItemID;
  std::optional<std::string> baseContentHash;

  friend bool operator==(const V3UploadStartRequest&, const V3UploadStartRequest&) = default;
};

JsonValue encodeJson(const V3UploadStartRequest& request, const JsonFormat& format);
V3UploadStartRequest decodeJson(const JsonReader& reader, JsonTag<V3UploadStartRequest>);

}  // namespace kestrova
