#pragma once

#include <vector>

#include "core/records/Identifier.h"
#include "core/v3/V3Anchor.h"
#include "core/v3/V3FolderVersionClaim.h"

namespace kestrova {

// Which claimed folders are stale. changed carries each claimed folder whose version differs, with
// its current version (never the claimed one); missing the claimed folders that are unknown or no
// longer a folder or package; a folder whose claim is current is in neither. JSON: all three keys
// always written and required.
struct V3RevalidateResponse {
  std::vector<V3FolderVersionClaim> changed;
  std::vector<ItemID> missing;
  V3Anchor anchor;  // the change-feed position at which the answer was read

  friend bool operator==(const V3RevalidateResponse&, const V3RevalidateResponse&) = default;
};

JsonValue encodeJson(const V3RevalidateResponse& response, const JsonFormat& format);
V3RevalidateResponse decodeJson(const JsonReader& reader, JsonTag<V3RevalidateResponse>);

}  // namespace kestrova
