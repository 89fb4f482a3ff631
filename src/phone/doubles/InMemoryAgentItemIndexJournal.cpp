// InMemoryAgentItemIndex: the write side. Origin batches and the four mutations change the tree;
// each change becomes one journal record (seq = highWater + 1) that steps the versions of the
// folders it touches, and changes() serves the journal back from a client's anchor. A batch with
// more than burstThreshold changes under one folder writes one folderChanged record for it instead.
#include <algorithm>
#include <map>
#include <unordered_set>

#include "phone/doubles/InMemoryAgentItemIndex.h"
#include "core/v3/V3Error.h"
#include "core/v3/V3ErrorDetail.h"
#include "core/v3/V3PlaintextBudget.h"
#include "core/v3/V3RandomHex.h"

namespace kestrova {
namespace {

V3Error conflict(const ItemID& itemID, std::string_view detail) {
  return V3Error(V3ErrorCode::conflict, itemID, std::string(detail));
}

}  // namespace

// The handle given to a mutation body; valid only inside that body, while the lock is held.
class InMemoryAgentItemIndex::Mutation final : public AgentIndexMutation {
 public:
  explicit Mutation(InMemoryAgentItemIndex& index) : index_(index) {}

  // The location of the new content is ignored and the size is recorded as 0. createNode runs
  // while the Pending is being built, so a refused name throws before any record exists.
  V3MutationEffect created(const ItemID& parentID, const std::string& name, V3ItemKind kind,
                           const std::filesystem::path&) override {
    return index_.performMutation({parentID}, [&] {
      return Pending{V3ChangeOp::created, index_.createNode(parentID, name, kind, 0), parentID, std::nullopt};
    });
  }

  V3MutationEffect replacedContent(const ItemID& itemID, const std::filesystem::path&) override {
    const auto found = index_.nodes_.find(itemID);
    if (found == index_.nodes_.end()) throw V3Error::notFound(itemID);
    // Checked before performMutation, so a folder is refused with nothing changed.
    if (isContainer(found->second.kind)) throw conflict(itemID, V3ErrorDetail::contentsNotAllowed);
    const std::optional<ItemID> parent = found->second.parentID;
    return index_.performMutation(parent ? std::vector<ItemID>{*parent} : std::vector<ItemID>{}, [&] {
      Node& node = index_.nodes_.at(itemID);
      // Generation, token and time step together, but size keeps its old value, since this index
      // does not look at the content. An origin update differs: it takes both size and token from
      // the op.
      ++node.generation;
      node.contentHash = "sha256-" + v3RandomHex(8);
      node.modifiedAt = ++index_.clock_;
      return Pending{V3ChangeOp::updated, itemID, parent, std::nullopt};
    });
  }

  V3MutationEffect moved(const ItemID& itemID, const ItemID& to, const std::string& name) override {
    const auto found = index_.nodes_.find(itemID);
    if (found == index_.nodes_.end()) throw V3Error::notFound(itemID);
    // The old parent is read now because the move overwrites it. When it equals the destination,
    // performMutation removes the duplicate.
    std::vector<ItemID> affected;
    if (found->second.parentID) affected.push_back(*found->second.parentID);
    affected.push_back(to);
    return index_.performMutation(std::move(affected), [&] {
      const ItemID previous = index_.moveNode(itemID, to, name);
      // Staying in the same folder means a rename, which is journaled as updated with no previous
      // parent; only a real change of folder is journaled as moved.
      if (previous == to) return Pending{V3ChangeOp::updated, itemID, to, std::nullopt};
      return Pending{V3ChangeOp::moved, itemID, to, previous};
    });
  }

  V3MutationEffect deleted(const ItemID& itemID) override {
    const auto found = index_.nodes_.find(itemID);
    if (found == index_.nodes_.end()) throw V3Error::notFound(itemID);
    // Copied before the change, because deleteNode erases the node that `found` points to.
    const std::optional<ItemID> parent = found->second.parentID;
    return index_.performMutation(parent ? std::vector<ItemID>{*parent} : std::vector<ItemID>{}, [&] {
      return Pending{V3ChangeOp::deleted, itemID, index_.deleteNode(itemID), std::nullopt};
    });
  }

 private:
  InMemoryAgentItemIndex& index_;
};

// The lock is recursive, so the body can call public reads of this index on the same thread. The
// handle lives on this stack frame and must not be kept after the body returns.
void InMemoryAgentItemIndex::runLocked(const std::vector<ItemID>&, const std::function<void(AgentIndexMutation&)>& body) {
  std::lock_guard guard(lock_);
  Mutation mutation(*this);
  body(mutation);
}

// Runs one change and reports how it moved the folder versions. The order matters: versions
// before, the change, its record, versions after. If the change throws, no record is written and
// the high water stays. Example: with the high water at 10 and a folder at version 8, a rename
// inside it writes record 11 and reports the step from 8 to 11.
V3MutationEffect InMemoryAgentItemIndex::performMutation(std::vector<ItemID> affected,
                                                         const std::function<Pending()>& change) {
  std::vector<ItemID> folders;
  for (auto& folderID : affected) {
    // Keeps the first of equal folders, so a rename in place reports one step and not two.
    if (std::find(folders.begin(), folders.end(), folderID) == folders.end()) folders.push_back(std::move(folderID));
  }
  std::vector<std::optional<V3FolderVersion>> before;
  // An unknown or non-container folder gives nothing here instead of an error; the change itself
  // then throws the fitting one.
  for (const auto& folderID : folders) before.push_back(folderVersion(folderID));

  const Pending pending = change();
  const std::optional<V3Change> written = writeRecord(pending);
  // A mutation's own item always exists (or is the deleted one), so a record is always written.
  V3MutationEffect effect{.op = written->op, .itemID = written->itemID, .seq = written->seq, .item = written->item, .folders = {}};
  for (std::size_t index = 0; index < folders.size(); ++index) {
    const auto after = folderVersion(folders[index]);
    // A step needs a version on both sides, so a folder lacking either is left out.
    if (before[index] && after) {
      effect.folders.push_back(V3FolderVersionStep{.folderID = folders[index], .before = *before[index], .after = *after});
    }
  }
  return effect;
}

// --- Changing the tree: every check comes before the first change. ---

ItemID InMemoryAgentItemIndex::createNode(const ItemID& parent, const std::string& name, V3ItemKind kind,
                                          std::int64_t size) {
  const Node& parentNode = folder(parent);
  // Nothing is excluded: a new item must differ from every sibling.
  checkName(name, kind, parentNode, std::nullopt);
  return addNode(parent, name, kind, size).itemID;
}

// Gives back the old parent so that callers can tell a rename from a move. The order of the checks
// decides which error is reported when several apply. Only the item's own link and name change;
// its descendants follow because they refer to their parent by identifier.
ItemID InMemoryAgentItemIndex::moveNode(const ItemID& itemID, const ItemID& to, const std::string& name) {
  const auto found = nodes_.find(itemID);
  if (found == nodes_.end()) throw V3Error::notFound(itemID);
  if (isRootItem(itemID) || !found->second.parentID) throw conflict(itemID, V3ErrorDetail::rootItem);
  const Node& destination = folder(to);
  if (destination.rootID != found->second.rootID) throw conflict(itemID, V3ErrorDetail::crossRoot);
  std::unordered_set<ItemID> visited;
  // Walks from the destination up to the root. Meeting the item on the way means the destination
  // is the item itself or lies below it: moving A into its child B visits B, then A, and throws.
  // The visited set ends the walk if parent links loop.
  for (std::optional<ItemID> walk = to; walk && visited.insert(*walk).second;) {
    if (*walk == itemID) throw conflict(itemID, V3ErrorDetail::cycle);
    const auto step = nodes_.find(*walk);
    if (step == nodes_.end()) break;
    walk = step->second.parentID;
  }
  checkName(name, found->second.kind, destination, itemID);

  Node& node = found->second;
  // Copied out before the link is overwritten on the next line.
  const ItemID previous = *node.parentID;
  node.parentID = to;
  node.name = name;
  return previous;
}

// Removes the item with everything below it and returns its former parent. The callers journal one
// deleted record for the item itself; the descendants get none.
ItemID InMemoryAgentItemIndex::deleteNode(const ItemID& itemID) {
  const auto found = nodes_.find(itemID);
  if (found == nodes_.end()) throw V3Error::notFound(itemID);
  if (isRootItem(itemID) || !found->second.parentID) throw conflict(itemID, V3ErrorDetail::rootItem);
  const ItemID parent = *found->second.parentID;

  std::unordered_set<ItemID> doomed{itemID};
  // Repeats until a pass adds nothing, because the map has no useful order and a child may be seen
  // before its parent is marked. For A/B/C with C seen first, pass one marks B, pass two marks C,
  // and pass three ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [id, node] : nodes_) {
      if (node.parentID && doomed.count(*node.parentID) != 0 && doomed.insert(id).second) grew = true;
    }
  }
  // Erasing waits until the set is complete, since erasing inside the scan would invalidate its
  // iterator.
  for (const auto& id : doomed) nodes_.erase(id);
  return parent;
}

// Changes the tree for one op and appends one result, but writes no record: the returned Pending
// waits until the whole batch is applied, when the bursts can be counted.
InMemoryAgentItemIndex::Pending InMemoryAgentItemIndex::applyOp(const V3OriginOp& op, std::vector<ItemID>& results) {
  switch (op.kind) {
    case V3OriginOp::Kind::create: {
      // For a create, op.itemID is the parent, not the new item.
      const ItemID created = createNode(op.itemID, op.name, op.itemKind, op.size);
      results.push_back(created);
      return Pending{V3ChangeOp::created, created, op.itemID, std::nullopt};
    }
    case V3OriginOp::Kind::update: {
      const auto found = nodes_.find(op.itemID);
      if (found == nodes_.end()) throw V3Error::notFound(op.itemID);
      Node& node = found->second;
      ++node.generation;
      node.modifiedAt = ++clock_;
      node.size = op.size;
      node.contentHash = op.contentHash;
      results.push_back(op.itemID);
      return Pending{V3ChangeOp::updated, op.itemID, node.parentID, std::nullopt};
    }
    case V3OriginOp::Kind::move: {
      // Without a destination the item stands in for it, and moveNode refuses that: a file is not
      // a folder, and a folder inside itself is a cycle. A rename must therefore name the current
      // parent.
      const ItemID to = op.to.value_or(op.itemID);
      const ItemID previous = moveNode(op.itemID, to, op.name);
      results.push_back(op.itemID);
      if (previous == to) return Pending{V3ChangeOp::updated, op.itemID, to, std::nullopt};
      return Pending{V3ChangeOp::moved, op.itemID, to, previous};
    }
    case V3OriginOp::Kind::deleteItem: {
      const ItemID parent = deleteNode(op.itemID);
      results.push_back(op.itemID);
      return Pending{V3ChangeOp::deleted, op.itemID, parent, std::nullopt};
    }
  }
  throw V3Error(V3ErrorCode::internalError);
}

// Gives the change the next sequence number, stamps that number on the folders and the item, and
// appends the record. The item is captured as it is now: after a batch that creates and then
// updates one file, both records show the final state.
std::optional<V3Change> InMemoryAgentItemIndex::writeRecord(const Pending& pending) {
  const auto found = nodes_.find(pending.itemID);
  // A change to an item that a later op of the same batch deleted leaves no record.
  if (pending.op != V3ChangeOp::deleted && found == nodes_.end()) return std::nullopt;
  // Taken after the early return, so a skipped change uses no number. If a batch creates and
  // deletes X with the high water at 20, the create leaves nothing and the delete becomes 21.
  const std::int64_t seq = ++highWater_;
  for (const auto* folderID : {&pending.parentID, &pending.previousParentID}) {
    if (!*folderID) continue;
    const auto folderNode = nodes_.find(**folderID);
    // A move stamps both folders with the same number. A folder deleted later in the batch is no
    // longer found and is passed over.
    if (folderNode != nodes_.end()) folderNode->second.versionSeq = seq;
  }
  std::optional<V3ItemRecord> item;
  if (pending.op != V3ChangeOp::deleted) {
    // Set before record() is called, so that the captured item carries its own new seq.
    found->second.seq = seq;
    item = record(found->second);
  }
  journal_.push_back(V3Change{.op = pending.op,
                              .itemID = pending.itemID,
                              .seq = seq,
                              .parentID = pending.parentID,
                              .previousParentID = pending.previousParentID,
                              .item = std::move(item)});
  return journal_.back();
}

std::vector<ItemID> InMemoryAgentItemIndex::applyOriginBatch(const std::vector<V3OriginOp>& ops) {
  std::lock_guard guard(lock_);
  std::vector<ItemID> results;
  std::vector<Pending> pendings;
  // All ops are applied before any record is written, because whether a change is folded depends
  // on the count for the whole batch.
  for (const auto& op : ops) pendings.push_back(applyOp(op, results));

  // Moves never count towards a burst; a rename in place does (it is journaled as updated).
  const auto folds = [](const Pending& pending) { return pending.op != V3ChangeOp::moved && pending.parentID; };
  std::map<std::string, std::int64_t> counts;
  for (const auto& pending : pendings) {
    // Creates, updates and deletes all count towards the parent. A change to a root item has no
    // parent, so it cannot fold and gets its own record.
    if (folds(pending)) ++counts[pending.parentID->rawValue()];
  }
  // Ordered by identifier text: the folderChanged records come in that order.
  std::map<std::string, std::vector<ItemID>> bursts;
  for (const auto& [folderID, count] : counts) {
    // The count must exceed the threshold: at 256, 256 changes are written one by one and 257
    // fold. A folder that the batch itself deleted cannot carry a folderChanged record, so its
    // changes take the single-record path.
    if (count > burstThreshold_ && nodes_.count(ItemID(folderID)) != 0) bursts.try_emplace(folderID);
  }

  for (const auto& pending : pendings) {
    const auto burst = folds(pending) ? bursts.find(pending.parentID->rawValue()) : bursts.end();
    if (burst != bursts.end()) {
      // Only remembered here. Since single records are written in this loop and folded ones after
      // it, each folderChanged gets a higher number than the batch's single records.
      burst->second.push_back(pending.itemID);
    } else {
      writeRecord(pending);
    }
  }
  for (const auto& [folderText, folded] : bursts) {
    // One number serves the whole burst: with the high water at 100 and 300 creates in one folder,
    // the folder and all 300 items get 101, and the journal grows by one record.
    const std::int64_t seq = ++highWater_;
    for (const auto& itemID : folded) {
      const auto node = nodes_.find(itemID);
      if (node != nodes_.end()) node->second.seq = seq;
    }
    // at() finds the folder, because bursts holds only folders present after the last op and
    // nothing is erased since.
    Node& folderNode = nodes_.at(ItemID(folderText));
    // Stamped before record() below, so the captured folder shows its new version.
    folderNode.versionSeq = seq;
    journal_.push_back(V3Change{.op = V3ChangeOp::folderChanged,
                                .itemID = folderNode.itemID,
                                .seq = seq,
                                .parentID = folderNode.parentID,
                                .previousParentID = std::nullopt,
                                .item = record(folderNode)});
  }
  return results;
}

ItemID InMemoryAgentItemIndex::originCreate(const ItemID& parent, const std::string& name, V3ItemKind kind,
                                            std::int64_t size) {
  // One op gives exactly one result, and a failing op throws before front() is reached.
  return applyOriginBatch({V3OriginOp::create(parent, name, kind, size)}).front();
}

V3ChangesResponse InMemoryAgentItemIndex::changes(const V3ChangesRequest& request, std::int64_t maxPlaintextBytes) {
  std::lock_guard guard(lock_);
  V3Limits::checkPageLimit(request.limit, limits_.changesMax);
  const V3Anchor current = anchor();
  const V3Anchor& since = request.since;
  // Records at or below the floor are gone, so an older anchor would miss changes unnoticed. With
  // the floor at 40 and the high water at 50, anchors 40 to 50 are served, while 39 and 51 reset.
  if (since.epoch != epoch_ || since.seq < floorSeq_ || since.seq > highWater_) {
    return V3ChangesResponse{.changes = {}, .anchor = current, .moreComing = false, .reset = true, .rootsVersion = rootsVersion_};
  }

  const V3ChangesResponse emptyAnswer{.changes = {}, .anchor = current, .moreComing = false, .reset = false, .rootsVersion = rootsVersion_};
  V3PlaintextBudget budget(maxPlaintextBytes, emptyAnswer);
  struct Chosen {
    // Points into journal_, which stays unchanged while the lock is held; records are copied only
    // once the page is settled.
    const V3Change* change;
    std::int64_t cost;
  };
  std::unordered_map<ItemID, Chosen> latest;
  std::int64_t last = since.seq;
  // The journal is in rising seq order, as each record is appended with the next number. The loop
  // can therefore stop at any record, and `last` still covers all before it.
  for (const auto& change : journal_) {
    if (change.seq <= since.seq) continue;
    const std::int64_t cost = V3PlaintextBudget::elementSize(change);
    const auto chosen = latest.find(change.itemID);
    if (chosen != latest.end()) {
      // A newer record replaces the item's earlier one and only the difference in size matters. If
      // it does not fit, the earlier record stays in the page and the newer one is left for the
      // next.
      if (!budget.resize(chosen->second.cost, cost)) break;
      chosen->second = Chosen{&change, cost};
    } else {
      // The limit counts items, not records, so a full page still takes newer records of items it
      // holds. With limit 2 and records 1:A, 2:B, 3:A, 4:C, the page is B at 2 and A at 3, the
      // anchor is 3, and more is coming.
      if (static_cast<std::int64_t>(latest.size()) >= request.limit || !budget.admit(cost)) break;
      latest.emplace(change.itemID, Chosen{&change, cost});
    }
    last = change.seq;
  }

  std::vector<V3Change> page;
  for (const auto& [itemID, chosen] : latest) page.push_back(*chosen.change);
  // The map has no order, so the page is put back into journal order.
  std::sort(page.begin(), page.end(), [](const V3Change& left, const V3Change& right) { return left.seq < right.seq; });
  return V3ChangesResponse{.changes = std::move(page),
                           .anchor = V3Anchor(epoch_, last),
                           .moreComing = last < highWater_,
                           .reset = false,
                           .rootsVersion = rootsVersion_};
}

void InMemoryAgentItemIndex::compact(std::int64_t floor) {
  std::lock_guard guard(lock_);
  // Clamped on both sides. With the floor at 10 and the high water at 50, compact(80) sets 50 and
  // compact(5) leaves 10. The erase below uses the resulting floor, not the argument.
  floorSeq_ = std::max(floorSeq_, std::min(floor, highWater_));
  std::erase_if(journal_, [&](const V3Change& change) { return change.seq <= floorSeq_; });
}

void InMemoryAgentItemIndex::rebuild(std::string newEpoch) {
  std::lock_guard guard(lock_);
  epoch_ = std::move(newEpoch);
  journal_.clear();
  // The journal is empty now, so the floor must rise to the high water; a lower anchor would
  // otherwise be served as if nothing had happened. The high water is not reset, so numbers keep
  // rising across epochs.
  floorSeq_ = highWater_;
}

std::int64_t InMemoryAgentItemIndex::journalCount() const {
  std::lock_guard guard(lock_);
  return static_cast<std::int64_t>(journal_.size());
}

void InMemoryAgentItemIndex::renameRoot(const RootID& rootID, std::string displayName) {
  std::lock_guard guard(lock_);
  for (auto& root : rootList_) {
    if (root.rootID == rootID) {
      // Only the display name changes: the root node keeps its name and no journal record is
      // written, so the anchor stays. Clients notice through rootsVersion, which hello and changes
      // both return.
      root.displayName = std::move(displayName);
      ++rootsVersion_;
      return;
    }
  }
}

}  // namespace kestrova
