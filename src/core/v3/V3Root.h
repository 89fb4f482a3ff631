#pragma once

#include <string>

#include "core/records/Identifier.h"
#include "core/v3/V3DeleteDisposition.h"
#include "core/v3/V3NameRules.h"

namespace kestrova {

// One shared root as the hello answer describes it. All keys always written and required.
struct V3Root {
  RootID rootID;
  ItemID rootItemID;  // the folder item that stands for the root itself
  std::string displayName;
  V3NameRules nameRules;
  V3DeleteDisposition deleteDisposition = V3DeleteDisposition::originTrash;

  friend bool operator==(const V3Root&, const V3Root&) = default;
};

JsonValue encodeJson(const V3Root& root, const JsonFormat& format);
V3Root decodeJson(const JsonReader& reader, JsonTag<V3Root>);

}  // namespace kestrova
