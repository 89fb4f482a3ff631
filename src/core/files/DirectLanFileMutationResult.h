#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/Identifier.h"
#include "platform/json/JsonReader.h"
#include "platform/json/JsonValue.h"
#include "platform/time/Date.h"

namespace kestrova {

// New contents were written to an existing file: the answer of a content replace and of a
// replace-upload commit (200). JSON keys are the field names (directLanFileResultFormat()).
struct DirectLanFileMutationResult {
  static constexpr std::string_view updatedStatus = "updated";

  std::string status{updatedStatus};
  ItemID itemID;
  std::int64_t size = 0;
  std::string contentHash;  // 64 lower-case hex digits of the SHA-256 of the new contents
  Date updatedAt;
  std::optional<std::string> authorizedDeviceID;  // sender of the direct-transport headers, when any

  friend bool operator==(const DirectLanFileMutationResult&, const DirectLanFileMutationResult&) = default;
};

JsonValue encodeJson(const DirectLanFileMutationResult& result, const JsonFormat& format);
// Every field but authorizedDeviceID is required; keys it does not declare ("effect") are ignored.
DirectLanFileMutationResult decodeJson(const JsonReader& reader, JsonTag<DirectLanFileMutationResult>);

}  // namespace kestrova
