#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/Identifier.h"
#include "core/records/ItemKind.h"
#include "platform/json/JsonReader.h"
#include "platform/json/JsonValue.h"
#include "platform/time/Date.h"

namespace kestrova {

// A new file, folder or package was created (201). updatedAt is the request time, not the file's
// modification time; contentHash is absent for a folder.
struct DirectLanCreatedItemResult {
  static constexpr std::string_view createdStatus = "created";

  std::string status{createdStatus};
  ItemID itemID;
  ItemID parentID;
  std::string name;
  ItemKind kind = ItemKind::file;
  std::int64_t size = 0;  // 0 for a folder
  std::optional<std::string> contentHash;
  Date updatedAt;
  std::optional<std::string> authorizedDeviceID;

  friend bool operator==(const DirectLanCreatedItemResult&, const DirectLanCreatedItemResult&) = default;
};

JsonValue encodeJson(const DirectLanCreatedItemResult& result, const JsonFormat& format);
// contentHash and authorizedDeviceID may be missing or null; kind must be one of the wire texts.
DirectLanCreatedItemResult decodeJson(const JsonReader& reader, JsonTag<DirectLanCreatedItemResult>);

}  // namespace kestrova
