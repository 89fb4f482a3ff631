#pragma once

#include <functional>

#include "core/records/Identifier.h"
#include "core/v3/V3FolderVersion.h"

namespace kestrova {

// A folder and the version of its listing that someone holds: what a client claims in a
// revalidate request, and what the answer returns (then carrying the current version) for a folder
// that changed. Equal, and hashed, over folderID, version epoch and version sequence. JSON: both
// keys always written and required.
struct V3FolderVersionClaim {
  ItemID folderID;
  V3FolderVersion version;

  friend bool operator==(const V3FolderVersionClaim&, const V3FolderVersionClaim&) = default;
};

JsonValue encodeJson(const V3FolderVersionClaim& claim, const JsonFormat& format);
V3FolderVersionClaim decodeJson(const JsonReader& reader, JsonTag<V3FolderVersionClaim>);

}  // namespace kestrova

template <>
struct std::hash<kestrova::V3FolderVersionClaim> {
  std::size_t operator()(const kestrova::V3FolderVersionClaim& claim) const noexcept {
    std::size_t value = std::hash<kestrova::ItemID>{}(claim.folderID);
    value = value * 31 + std::hash<std::string>{}(claim.version.epoch);
    return value * 31 + std::hash<std::int64_t>{}(claim.version.seq);
  }
};
