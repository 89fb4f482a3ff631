#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "phone/doubles/V3OriginOp.h"
#include "core/records/Identifier.h"
#include "core/v3/AgentItemIndex.h"
#include "core/v3/V3Change.h"
#include "core/v3/V3CursorCodec.h"
#include "core/v3/V3DeleteDisposition.h"
#include "core/v3/V3IndexState.h"
#include "core/v3/V3Limits.h"
#include "core/v3/V3NameRules.h"
#include "core/v3/V3Root.h"

namespace kestrova {

// A complete AgentItemIndex kept in memory: item tree, change journal and roots, answering every V3
// read with the agent's rules (keyset order, cursors bound to folder or query, epoch and instance,
// byte budgets) so the phone-side client and engine run without disk, database or network.
//
// The tree changes in two ways: origin batches (what file events would report), and the four
// mutations handed to mutate()'s body. Each change writes one journal record and steps the
// versions of the folders it touches; more than burstThreshold() changes under one folder in one
// batch fold into a single folderChanged record. Seeding builds a tree silently (no records).
//
// Identifiers come from the secure random source: roots "root-<position>-<8 hex>", items
// "item-<64 hex>", content tokens "sha256-<16 hex>". modifiedAt is a logical clock, not seconds.
//
// Thread-safe: one recursive lock guards all state (limits, burst threshold and index state
// included) and is held for the whole of every public operation, so a mutation body may read the
// same index on its thread. Nothing is cached between calls; every listing scans the whole tree.
class InMemoryAgentItemIndex final : public AgentItemIndex {
 public:
  static constexpr int defaultBurstThreshold = 256;
  // Where originURL places every root.
  static constexpr std::string_view originFolder = "/fake-origin/";

  // One root item per name (names may repeat; none is checked), every root with the same rules and
  // disposition. `epoch` must pass V3Epoch::isValid; highWater and floorSeq start at `startSeq`.
  InMemoryAgentItemIndex(std::string epoch, std::int64_t startSeq, const std::vector<std::string>& rootNames,
                         V3NameRules nameRules, V3DeleteDisposition deleteDisposition,
                         int burstThreshold = defaultBurstThreshold);
  InMemoryAgentItemIndex(const InMemoryAgentItemIndex&) = delete;
  InMemoryAgentItemIndex& operator=(const InMemoryAgentItemIndex&) = delete;

  // Adds one child per name, in order, without name checks, records or version steps (files get a
  // fresh content token). Throws V3Error notFound (itemID = parent) for an unknown parent.
  std::vector<ItemID> seedChildren(const ItemID& parent, const std::vector<std::string>& names, V3ItemKind kind);

  std::vector<ItemID> rootItemIDs() const;
  V3Anchor currentAnchor() const;
  bool contains(const ItemID& itemID) const;
  // The children in keyset order; empty for an unknown item or a file.
  std::vector<ItemID> childIDs(const ItemID& itemID) const;

  // Settable at any time, also while requests run. listMax, changesMax and searchMax must stay at
  // least 1.
  V3Limits limits() const;
  void setLimits(const V3Limits& limits);
  int burstThreshold() const;
  void setBurstThreshold(int threshold);
  // Only reported by hello.
  V3IndexState indexState() const;
  void setIndexState(V3IndexState state);

  // AgentItemIndex. The budget is the caller's; limits().responsePlaintextMaxBytes is only reported.
  V3HelloResponse hello() override;
  V3ListResponse list(const V3ListRequest& request, std::int64_t maxPlaintextBytes) override;
  V3ItemsResponse items(const V3ItemsRequest& request, std::int64_t maxPlaintextBytes) override;
  // Reset (no changes, the current anchor) for an anchor of another epoch, below the floor or above
  // the high water; the floor itself is served. One record per item per page, its latest.
  V3ChangesResponse changes(const V3ChangesRequest& request, std::int64_t maxPlaintextBytes) override;
  V3RevalidateResponse revalidate(const V3RevalidateRequest& request) override;
  V3SearchResponse search(const V3SearchRequest& request, std::int64_t maxPlaintextBytes) override;
  // "/fake-origin/<rootID>/<folder names>/<name>"; the path need not exist.
  std::filesystem::path originURL(const ItemID& itemID) override;
  using AgentItemIndex::items;
  using AgentItemIndex::list;
  using AgentItemIndex::search;

  // Applies the ops in order, then writes the batch's records: individual ones in op order, then
  // one folderChanged per burst folder by folder identifier. Returns, per op, the new item (create)
  // or the op's item. The first failing op's V3Error is thrown; earlier ops stay applied and no
  // record of the batch is written.
  std::vector<ItemID> applyOriginBatch(const std::vector<V3OriginOp>& ops);
  ItemID originCreate(const ItemID& parent, const std::string& name, V3ItemKind kind, std::int64_t size);

  // Drops records at or below `floor` (clamped to the high water); never lowers the floor.
  void compact(std::int64_t floor);
  // A new epoch with an empty journal and the floor at the high water; the tree stays. Old-epoch
  // anchors and cursors are refused from now on.
  void rebuild(std::string newEpoch);
  std::int64_t journalCount() const;
  // Renames the root and steps the roots version; an unknown root changes nothing.
  void renameRoot(const RootID& rootID, std::string displayName);

 protected:
  // Holds the index's one lock for the whole body; the folder list is not used.
  void runLocked(const std::vector<ItemID>& folders, const std::function<void(AgentIndexMutation&)>& body) override;

 private:
  struct Node {
    ItemID itemID;
    std::optional<ItemID> parentID;
    RootID rootID;
    std::string name;
    V3ItemKind kind = V3ItemKind::file;
    std::int64_t size = 0;
    std::int64_t modifiedAt = 0;
    std::optional<std::string> contentHash;
    std::int64_t generation = 1;
    std::int64_t seq = 0;
    std::int64_t rowID = 0;
    std::int64_t versionSeq = 0;
  };
  // One applied change waiting for its journal record.
  struct Pending {
    V3ChangeOp op;
    ItemID itemID;
    std::optional<ItemID> parentID;
    std::optional<ItemID> previousParentID;
  };
  // A node with its sort key, computed once per read.
  struct KeyedNode {
    Bytes key;
    const Node* node;
  };
  struct ResumePoint {
    Bytes key;
    std::optional<std::int64_t> rowID;  // absent: resume at the prefix, serving it again
  };
  class Mutation;

  // --- Helpers below run with lock_ held. ---
  static bool isContainer(V3ItemKind kind) { return kind != V3ItemKind::file; }
  Node& addNode(const ItemID& parent, const std::string& name, V3ItemKind kind, std::int64_t size);
  std::vector<KeyedNode> sortedChildren(const ItemID& folderID) const;
  static std::vector<KeyedNode> sortedByKeyset(const std::vector<const Node*>& nodes);
  std::vector<KeyedNode> after(std::vector<KeyedNode> sorted, const V3Cursor& cursor, const std::string& scope) const;
  const V3NameRules& rules(const RootID& rootID) const;
  const Node& folder(const ItemID& itemID) const;
  void checkName(const std::string& name, V3ItemKind kind, const Node& parent, const std::optional<ItemID>& excluding) const;
  std::vector<ItemID> ancestorIDs(const ItemID& itemID) const;
  ResumePoint resumePoint(const V3CursorPosition& position) const;
  static bool isAfter(const Bytes& key, std::int64_t rowID, const ResumePoint& point);
  bool isRootItem(const ItemID& itemID) const;
  V3ItemRecord record(const Node& node) const;
  std::optional<V3FolderVersion> folderVersion(const ItemID& itemID) const;
  V3Anchor anchor() const { return V3Anchor(epoch_, highWater_); }

  Pending applyOp(const V3OriginOp& op, std::vector<ItemID>& results);
  ItemID createNode(const ItemID& parent, const std::string& name, V3ItemKind kind, std::int64_t size);
  ItemID moveNode(const ItemID& itemID, const ItemID& to, const std::string& name);
  ItemID deleteNode(const ItemID& itemID);
  std::optional<V3Change> writeRecord(const Pending& pending);
  V3MutationEffect performMutation(std::vector<ItemID> affected, const std::function<Pending()>& change);

  mutable std::recursive_mutex lock_;
  std::string epoch_;
  std::unordered_map<ItemID, Node> nodes_;
  std::vector<V3Change> journal_;
  std::int64_t highWater_;
  std::int64_t floorSeq_;
  std::vector<V3Root> rootList_;
  std::int64_t rootsVersion_ = 1;
  std::int64_t nextRowID_ = 1;
  std::int64_t clock_ = 1700000000;
  const V3CursorCodec codec_;
  V3Limits limits_;
  int burstThreshold_;
  V3IndexState indexState_ = V3IndexState::ready;
};

}  // namespace kestrova
