#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// Where the last change pull of a snapshot folder left off: "direct-lan-v2-anchor.json" in the
// folder. The phone never interprets the Mac's anchor text; it sends it back as the next `since`.
// Other readers (the provider store's importer) read only "anchor".
//
// JSON, pretty with sorted keys: "anchor" (left out when absent), "currentSequence",
// "updatedAt" (ISO-8601), "version" (written 2, ignored when read).
struct DirectLanChangesAnchor {
  static constexpr std::string_view fileName = "direct-lan-v2-anchor.json";

  std::int64_t version = 2;
  std::int64_t currentSequence = 0;
  std::optional<std::string> anchor;
  Date updatedAt;

  // The `since` value this anchor asks from: the anchor text, else the sequence in decimal.
  std::string sinceValue() const;

  // The folder's anchor, or nothing when the file does not exist. Throws std::system_error and
  // JsonError for a file that cannot be read or decoded.
  static std::optional<DirectLanChangesAnchor> load(const std::filesystem::path& folder);

  // Creates the folder when needed and replaces the file atomically (flushed to disk before the
  // rename). Throws std::system_error.
  void write(const std::filesystem::path& folder) const;

  static const JsonFormat& jsonFormat();

  friend bool operator==(const DirectLanChangesAnchor&, const DirectLanChangesAnchor&) = default;
};

JsonValue encodeJson(const DirectLanChangesAnchor& anchor, const JsonFormat& format);
DirectLanChangesAnchor decodeJson(const JsonReader& reader, JsonTag<DirectLanChangesAnchor>);

}  // namespace kestrova
