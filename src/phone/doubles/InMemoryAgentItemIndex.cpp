// InMemoryAgentItemIndex: construction, the shared helpers, and the reads hello, list, revalidate
// and originURL. items and search live in InMemoryAgentItemIndexLookups.cpp, the journal and the
// changes in InMemoryAgentItemIndexJournal.cpp.
#include "phone/doubles/InMemoryAgentItemIndex.h"

#include <algorithm>
#include <unordered_set>

#include "core/v3/V3Error.h"
#include "core/v3/V3PlaintextBudget.h"
#include "core/v3/V3RandomHex.h"
#include "core/v3/V3SortKey.h"

namespace kestrova {

// highWater_ and floorSeq_ start equal, so the first anchor a client gets sits exactly on the
// floor and changes() serves it, although the journal is still empty. The cursor key is drawn anew
// for each instance, which ties cursors to this object.
InMemoryAgentItemIndex::InMemoryAgentItemIndex(std::string epoch, std::int64_t startSeq,
                                               const std::vector<std::string>& rootNames, V3NameRules nameRules,
                                               V3DeleteDisposition deleteDisposition, int burstThreshold)
    : epoch_(std::move(epoch)),
      highWater_(startSeq),
      floorSeq_(startSeq),
      codec_(V3CursorCodec::randomCursorKey()),
      burstThreshold_(burstThreshold) {
  // Positions count from 1 because they show up in the root identifier: the second name gives
  // "root-2-" and eight hex digits. The random part keeps the identifiers of two indexes apart
  // even when their names are equal.
  for (std::size_t position = 1; position <= rootNames.size(); ++position) {
    const std::string& name = rootNames[position - 1];
    const RootID rootID("root-" + std::to_string(position) + "-" + v3RandomHex(4));
    const ItemID itemID("item-" + v3RandomHex(32));
    ++clock_;
    // A root item is a node without a parentID. moveNode and deleteNode rely on that to refuse it,
    // and sortedChildren never returns it as a child.
    nodes_.emplace(itemID, Node{.itemID = itemID,
                                .parentID = std::nullopt,
                                .rootID = rootID,
                                .name = name,
                                .kind = V3ItemKind::folder,
                                .size = 0,
                                .modifiedAt = clock_,
                                .contentHash = std::nullopt,
                                .generation = 1,
                                .seq = highWater_,
                                .rowID = nextRowID_++,
                                .versionSeq = highWater_});
    rootList_.push_back(V3Root{.rootID = rootID,
                               .rootItemID = itemID,
                               .displayName = name,
                               .nameRules = nameRules,
                               .deleteDisposition = deleteDisposition});
  }
}

// Inserts a node without checking the name or that the parent is a container; createNode makes
// those checks first, seedChildren leaves them out on purpose. The parent must exist, since at()
// throws std::out_of_range and not a V3Error. The returned reference survives later inserts,
// because unordered_map does not move its elements on a rehash.
InMemoryAgentItemIndex::Node& InMemoryAgentItemIndex::addNode(const ItemID& parent, const std::string& name,
                                                              V3ItemKind kind, std::int64_t size) {
  const RootID rootID = nodes_.at(parent).rootID;
  const ItemID itemID("item-" + v3RandomHex(32));
  ++clock_;
  std::optional<std::string> contentHash;
  if (kind == V3ItemKind::file) contentHash = "sha256-" + v3RandomHex(8);
  // seq and versionSeq take the high water as it stands, so a seeded node looks as old as the
  // current anchor. For a journaled create, writeRecord raises seq afterwards, while a new
  // folder's own versionSeq stays until something changes inside it.
  auto [slot, inserted] = nodes_.emplace(itemID, Node{.itemID = itemID,
                                                      .parentID = parent,
                                                      .rootID = rootID,
                                                      .name = name,
                                                      .kind = kind,
                                                      .size = size,
                                                      .modifiedAt = clock_,
                                                      .contentHash = std::move(contentHash),
                                                      .generation = 1,
                                                      .seq = highWater_,
                                                      .rowID = nextRowID_++,
                                                      .versionSeq = highWater_});
  (void)inserted;
  return slot->second;
}

std::vector<ItemID> InMemoryAgentItemIndex::seedChildren(const ItemID& parent, const std::vector<std::string>& names,
                                                         V3ItemKind kind) {
  std::lock_guard guard(lock_);
  // Tested once before the loop, so an unknown parent leaves the tree untouched.
  if (nodes_.count(parent) == 0) throw V3Error::notFound(parent);
  std::vector<ItemID> added;
  for (const auto& name : names) added.push_back(addNode(parent, name, kind, 0).itemID);
  return added;
}

std::vector<ItemID> InMemoryAgentItemIndex::rootItemIDs() const {
  std::lock_guard guard(lock_);
  std::vector<ItemID> ids;
  for (const auto& root : rootList_) ids.push_back(root.rootItemID);
  return ids;
}

V3Anchor InMemoryAgentItemIndex::currentAnchor() const {
  std::lock_guard guard(lock_);
  return anchor();
}

bool InMemoryAgentItemIndex::contains(const ItemID& itemID) const {
  std::lock_guard guard(lock_);
  return nodes_.count(itemID) != 0;
}

std::vector<ItemID> InMemoryAgentItemIndex::childIDs(const ItemID& itemID) const {
  std::lock_guard guard(lock_);
  // No existence check is needed: an unknown item or a file simply matches no node's parentID.
  std::vector<ItemID> ids;
  for (const auto& child : sortedChildren(itemID)) ids.push_back(child.node->itemID);
  return ids;
}

V3Limits InMemoryAgentItemIndex::limits() const {
  std::lock_guard guard(lock_);
  return limits_;
}

void InMemoryAgentItemIndex::setLimits(const V3Limits& limits) {
  std::lock_guard guard(lock_);
  limits_ = limits;
}

int InMemoryAgentItemIndex::burstThreshold() const {
  std::lock_guard guard(lock_);
  return burstThreshold_;
}

void InMemoryAgentItemIndex::setBurstThreshold(int threshold) {
  std::lock_guard guard(lock_);
  burstThreshold_ = threshold;
}

V3IndexState InMemoryAgentItemIndex::indexState() const {
  std::lock_guard guard(lock_);
  return indexState_;
}

void InMemoryAgentItemIndex::setIndexState(V3IndexState state) {
  std::lock_guard guard(lock_);
  indexState_ = state;
}

// --- Helpers ---

std::vector<InMemoryAgentItemIndex::KeyedNode> InMemoryAgentItemIndex::sortedByKeyset(
    const std::vector<const Node*>& nodes) {
  std::vector<KeyedNode> keyed;
  keyed.reserve(nodes.size());
  // The key is built once per node here, because the comparator below would otherwise rebuild it
  // for each comparison.
  for (const Node* node : nodes) keyed.push_back(KeyedNode{V3SortKey::make(node->name, node->kind), node});
  // Equal keys are settled by rowID, which is unique per node. That makes the order total, so two
  // reads of an unchanged folder agree and a cursor can name one exact position.
  std::sort(keyed.begin(), keyed.end(), [](const KeyedNode& left, const KeyedNode& right) {
    if (V3SortKey::precedes(left.key, right.key)) return true;
    if (V3SortKey::precedes(right.key, left.key)) return false;
    return left.node->rowID < right.node->rowID;
  });
  return keyed;
}

// Finds children by scanning the whole map, as nodes hold no child lists. The entries point into
// nodes_, so they are good only while the lock is held and no node is erased.
std::vector<InMemoryAgentItemIndex::KeyedNode> InMemoryAgentItemIndex::sortedChildren(const ItemID& folderID) const {
  std::vector<const Node*> children;
  for (const auto& [id, node] : nodes_) {
    if (node.parentID == folderID) children.push_back(&node);
  }
  return sortedByKeyset(children);
}

// Drops everything up to the cursor's position. scope and epoch_ must be the values that were
// given to codec_.make when the cursor was built. Entries are compared with the position instead
// of searched for, so paging goes on even if the row the cursor was made from has since been
// deleted.
std::vector<InMemoryAgentItemIndex::KeyedNode> InMemoryAgentItemIndex::after(std::vector<KeyedNode> sorted,
                                                                             const V3Cursor& cursor,
                                                                             const std::string& scope) const {
  const ResumePoint point = resumePoint(codec_.open(cursor, scope, epoch_));
  std::erase_if(sorted, [&](const KeyedNode& entry) { return !isAfter(entry.key, entry.node->rowID, point); });
  return sorted;
}

// Returns a reference into rootList_, to be used under the lock. The fallback for an unknown root
// is a static because a reference to a local would dangle.
const V3NameRules& InMemoryAgentItemIndex::rules(const RootID& rootID) const {
  for (const auto& root : rootList_) {
    if (root.rootID == rootID) return root.nameRules;
  }
  static const V3NameRules fallback = V3NameRules::apfsDefault(V3NameRules::defaultExcludedDirectoryNames());
  return fallback;
}

// Looks up an item that must be a container, and keeps the two failures apart: notFound for an
// unknown item, notAFolder for a file. The reference holds until that node is erased.
const InMemoryAgentItemIndex::Node& InMemoryAgentItemIndex::folder(const ItemID& itemID) const {
  const auto found = nodes_.find(itemID);
  if (found == nodes_.end()) throw V3Error::notFound(itemID);
  if (!isContainer(found->second.kind)) throw V3Error(V3ErrorCode::notAFolder, itemID);
  return found->second;
}

// Applies the name rules of the parent's root, then compares the name with every sibling through
// sameName, so the root's rules decide what counts as a clash and not plain string equality.
// `excluding` is the item being moved; without it, renaming an item in its own folder could clash
// with its own old name.
void InMemoryAgentItemIndex::checkName(const std::string& name, V3ItemKind kind, const Node& parent,
                                       const std::optional<ItemID>& excluding) const {
  const V3NameRules& nameRules = rules(parent.rootID);
  if (const auto problem = nameRules.problem(name, kind)) throw V3Error::nameInvalid(*problem);
  for (const auto& [id, node] : nodes_) {
    if (node.parentID != parent.itemID || (excluding && id == *excluding)) continue;
    if (nameRules.sameName(node.name, name)) throw V3Error(V3ErrorCode::nameExists);
  }
}

// Gives the parents from the nearest up to the root item, without the item itself; for a root or
// an unknown item the list is empty. originURL depends on this order.
std::vector<ItemID> InMemoryAgentItemIndex::ancestorIDs(const ItemID& itemID) const {
  std::vector<ItemID> chain;
  const auto start = nodes_.find(itemID);
  if (start == nodes_.end()) return chain;
  // The visited set ends a walk over parent links that loop back.
  std::unordered_set<ItemID> visited{itemID};
  std::optional<ItemID> next = start->second.parentID;
  while (next && visited.insert(*next).second) {
    const auto found = nodes_.find(*next);
    // A parent that is not in the tree ends the chain before it is added, so each identifier
    // returned belongs to a node.
    if (found == nodes_.end()) break;
    chain.push_back(*next);
    next = found->second.parentID;
  }
  return chain;
}

// Turns an opened cursor position into the place to go on from. If an exact key can be had,
// reading resumes strictly after that key and row; otherwise it resumes at the stored sort key,
// with no row to compare.
InMemoryAgentItemIndex::ResumePoint InMemoryAgentItemIndex::resumePoint(const V3CursorPosition& position) const {
  const auto exact = position.exactKey([&](std::int64_t rowID) -> std::optional<Bytes> {
    for (const auto& [id, node] : nodes_) {
      // Rows keep their rowID through moves and renames, so this gives the key of the row's
      // present name, or nothing once the row is deleted.
      if (node.rowID == rowID) return V3SortKey::make(node.name, node.kind);
    }
    return std::nullopt;
  });
  if (exact) return ResumePoint{*exact, position.rowID};
  return ResumePoint{position.sortKey, std::nullopt};
}

bool InMemoryAgentItemIndex::isAfter(const Bytes& key, std::int64_t rowID, const ResumePoint& point) {
  // Without a row the test includes the point itself: items may be served twice, but none that
  // sorts at or after the prefix is skipped.
  if (!point.rowID) return !V3SortKey::precedes(key, point.key);
  if (V3SortKey::precedes(point.key, key)) return true;
  // Among equal keys the row decides: with the point at row 7, row 7 is left out and row 8 is
  // served.
  return key == point.key && rowID > *point.rowID;
}

bool InMemoryAgentItemIndex::isRootItem(const ItemID& itemID) const {
  return std::any_of(rootList_.begin(), rootList_.end(), [&](const V3Root& root) { return root.rootItemID == itemID; });
}

V3ItemRecord InMemoryAgentItemIndex::record(const Node& node) const {
  V3ItemRecord result{.itemID = node.itemID,
                      .parentID = node.parentID,
                      .rootID = node.rootID,
                      .name = node.name,
                      .kind = node.kind,
                      .size = node.size,
                      .modifiedAt = node.modifiedAt,
                      .contentHash = node.contentHash,
                      .generation = node.generation,
                      .seq = node.seq};
  // Both fields exist only for containers. childCount counts direct children by a scan of all
  // nodes, so a page of many folders costs one scan per folder.
  if (isContainer(node.kind)) {
    result.childCount = std::count_if(nodes_.begin(), nodes_.end(),
                                      [&](const auto& entry) { return entry.second.parentID == node.itemID; });
    // The version joins the epoch with versionSeq, so rebuild() changes the version of each folder
    // although no versionSeq moves.
    result.folderVersion = V3FolderVersion(epoch_, node.versionSeq);
  }
  return result;
}

// Gives nothing for a file as well as for an unknown item, so revalidate reports both as missing.
std::optional<V3FolderVersion> InMemoryAgentItemIndex::folderVersion(const ItemID& itemID) const {
  const auto found = nodes_.find(itemID);
  if (found == nodes_.end() || !isContainer(found->second.kind)) return std::nullopt;
  return V3FolderVersion(epoch_, found->second.versionSeq);
}

// --- Reads ---

V3HelloResponse InMemoryAgentItemIndex::hello() {
  std::lock_guard guard(lock_);
  // Root items are nodes too, so they count here and in itemCount: an index with two roots and
  // nothing else reports 2 for both.
  const auto folders = std::count_if(nodes_.begin(), nodes_.end(),
                                     [](const auto& entry) { return isContainer(entry.second.kind); });
  return V3HelloResponse{.protocolVersion = V3Protocol::version,
                         .epoch = epoch_,
                         .anchor = anchor(),
                         .roots = rootList_,
                         .rootsVersion = rootsVersion_,
                         .index = V3IndexStatus{.state = indexState_,
                                                .itemCount = static_cast<std::int64_t>(nodes_.size()),
                                                .listedFolderCount = folders},
                         .limits = limits_};
}

V3ListResponse InMemoryAgentItemIndex::list(const V3ListRequest& request, std::int64_t maxPlaintextBytes) {
  std::lock_guard guard(lock_);
  // The limit comes first: a bad limit on an unknown folder is limitExceeded, not notFound.
  V3Limits::checkPageLimit(request.limit, limits_.listMax);
  const Node& listed = folder(request.folderID);
  // The scope names the folder, so a cursor from one folder's listing does not fit another's.
  const std::string scope = V3CursorCodec::listScope(request.folderID);
  std::vector<KeyedNode> children = sortedChildren(request.folderID);
  if (request.cursor) children = after(std::move(children), *request.cursor, scope);

  V3ListResponse answer{.folder = record(listed), .pageAnchor = anchor(), .items = {}, .nextCursor = std::nullopt};
  // The budget starts from an answer without items but with the longest possible cursor. The room
  // for nextCursor is thus set aside before it is known whether one will be needed.
  const V3ListResponse emptyAnswer{answer.folder, answer.pageAnchor, {}, V3PlaintextBudget::longestCursor()};
  V3PlaintextBudget budget(maxPlaintextBytes, emptyAnswer);
  for (const auto& child : children) {
    if (static_cast<std::int64_t>(answer.items.size()) >= request.limit) break;
    V3ItemRecord childRecord = record(*child.node);
    // Stops at the first record that does not fit instead of trying smaller ones after it. The
    // page must be an unbroken run, because the cursor says only where it ended.
    if (!budget.admit(V3PlaintextBudget::elementSize(childRecord))) break;
    answer.items.push_back(std::move(childRecord));
  }
  // children holds just what the cursor left over, so the sizes compare directly. With five
  // children and a limit of 2, the first page ends at children[1] and carries a cursor; the second
  // starts with three left and carries one too; the third has one left and carries none. The empty
  // test also keeps the index below from wrapping under zero.
  if (!answer.items.empty() && answer.items.size() < children.size()) {
    const KeyedNode& last = children[answer.items.size() - 1];
    answer.nextCursor = codec_.make(scope, epoch_, last.key, last.node->rowID);
  }
  return answer;
}

V3RevalidateResponse InMemoryAgentItemIndex::revalidate(const V3RevalidateRequest& request) {
  std::lock_guard guard(lock_);
  V3Limits::checkBatchCount(request.folders.size(), limits_.revalidateMax);
  V3RevalidateResponse answer{.changed = {}, .missing = {}, .anchor = anchor()};
  // Each claim is judged by itself and in request order. A claim that matches the current version
  // adds nothing to the answer, so silence means unchanged.
  for (const auto& claim : request.folders) {
    const auto current = folderVersion(claim.folderID);
    if (!current) {
      answer.missing.push_back(claim.folderID);
    } else if (claim.version != *current) {
      answer.changed.push_back(V3FolderVersionClaim{.folderID = claim.folderID, .version = *current});
    }
  }
  return answer;
}

std::filesystem::path InMemoryAgentItemIndex::originURL(const ItemID& itemID) {
  std::lock_guard guard(lock_);
  const auto found = nodes_.find(itemID);
  if (found == nodes_.end()) throw V3Error::notFound(itemID);
  // The chain runs from the item up to its root and is then walked backwards. For [file, folder,
  // root] the index starts at 2 and the body runs for 1 and 0, adding the folder and then the
  // file. For a root item the chain has one element, the body never runs, and the bare root folder
  // is the result.
  std::vector<ItemID> chain{itemID};
  const auto ancestors = ancestorIDs(itemID);
  chain.insert(chain.end(), ancestors.begin(), ancestors.end());
  // The root is placed by its identifier and not its name, so roots with equal names get different
  // folders.
  std::filesystem::path url = std::filesystem::path(std::string(originFolder) + found->second.rootID.rawValue());
  // The last element of the chain is the root item, which the root folder itself stands for.
  for (std::size_t index = chain.size() - 1; index-- > 0;) {
    const auto node = nodes_.find(chain[index]);
    if (node != nodes_.end()) url /= node->second.name;
  }
  return url;
}

}  // namespace kestrova
