#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/v3/AgentIndexMutation.h"
#include "core/v3/V3Change.h"

namespace kestrova {

class SQLiteItemIndex;

// The index's record of changes a phone made through the agent's file routes, applied right after
// the caller made them on disk. Each report checks against the index first (a refusal writes
// nothing), then writes its row changes and exactly one journal record in one write transaction
// under the index's writer lock, and returns the change with a version step for every folder or
// package it touched (the parent; for a move the old parent first, then the new one). A failed
// transaction leaves no row change and no used sequence number behind.
//
// Handed out by SQLiteItemIndex::mutate, which holds the folder locks around it.
class IndexMutation final : public AgentIndexMutation {
 public:
  explicit IndexMutation(SQLiteItemIndex& index) : index_(index) {}

  // A new row under a fresh identifier with what the disk now shows at `at` (a vanished object is
  // still recorded: size 0, the current time). A new folder or package counts as listed and empty.
  // A disk identity still held by a stale row of the same root passes to the new row. A row of
  // exactly this name that holds another disk identity than the object at `at` is stale (the
  // caller placed its object under that name): it is deleted first, under a record of its own.
  V3MutationEffect created(const ItemID& parentID, const std::string& name, V3ItemKind kind,
                           const std::filesystem::path& at) override;
  // Size, modification time and disk identity from `at` (the row's own when the file vanished), no
  // content hash, generation one higher; the identifier, parent and name stay.
  V3MutationEffect replacedContent(const ItemID& itemID, const std::filesystem::path& at) override;
  // New parent and name, generation one higher; the rows below a folder move with it, unrecorded.
  V3MutationEffect moved(const ItemID& itemID, const ItemID& to, const std::string& name) override;
  // The row and everything below it, under one deleted record for the top item.
  V3MutationEffect deleted(const ItemID& itemID) override;

 private:
  // Runs `body` in a write transaction and turns its change into the effect, with a step for each
  // of `affecting` (row IDs, repeats dropped) that is a folder or package before and after.
  V3MutationEffect perform(const std::vector<std::int64_t>& affecting, const std::function<V3Change()>& body);

  SQLiteItemIndex& index_;
};

}  // namespace kestrova
