#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/snapshot/DirectLanChangesV2ItemPayload.h"
#include "core/snapshot/DirectLanChangesV2RootPayload.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// The body of GET "/kestrova/v2/changes": either every live item ("snapshot-bootstrap") or the net
// changes after `since` ("journal"), with the anchor the reader sends back next time. The agent
// always writes anchor, journalEpoch and reset; readers take them as optional.
struct DirectLanChangesV2Payload {
  std::string apiVersion;
  std::int64_t schemaVersion = 1;
  std::string mode;
  bool journalBacked = false;
  std::int64_t since = 0;
  std::int64_t currentSequence = 0;
  bool resetRequired = false;
  Date generatedAt;
  std::vector<DirectLanChangesV2RootPayload> roots;
  std::vector<DirectLanChangesV2ItemPayload> updatedItems;
  std::vector<std::string> deletedItemIDs;
  std::optional<std::string> anchor;
  std::optional<std::string> journalEpoch;
  std::optional<bool> reset;

  friend bool operator==(const DirectLanChangesV2Payload&, const DirectLanChangesV2Payload&) = default;
};

// As the LAN server sends it: compact, keys sorted at every level, dates ISO-8601 whole seconds.
inline JsonFormat directLanChangesFormat() {
  JsonFormat format;
  format.dates = JsonDateStyle::iso8601;
  format.sortedKeys = true;
  return format;
}

JsonValue encodeJson(const DirectLanChangesV2Payload& payload, const JsonFormat& format);
DirectLanChangesV2Payload decodeJson(const JsonReader& reader, JsonTag<DirectLanChangesV2Payload>);

}  // namespace kestrova
