#pragma once

#include <optional>

#include "phone/store/ProviderLocalItem.h"

namespace kestrova {

// What a replace, move or delete of the engine came to, with the item as the store holds it
// afterwards (absent after a delete, or when the store no longer holds it).
struct V3MutationOutcome {
  enum class Case {
    applied,        // the agent took the change, or none was needed
    queuedOffline,  // the agent was out of reach: queued for replay and applied locally
  };

  Case outcome = Case::applied;
  std::optional<ProviderLocalItem> item;

  static V3MutationOutcome applied(std::optional<ProviderLocalItem> item) { return {Case::applied, std::move(item)}; }
  static V3MutationOutcome queuedOffline(std::optional<ProviderLocalItem> item) {
    return {Case::queuedOffline, std::move(item)};
  }

  friend bool operator==(const V3MutationOutcome&, const V3MutationOutcome&) = default;
};

}  // namespace kestrova
