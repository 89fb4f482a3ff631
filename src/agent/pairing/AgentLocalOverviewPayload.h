#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// One shared folder as the tray lists it. itemCount is there only when the snapshot knows the root.
struct AgentLocalRootPayload {
  std::string path;  // standardized, ending in "/"
  std::string displayName;
  std::optional<std::int64_t> itemCount;
  bool accessActive = false;
  std::optional<std::string> error;

  friend bool operator==(const AgentLocalRootPayload&, const AgentLocalRootPayload&) = default;
};

// The answer of "/kestrova/local/overview".
struct AgentLocalOverviewPayload {
  std::int64_t schemaVersion = 1;
  std::vector<AgentLocalRootPayload> roots;
  std::optional<Date> snapshotGeneratedAt;
  std::optional<std::int64_t> httpPort;
  std::optional<std::int64_t> httpsPort;
  // Why the folder index does not follow the disk (its database refuses writes, say); absent while
  // all is well.
  std::optional<std::string> indexError;

  friend bool operator==(const AgentLocalOverviewPayload&, const AgentLocalOverviewPayload&) = default;
};

// Keys equal the field names; absent optionals are left out, never null.
JsonValue encodeJson(const AgentLocalRootPayload& root, const JsonFormat& format);
AgentLocalRootPayload decodeJson(const JsonReader& reader, JsonTag<AgentLocalRootPayload>);
JsonValue encodeJson(const AgentLocalOverviewPayload& overview, const JsonFormat& format);
AgentLocalOverviewPayload decodeJson(const JsonReader& reader, JsonTag<AgentLocalOverviewPayload>);

}  // namespace kestrova
