/*
 * Maps a claim to and from a JSON object; the version inside uses its own codec, so it travels as
 * one string such as "a.7", not as a nested object.
 */
#include "core/v3/V3FolderVersionClaim.h"

namespace kestrova {

JsonValue encodeJson(const V3FolderVersionClaim& claim, const JsonFormat& format) {
  return JsonObjectBuilder(format).add("folderID", claim.folderID).add("version", claim.version).build();
}

V3FolderVersionClaim decodeJson(const JsonReader& reader, JsonTag<V3FolderVersionClaim>) {
  auto folderID = reader.decode<ItemID>("folderID");
  auto version = reader.decode<V3FolderVersion>("version");
  return V3FolderVersionClaim{.folderID = std::move(folderID), .version = std::move(version)};
}

}  // namespace kestrova
