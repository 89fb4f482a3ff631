#pragma once

#include <filesystem>
#include <string>

#include "core/records/Identifier.h"
#include "core/v3/V3ItemKind.h"
#include "core/v3/V3MutationEffect.h"

namespace kestrova {

// Handed to the body of AgentItemIndex::mutate while the named folders are locked. The caller makes
// a change on disk after its own checks (name rules, a free target name) and then reports it here;
// each report writes one change record of its own (an index may first record what it learns of the
// disk on the way, under records of their own), steps the versions of the affected folders (one
// step's `before` is the previous step's `after` for the same folder) and returns the effect to
// answer the phone. Every report may throw V3Error.
class AgentIndexMutation {
 public:
  virtual ~AgentIndexMutation() = default;

  // The new item found at `at` under parentID, under a new identifier. Effect: op created, the new
  // record and one step for the parent. Throws rootUnavailable when the root is not available.
  virtual V3MutationEffect created(const ItemID& parentID, const std::string& name, V3ItemKind kind,
                                   const std::filesystem::path& at) = 0;

  // New content of the file at `at`: new size and modification time, no known digest, generation
  // one higher. Throws notFound for an unknown item, conflict "contentsNotAllowed" for a non-file,
  // rootUnavailable when the root is not available.
  virtual V3MutationEffect replacedContent(const ItemID& itemID, const std::filesystem::path& at) = 0;

  // A move to folder `to` (op moved, steps for both folders) or a rename in place (op updated, one
  // step). Checked before anything is recorded: notFound for an unknown item; conflict "rootItem"
  // for a root item, "crossRoot" when `to` lies in another root, "cycle" when `to` is the item or
  // lies below it.
  virtual V3MutationEffect moved(const ItemID& itemID, const ItemID& to, const std::string& name) = 0;

  // Removes the item and all its descendants with one deleted record. Throws notFound for an
  // unknown item, conflict "rootItem" for a root item.
  virtual V3MutationEffect deleted(const ItemID& itemID) = 0;
};

}  // namespace kestrova
