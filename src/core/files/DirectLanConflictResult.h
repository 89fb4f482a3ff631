#pragma once

#include <optional>
#include <string>

#include "core/records/Identifier.h"
#include "platform/json/JsonReader.h"
#include "platform/json/JsonValue.h"

namespace kestrova {

// A write refused because the item changed since the version the phone based it on (409, snapshot
// form only).
struct DirectLanConflictResult {
  static constexpr std::string_view conflictStatus = "conflict";

  std::string status{conflictStatus};
  std::optional<ItemID> itemID;
  std::optional<std::string> baseContentHash;
  std::optional<std::string> currentContentHash;
  std::string reason;  // a sentence naming what changed

  friend bool operator==(const DirectLanConflictResult&, const DirectLanConflictResult&) = default;
};

JsonValue encodeJson(const DirectLanConflictResult& result, const JsonFormat& format);
// status and reason are required; an itemID that is present must not be empty.
DirectLanConflictResult decodeJson(const JsonReader& reader, JsonTag<DirectLanConflictResult>);

}  // namespace kestrova
