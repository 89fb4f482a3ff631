#pragma once

#include <optional>
#include <string>

#include "core/records/Identifier.h"
#include "core/v3/V3MutationEffect.h"
#include "platform/json/JsonReader.h"
#include "platform/json/JsonValue.h"
#include "platform/time/Date.h"

namespace kestrova {

// An item was deleted (200). deletedAt is the request time taken after the deletion on disk;
// effect is present only in index-backed answers.
struct DirectLanDeletedItemResult {
  static constexpr std::string_view deletedStatus = "deleted";
  static constexpr std::string_view trashedDisposition = "trashed";
  static constexpr std::string_view removedDisposition = "removed";

  std::string status{deletedStatus};
  ItemID itemID;
  Date deletedAt;
  std::optional<std::string> authorizedDeviceID;
  std::optional<std::string> disposition;  // trashedDisposition or removedDisposition
  std::optional<V3MutationEffect> effect;

  friend bool operator==(const DirectLanDeletedItemResult&, const DirectLanDeletedItemResult&) = default;
};

JsonValue encodeJson(const DirectLanDeletedItemResult& result, const JsonFormat& format);
DirectLanDeletedItemResult decodeJson(const JsonReader& reader, JsonTag<DirectLanDeletedItemResult>);

}  // namespace kestrova
