#pragma once

#include <optional>
#include <string>

#include "core/records/Identifier.h"
#include "platform/time/Date.h"

namespace kestrova {

// A change that could not be applied, for the host to show the user.
struct V3MutationConflict {
  std::optional<std::string> conflictID;  // "offline:" + the operation ID for a replayed change
  ItemID itemID;
  std::optional<ItemID> parentID;
  std::string filename;
  std::string operation;  // what was attempted: a change kind's text, "save" or "modify"
  std::optional<std::string> baseContentHash;
  std::string reason;  // readable cause
  Date detectedAt;

  friend bool operator==(const V3MutationConflict&, const V3MutationConflict&) = default;
};

}  // namespace kestrova
