#pragma once

#include <optional>
#include <string>

#include "core/snapshot/ProviderItemSnapshot.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// The small file beside a partial download that tells a later run whether the partial still
// belongs to the same item and content version, and which entity tag to send back.
struct DirectLanPartialDownloadMetadata {
  static constexpr int kCurrentVersion = 2;

  int version = kCurrentVersion;              // any other value makes the file foreign
  std::string itemID;
  std::optional<std::string> versionTag;      // the item's base content version tag when recorded
  std::optional<std::string> etag;            // the Mac's entity tag for those bytes

  // Version 2, the same item, and the same version tag (both absent counts as the same).
  bool matches(const ProviderItemSnapshot& item) const;

  // Compact, keys in field order, absent optionals left out.
  static const JsonFormat& jsonFormat();

  friend bool operator==(const DirectLanPartialDownloadMetadata&, const DirectLanPartialDownloadMetadata&) = default;
};

// "version" (integer) and "itemID" (string) are required; "versionTag" and "etag" may be missing
// or null; other keys are ignored.
JsonValue encodeJson(const DirectLanPartialDownloadMetadata& metadata, const JsonFormat& format);
DirectLanPartialDownloadMetadata decodeJson(const JsonReader& reader, JsonTag<DirectLanPartialDownloadMetadata>);

}  // namespace kestrova
