#pragma once

#include <optional>
#include <string>

#include "core/records/Identifier.h"
#include "core/v3/V3MutationEffect.h"
#include "platform/json/JsonReader.h"
#include "platform/json/JsonValue.h"
#include "platform/time/Date.h"

namespace kestrova {

// An item was moved, renamed or both (200); parentID and name are the ones after the move.
// updatedAt is the request time; effect is present only in index-backed answers that changed
// something.
struct DirectLanMovedItemResult {
  static constexpr std::string_view movedStatus = "moved";

  std::string status{movedStatus};
  ItemID itemID;
  ItemID parentID;
  std::string name;
  Date updatedAt;
  std::optional<std::string> authorizedDeviceID;
  std::optional<V3MutationEffect> effect;

  friend bool operator==(const DirectLanMovedItemResult&, const DirectLanMovedItemResult&) = default;
};

JsonValue encodeJson(const DirectLanMovedItemResult& result, const JsonFormat& format);
DirectLanMovedItemResult decodeJson(const JsonReader& reader, JsonTag<DirectLanMovedItemResult>);

}  // namespace kestrova
