#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/Identifier.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// The record of one V3 upload, kept beside its staged bytes as "<uploadID>.v3upload" so that an
// upload outlives a dropped connection or an agent restart. JSON in the V3 body form (compact,
// sorted keys, ISO-8601 dates); the two optional keys are left out when absent and may be missing
// when read, every other key is required.
struct UploadSession {
  ItemID parentID;  // receives the new file; for a replacement the replaced item's parent (or the item)
  std::string name;  // of the new file; for a replacement the item's name when the upload started
  std::int64_t size = 0;  // bytes announced by the start
  std::string deviceID;   // only this device may send chunks or commit
  Date createdAt;
  std::optional<ItemID> replacingItemID;
  std::optional<std::string> baseContentHash;  // the version the phone's edit started from

  friend bool operator==(const UploadSession&, const UploadSession&) = default;
};

JsonValue encodeJson(const UploadSession& session, const JsonFormat& format);
UploadSession decodeJson(const JsonReader& reader, JsonTag<UploadSession>);

}  // namespace kestrova
