#pragma once

#include <optional>
#include <string>

#include "core/records/Identifier.h"
#include "core/v3/V3MutationEffect.h"

namespace kestrova {

// How the provider engine sends moves and deletes of existing items to the agent. An absent effect
// means the agent accepted the change without describing it. Every failure passes to the engine
// unchanged, which sorts it with classifyMutationFailure. Called from any thread.
class V3ItemMutationTransport {
 public:
  virtual ~V3ItemMutationTransport() = default;
  virtual std::optional<V3MutationEffect> move(const ItemID& itemID, const ItemID& toParent, const std::string& name) = 0;
  virtual std::optional<V3MutationEffect> deleteItem(const ItemID& itemID) = 0;
};

}  // namespace kestrova
