#pragma once

#include <vector>

#include "core/v3/V3FolderVersionClaim.h"

namespace kestrova {

// The folder versions a client holds, to learn which are stale. The count is checked against
// revalidateMax after decoding. JSON: "folders" always written and required (may be empty).
struct V3RevalidateRequest {
  std::vector<V3FolderVersionClaim> folders;

  friend bool operator==(const V3RevalidateRequest&, const V3RevalidateRequest&) = default;
};

JsonValue encodeJson(const V3RevalidateRequest& request, const JsonFormat& format);
V3RevalidateRequest decodeJson(const JsonReader& reader, JsonTag<V3RevalidateRequest>);

}  // namespace kestrova
