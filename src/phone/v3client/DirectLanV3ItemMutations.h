#pragma once

#include <optional>
#include <string>

#include "phone/lan/DirectLanAppGroupConfigReader.h"
#include "phone/lan/DirectLanAppGroupRouteExecutor.h"
#include "phone/v3client/V3ItemMutationTransport.h"

namespace kestrova {

// The engine's moves and deletes over the direct-LAN mutation routes of one paired computer:
// "PATCH items/<id>" with {"parentID","name"} and "DELETE items/<id>" (the ID one encoded path
// segment, so "/", "?" and "#" travel as %2F, %3F, %23), each call through a new route executor
// for the reader (LAN, public address, relay, with its fallback) and a new mutation client using
// the process's shared request sequence store. Gives the effect the answer carries, if any. Every
// failure passes unchanged; nothing is retried here. Immutable; calls may run at once.
class DirectLanV3ItemMutations final : public V3ItemMutationTransport {
 public:
  // `executorOptions` are handed to every executor built; empty means the scope's shared
  // collaborators.
  explicit DirectLanV3ItemMutations(DirectLanAppGroupConfigReader reader,
                                    DirectLanAppGroupRouteExecutor::Options executorOptions = {});

  std::optional<V3MutationEffect> move(const ItemID& itemID, const ItemID& toParent, const std::string& name) override;
  std::optional<V3MutationEffect> deleteItem(const ItemID& itemID) override;

 private:
  const DirectLanAppGroupConfigReader reader_;
  const DirectLanAppGroupRouteExecutor::Options executorOptions_;
};

}  // namespace kestrova
