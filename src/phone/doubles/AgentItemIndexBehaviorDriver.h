#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "phone/doubles/V3OriginOp.h"
#include "core/records/Identifier.h"
#include "core/v3/AgentItemIndex.h"
#include "core/v3/V3ItemKind.h"
#include "core/v3/V3MutationEffect.h"

namespace kestrova {

// What the agent-index behaviour suite needs besides the V3 reads: the index under check and the
// origin-side operations the protocol does not offer. One driver serves one run of one check.
// Every operation but the two accessors may throw; the suite lets those errors through.
class AgentItemIndexBehaviorDriver {
 public:
  virtual ~AgentItemIndexBehaviorDriver() = default;

  virtual AgentItemIndex& index() = 0;
  // The most changes under one folder in one origin batch that are still journaled one record
  // each; one more folds them into a single folderChanged record.
  virtual int burstThreshold() const = 0;

  // Makes the named children of `parent` as a setup step: no journal record, the anchor unmoved.
  // One identifier per name, in the order of `names`.
  virtual std::vector<ItemID> seed(const ItemID& parent, const std::vector<std::string>& names, V3ItemKind kind) = 0;
  // Applies `ops` as one batch of changes made at the origin, journaled as file-system changes are
  // (bursts fold per batch). One identifier per op: the new item for a create, else the op's item.
  virtual std::vector<ItemID> originBatch(const std::vector<V3OriginOp>& ops) = 0;

  // The mutations as the V3 create route and the LAN move, rename and delete routes perform them.
  virtual V3MutationEffect apiCreate(const ItemID& parent, const std::string& name, V3ItemKind kind) = 0;
  virtual V3MutationEffect apiMove(const ItemID& itemID, const ItemID& to, const std::string& name) = 0;
  virtual V3MutationEffect apiDelete(const ItemID& itemID) = 0;

  // Drops the journal records at or below `floor`.
  virtual void compactJournal(std::int64_t floor) = 0;
};

}  // namespace kestrova
