#pragma once

#include <string>

#include "core/snapshot/ProviderRootSnapshot.h"

namespace kestrova {

// One root of a change-feed body. JSON: "rootID", "rootItemID", "displayName", all required strings.
struct DirectLanChangesV2RootPayload {
  std::string rootID;
  std::string rootItemID;
  std::string displayName;

  static DirectLanChangesV2RootPayload from(const ProviderRootSnapshot& root);

  friend bool operator==(const DirectLanChangesV2RootPayload&, const DirectLanChangesV2RootPayload&) = default;
};

JsonValue encodeJson(const DirectLanChangesV2RootPayload& root, const JsonFormat& format);
DirectLanChangesV2RootPayload decodeJson(const JsonReader& reader, JsonTag<DirectLanChangesV2RootPayload>);

}  // namespace kestrova
