#pragma once

#include <string>

#include "core/records/Identifier.h"

namespace kestrova {

// One root folder of a snapshot. displayName is never empty in a snapshot this system builds;
// decoding does not check it.
struct ProviderRootSnapshot {
  RootID rootID;
  ItemID rootItemID;  // the item that stands for the root folder itself
  std::string displayName;

  friend bool operator==(const ProviderRootSnapshot&, const ProviderRootSnapshot&) = default;
};

// JSON: "rootID", "rootItemID", "displayName", all required.
JsonValue encodeJson(const ProviderRootSnapshot& root, const JsonFormat& format);
ProviderRootSnapshot decodeJson(const JsonReader& reader, JsonTag<ProviderRootSnapshot>);

}  // namespace kestrova
