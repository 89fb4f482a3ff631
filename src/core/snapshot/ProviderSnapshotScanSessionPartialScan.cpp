#include <algorithm>
#include <functional>
#include <set>
#include <string_view>
#include <unordered_set>

#include "core/snapshot/ProviderDisplayOrder.h"
#include "core/snapshot/ProviderSnapshotScanSession.h"
#include "core/snapshot/ScanRelease.h"
#include "platform/process/AllocatorTuning.h"

namespace kestrova {
namespace {

std::string joinedPath(const std::vector<std::string>& components, std::size_t count) {
  std::string path;
  for (std::size_t index = 0; index < count; ++index) {
    if (index > 0) path += '/';
    path += components[index];
  }
  return path;
}

std::vector<std::string> split(const std::string& relativePath) {
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= relativePath.size()) {
    const std::size_t slash = relativePath.find('/', start);
    const std::size_t end = slash == std::string::npos ? relativePath.size() : slash;
    if (end > start) components.push_back(relativePath.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return components;
}

std::string parentPath(const std::string& relativePath) {
  const std::size_t slash = relativePath.rfind('/');
  return slash == std::string::npos ? std::string() : relativePath.substr(0, slash);
}

std::size_t depth(const std::string& relativePath) { return split(relativePath).size(); }

// The items of one pass by ID: the previous snapshot's records stay where they are, and only the
// records built in this call are held here, so the unchanged part of a large snapshot is copied
// once, when the result is assembled.
class ItemTable {
 public:
  ItemTable(const std::vector<ProviderItemSnapshot>& previousItems,
            const ProviderSnapshotScanSession::ItemsByIDText& previousByID)
      : previousItems_(previousItems), previousByID_(previousByID) {}

  void store(ProviderItemSnapshot item) {
    const ItemID id = item.itemID;
    auto [found, inserted] = built_.insert_or_assign(id, std::move(item));
    if (inserted && !previousByID_.contains(id.rawValue())) newIDs_.push_back(id);
  }
  const ProviderItemSnapshot* find(const ItemID& id) const {
    if (removed_.contains(id)) return nullptr;
    if (const auto found = built_.find(id); found != built_.end()) return &found->second;
    const auto previous = previousByID_.find(id.rawValue());
    return previous == previousByID_.end() ? nullptr : previous->second;
  }
  // Drops the item and answers its kind, or nothing when it was not there.
  std::optional<ItemKind> erase(const ItemID& id) {
    const ProviderItemSnapshot* record = find(id);
    if (record == nullptr) return std::nullopt;
    removed_.insert(id);
    return record->kind;
  }

  // The IDs of the records built in this call, and of those dropped, each once.
  std::vector<ItemID> touchedIDs() const {
    std::vector<ItemID> ids;
    ids.reserve(built_.size() + removed_.size());
    for (const auto& [id, item] : built_) ids.push_back(id);
    for (const auto& id : removed_) {
      if (!built_.contains(id)) ids.push_back(id);
    }
    return ids;
  }

  // Every item in the order of arrival: the previous records in their old order (a repeated ID at
  // its last place), then the new ones. `settled` tells, per item, whether it is a previous record
  // whose display keys (parent, file or not, name) did not change, so it keeps its old place.
  // With `everyIDOnce` (no previous ID repeats) the previous table by ID is not looked at, and may
  // be gone.
  std::vector<ProviderItemSnapshot> take(std::vector<bool>& settled, bool everyIDOnce) {
    std::vector<ProviderItemSnapshot> items;
    items.reserve(previousItems_.size() + newIDs_.size());
    settled.reserve(items.capacity());
    for (const auto& item : previousItems_) {
      if (!everyIDOnce && previousByID_.at(item.itemID.rawValue()) != &item) continue;
      if (removed_.contains(item.itemID)) continue;
      const auto rebuilt = built_.find(item.itemID);
      if (rebuilt == built_.end()) {
        items.push_back(item);
        settled.push_back(true);
        continue;
      }
      const ProviderItemSnapshot& now = rebuilt->second;
      settled.push_back(now.parentID == item.parentID && now.name == item.name &&
                        (now.kind == ItemKind::file) == (item.kind == ItemKind::file));
      items.push_back(std::move(rebuilt->second));
    }
    for (const auto& id : newIDs_) {
      if (removed_.contains(id)) continue;
      items.push_back(std::move(built_.at(id)));
      settled.push_back(false);
    }
    return items;
  }

 private:
  const std::vector<ProviderItemSnapshot>& previousItems_;
  const ProviderSnapshotScanSession::ItemsByIDText& previousByID_;
  std::unordered_map<ItemID, ProviderItemSnapshot> built_;
  std::vector<ItemID> newIDs_;
  std::unordered_set<ItemID> removed_;
};

// One root's relative paths to item IDs: the previous snapshot's, overlaid by what this call listed.
class PathMap {
 public:
  explicit PathMap(const std::unordered_map<std::string, const ProviderItemSnapshot*>& previous)
      : previous_(previous) {}

  const ItemID* find(const std::string& path) const {
    if (const auto found = listed_.find(path); found != listed_.end()) return &found->second;
    const auto previous = previous_.find(path);
    return previous == previous_.end() ? nullptr : &previous->second->itemID;
  }
  void set(const std::string& path, const ItemID& id) { listed_.insert_or_assign(path, id); }

 private:
  const std::unordered_map<std::string, const ProviderItemSnapshot*>& previous_;
  std::unordered_map<std::string, ItemID> listed_;
};

// Fit checks: none of them may change the session, since a refusal is followed by a full scan.
// The contexts of `roots` when `previous` fits them, else nothing.
// `contextOf` makes each root's context.
using RootContextMaker = std::function<std::optional<ScanRootContext>(const std::filesystem::path& url)>;
std::optional<std::vector<ScanRootContext>> fittingRootContexts(const ProviderSnapshotScanSession& session,
                                                                const std::vector<std::filesystem::path>& roots,
                                                                const ProviderSnapshot& previous,
                                                                const RootContextMaker& contextOf) {
  if (!session.previous()) return std::nullopt;  // a session without a previous snapshot has nothing to patch
  std::vector<ScanRootContext> contexts;
  contexts.reserve(roots.size());
  for (const auto& url : roots) {
    auto context = contextOf(url);
    if (!context) return std::nullopt;
    contexts.push_back(std::move(*context));
  }
  std::unordered_set<RootID> contextRootIDs;
  for (const auto& context : contexts) contextRootIDs.insert(context.rootID);
  std::unordered_set<RootID> previousRootIDs;
  for (const auto& root : previous.roots) previousRootIDs.insert(root.rootID);
  if (contexts.size() != previous.roots.size() || contextRootIDs != previousRootIDs) return std::nullopt;
  for (const auto& context : contexts) {
    if (!session.previousByID().contains(context.rootItemID.rawValue())) return std::nullopt;
  }
  if (!previous.skippedItems && previous.skippedItemCount != 0) return std::nullopt;
  return contexts;
}

// Adds to `folders` the folders of `context` whose listing a change at `relative` (a path below the
// root, no hidden component) can have changed: the nearest known folder above it, and the path
// itself when it is a known folder that is not too deep to list. Always adds at least one.
void addFoldersChangedBy(const ProviderSnapshotScanSession& session, const ScanRootContext& context,
                         std::vector<std::string> relative, std::set<std::string>& folders) {
  const auto& maxDepth = session.options().maxDepth;
  if (maxDepth && static_cast<std::size_t>(*maxDepth) < relative.size()) relative.resize(*maxDepth);
  for (std::size_t count = 1; relative.size() >= 2 && count < relative.size(); ++count) {
    const auto known = context.previousItemByRelativePath.find(joinedPath(relative, count));
    if (known != context.previousItemByRelativePath.end() && known->second->kind == ItemKind::package) {
      relative.resize(count);
      break;
    }
  }
  if (relative.empty()) {
    folders.insert("");
    return;
  }
  std::size_t kept = relative.size() - 1;
  while (kept > 0 && !session.isKnownExistingFolder(joinedPath(relative, kept), context)) --kept;
  folders.insert(joinedPath(relative, kept));
  const std::string full = joinedPath(relative, relative.size());
  if (session.isKnownExistingFolder(full, context) &&
      (!maxDepth || static_cast<std::size_t>(*maxDepth) > relative.size()))
    folders.insert(full);
}

// A changed path as the index of each root that holds it and its components below that root, in
// root order: a served folder inside another is listed under both, and both must see the change.
// A root below which the path has a hidden component is left out; a path outside every root gives
// nothing.
std::vector<std::pair<std::size_t, std::vector<std::string>>> placesOfChange(
    const std::vector<ScanRootContext>& contexts, const std::string& changed) {
  std::vector<std::string> components;
  for (const auto& component : ProviderSnapshotScanSession::standardized(changed))
    components.push_back(component.string());
  std::vector<std::pair<std::size_t, std::vector<std::string>>> places;
  for (std::size_t index = 0; index < contexts.size(); ++index) {
    const auto& rootComponents = contexts[index].components;
    if (rootComponents.size() > components.size()) continue;
    if (!std::equal(rootComponents.begin(), rootComponents.end(), components.begin())) continue;
    std::vector<std::string> relative(components.begin() + static_cast<std::ptrdiff_t>(rootComponents.size()),
                                      components.end());
    if (std::any_of(relative.begin(), relative.end(), [](const std::string& part) { return part.starts_with("."); }))
      continue;
    places.emplace_back(index, std::move(relative));
  }
  return places;
}

// The changed paths below each root, as relative paths. Paths outside every root, and paths with a
// hidden component, are left out.
std::vector<std::set<std::string>> changedPathsByRoot(const std::vector<ScanRootContext>& contexts,
                                                      const std::vector<std::string>& changedPaths) {
  std::vector<std::set<std::string>> changedByRoot(contexts.size());
  for (const auto& changed : changedPaths) {
    for (const auto& [rootIndex, relative] : placesOfChange(contexts, changed))
      changedByRoot[rootIndex].insert(joinedPath(relative, relative.size()));
  }
  return changedByRoot;
}

// True when `relativePath` or a path below it is among `changed`.
bool reachedByChange(const std::set<std::string>& changed, const std::string& relativePath) {
  if (changed.contains(relativePath)) return true;
  const std::string prefix = relativePath + "/";
  const auto below = changed.lower_bound(prefix);
  return below != changed.end() && below->starts_with(prefix);
}

// Map each changed path to the folders whose listing it can have changed, per root. Paths outside
// every root, and paths with a hidden component, lead nowhere.
std::vector<std::set<std::string>> foldersToRelist(const ProviderSnapshotScanSession& session,
                                                   const std::vector<ScanRootContext>& contexts,
                                                   const std::vector<std::string>& changedPaths) {
  std::vector<std::set<std::string>> foldersByRoot(contexts.size());
  for (const auto& changed : changedPaths) {
    for (auto& [rootIndex, relative] : placesOfChange(contexts, changed))
      addFoldersChangedBy(session, contexts[rootIndex], std::move(relative), foldersByRoot[rootIndex]);
  }
  return foldersByRoot;
}

// The previous snapshot's items by the text of their parent's ID; views and pointers into it.
using ChildrenTable = std::unordered_map<std::string_view, std::vector<const ProviderItemSnapshot*>>;

ChildrenTable childrenOf(const ProviderSnapshot& snapshot) {
  ChildrenTable children;
  for (const auto& item : snapshot.items) {
    if (item.parentID) children[item.parentID->rawValue()].push_back(&item);
  }
  return children;
}

// Parent links the session follows at most when it places previous items by path.
constexpr std::size_t kParentStepsFollowed = 4095;

// Places previous items of one root in its context as makeRootContext places them (live items of
// the root, by path and back, the later of two at one path winning), but only where a partial scan
// looks: on the way to each changed path, and below each folder it relists. Placing every item of
// a large snapshot costs seconds and hundreds of MiB whatever the change.
//
// Walking down from the root's item gives each item the path the session's climb along parent
// links gives it, as long as no two items share an ID and every name is one path component (the
// caller's checks), and no chain is longer than the climb follows (placeBelow tells).
class ScopedPlacement {
 public:
  ScopedPlacement(const ChildrenTable& children, const ProviderSnapshotScanSession::ItemsByIDText& byID,
                  ScanRootContext& context)
      : children_(children), context_(context) {
    const auto root = byID.find(context.rootItemID.rawValue());
    if (root != byID.end() && !root->second->parentID) root_ = root->second;
  }

  // The items at `components` below the root (none: the root's own item), and those on the way.
  std::vector<const ProviderItemSnapshot*> placeWayTo(const std::vector<std::string>& components) {
    std::vector<const ProviderItemSnapshot*> level;
    if (root_ == nullptr) return level;
    level.push_back(root_);
    place(*root_, "");
    std::string path;
    for (const auto& name : components) {
      path = path.empty() ? name : path + "/" + name;
      std::vector<const ProviderItemSnapshot*> next;
      for (const ProviderItemSnapshot* parent : level) {
        const auto found = children_.find(parent->itemID.rawValue());
        if (found == children_.end()) continue;
        for (const ProviderItemSnapshot* child : found->second) {
          if (child->name != name) continue;
          next.push_back(child);
          place(*child, path);
        }
      }
      level = std::move(next);
      if (level.empty()) break;
    }
    return level;
  }

  // Everything below the items at `relativePath`; false when a chain there is longer than the
  // session's climb follows, where its answer depends on the order it met the items in.
  bool placeBelow(const std::string& relativePath) {
    const std::vector<std::string> components = split(relativePath);
    struct Pending {
      const ProviderItemSnapshot* item;
      std::string path;
      std::size_t depth;
    };
    std::vector<Pending> pending;
    for (const ProviderItemSnapshot* item : placeWayTo(components))
      pending.push_back(Pending{item, relativePath, components.size()});
    while (!pending.empty()) {
      Pending next = std::move(pending.back());
      pending.pop_back();
      const auto found = children_.find(next.item->itemID.rawValue());
      if (found == children_.end()) continue;
      if (next.depth + 1 > kParentStepsFollowed) return false;
      for (const ProviderItemSnapshot* child : found->second) {
        std::string path = next.path.empty() ? child->name : next.path + "/" + child->name;
        place(*child, path);
        pending.push_back(Pending{child, std::move(path), next.depth + 1});
      }
    }
    return true;
  }

 private:
  void place(const ProviderItemSnapshot& item, const std::string& path) {
    if (item.rootID != context_.rootID || item.deletedAt) return;
    auto [found, inserted] = context_.previousItemByRelativePath.try_emplace(path, &item);
    if (!inserted && std::less<const ProviderItemSnapshot*>()(found->second, &item)) found->second = &item;
    context_.previousRelativePathByID.insert_or_assign(item.itemID, path);
  }

  const ChildrenTable& children_;
  ScanRootContext& context_;
  const ProviderItemSnapshot* root_ = nullptr;
};

}  // namespace

// The relisting and assembly phases of one partialScan call, once the previous snapshot fits and
// some folder is to be relisted. It borrows the session, whose running state it updates, and the
// snapshot being patched, which outlives it.
class ProviderSnapshotScanSession::PartialScan {
 public:
  // Every root's item is claimed from here on.
  PartialScan(ProviderSnapshotScanSession& session, const ProviderSnapshot& patched,
              std::vector<ScanRootContext> contexts, const ChildrenTable& childrenByParent);

  // Relisting of one root: `folders` shallowest first, then what vanished from them. A folder moved
  // into place that `changed` (the batch's paths below this root) reaches, at its own path or below
  // it, is relisted with every folder below it, since its previous records were made under another
  // path and the batch names its contents only under the new one. The root's new identity entries
  // are stored in the session at the end.
  void relistRoot(std::size_t rootIndex, const std::set<std::string>& folders, const std::set<std::string>& changed);
  // Assembly, once every root is relisted: the patched snapshot.
  ProviderSnapshot assemble();

 private:
  // What relisting one root gathers as it goes.
  struct RootRelisting {
    std::size_t rootIndex;
    const ScanRootContext& context;
    const std::set<std::string>& changed;
    PathMap pathMap;
    std::unordered_set<ItemID> seen;
    std::unordered_map<std::string, ProviderItemIdentityState::Entry> newIdentities;
    std::vector<ItemID> listedFolderIDs;
  };

  // A folder to relist, and whether it lies below a folder that moved into place.
  struct PendingFolder {
    std::string path;
    bool belowMovedFolder;
  };
  // Lists `folder` one level and answers the folders below it that are to be relisted in turn.
  std::vector<PendingFolder> relistFolder(RootRelisting& root, const std::string& folder, bool belowMovedFolder);
  bool movedHere(const RootRelisting& root, const ItemID& id, const std::string& relativePath) const;
  void readNewFolderTree(RootRelisting& root, const ScannedEntry& folder);
  void place(RootRelisting& root, const ScannedEntry& entry, const ItemID& id, const ItemID& parentID);
  void markVanished(const RootRelisting& root);

  void dropPrefixesOfRemoved();
  std::vector<ProviderSnapshotSkippedItem> carriedSkippedItems() const;
  void forgetRemoved();

  ProviderSnapshotScanSession& session_;
  const ProviderSnapshot& patched_;
  const std::vector<ScanRootContext> contexts_;
  const ChildrenTable& childrenByParent_;  // of `patched_`
  ItemTable itemsByID_;
  std::unordered_set<ItemID> removed_;
  std::vector<std::set<std::string>> relistedFolders_;
  std::vector<std::vector<std::string>> droppedPrefixes_;
};

ProviderSnapshotScanSession::PartialScan::PartialScan(ProviderSnapshotScanSession& session,
                                                      const ProviderSnapshot& patched,
                                                      std::vector<ScanRootContext> contexts,
                                                      const ChildrenTable& childrenByParent)
    : session_(session),
      patched_(patched),
      contexts_(std::move(contexts)),
      childrenByParent_(childrenByParent),
      itemsByID_(session.previous_->items, session.previousByID_),
      relistedFolders_(contexts_.size()),
      droppedPrefixes_(contexts_.size()) {
  for (const auto& context : contexts_) session_.claimed_.insert(context.rootItemID);
}

void ProviderSnapshotScanSession::PartialScan::relistRoot(std::size_t rootIndex, const std::set<std::string>& folders,
                                                          const std::set<std::string>& changed) {
  if (folders.empty()) return;
  const ScanRootContext& context = contexts_[rootIndex];
  RootRelisting root{rootIndex, context, changed, PathMap(context.previousItemByRelativePath), {}, {}, {}};

  std::vector<std::string> shallowestFirst(folders.begin(), folders.end());
  std::stable_sort(shallowestFirst.begin(), shallowestFirst.end(),
                   [](const std::string& left, const std::string& right) { return depth(left) < depth(right); });
  for (const auto& folder : shallowestFirst) {
    // A parent is listed before the folders below it, so each is looked up under the ID its
    // parent's listing gave it.
    std::vector<PendingFolder> pending{{folder, false}};
    while (!pending.empty()) {
      const PendingFolder next = std::move(pending.back());
      pending.pop_back();
      auto below = relistFolder(root, next.path, next.belowMovedFolder);
      pending.insert(pending.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
    }
  }

  markVanished(root);
  for (const auto& [key, entry] : root.newIdentities) session_.identity_.entries.insert_or_assign(key, entry);
}

// A folder that is no longer known, or can no longer be listed, is left as it was; one already
// listed in this call is not listed again.
auto ProviderSnapshotScanSession::PartialScan::relistFolder(RootRelisting& root, const std::string& folder,
                                                            bool belowMovedFolder) -> std::vector<PendingFolder> {
  if (relistedFolders_[root.rootIndex].contains(folder)) return {};
  const ItemID* folderID = root.pathMap.find(folder);
  if (folderID == nullptr) return {};
  const ItemID listedID = *folderID;
  const ScanRootContext& context = root.context;
  const std::vector<std::string> folderComponents = split(folder);
  std::filesystem::path folderURL = context.url;
  for (const auto& component : folderComponents) folderURL /= component;
  const auto entries = session_.collectListing(context, folderURL, folderComponents);
  if (!entries) return {};
  const bool wholeTree = belowMovedFolder || movedHere(root, listedID, folder);
  if (wholeTree && !belowMovedFolder) {
    // What was skipped below the folder's old path is recorded anew below the new one.
    const auto oldPath = context.previousRelativePathByID.find(listedID);
    if (oldPath != context.previousRelativePathByID.end())
      droppedPrefixes_[root.rootIndex].push_back(oldPath->second + "/");
  }
  ++session_.rescannedDirectoryCount_;
  root.listedFolderIDs.push_back(listedID);
  relistedFolders_[root.rootIndex].insert(folder);

  std::unordered_set<std::string> listedPaths;
  for (const auto& entry : *entries) listedPaths.insert(entry.relativePath);
  const std::vector<ItemID> ids = session_.resolve(*entries, context, [&](const ProviderItemSnapshot& candidate) {
    const auto path = context.previousRelativePathByID.find(candidate.itemID);
    if (path == context.previousRelativePathByID.end()) return false;
    return listedPaths.contains(path->second) || parentPath(path->second) == folder;
  });

  const auto& maxDepth = session_.options_.maxDepth;
  std::vector<PendingFolder> relistBelow;
  for (std::size_t index = 0; index < entries->size(); ++index) {
    const ScannedEntry& entry = (*entries)[index];
    place(root, entry, ids[index], listedID);
    if (entry.kind != ItemKind::folder) continue;
    if (maxDepth && *maxDepth <= entry.depth) continue;
    const auto before = session_.previousByID_.find(ids[index].rawValue());
    if (before == session_.previousByID_.end() || before->second->kind != ItemKind::folder) {
      readNewFolderTree(root, entry);
    } else if (wholeTree) {
      relistBelow.push_back({entry.relativePath, true});
    } else if (movedHere(root, ids[index], entry.relativePath) && reachedByChange(root.changed, entry.relativePath)) {
      relistBelow.push_back({entry.relativePath, false});
    }
  }
  return relistBelow;
}

// True when the previous snapshot had `id` at another path, or at none this root knows. The root
// folder never moves within its root.
bool ProviderSnapshotScanSession::PartialScan::movedHere(const RootRelisting& root, const ItemID& id,
                                                         const std::string& relativePath) const {
  if (relativePath.empty()) return false;
  const auto previousPath = root.context.previousRelativePathByID.find(id);
  return previousPath == root.context.previousRelativePathByID.end() || previousPath->second != relativePath;
}

// A folder new to the snapshot: its whole tree is read now.
void ProviderSnapshotScanSession::PartialScan::readNewFolderTree(RootRelisting& root, const ScannedEntry& folder) {
  const ScanRootContext& context = root.context;
  const auto tree = session_.collectRecursive(context, folder.url, split(folder.relativePath));
  if (!tree) return;
  ++session_.rescannedDirectoryCount_;
  const std::string prefix = folder.relativePath + "/";
  droppedPrefixes_[root.rootIndex].push_back(prefix);
  const std::vector<ItemID> treeIDs = session_.resolve(*tree, context, [&](const ProviderItemSnapshot& candidate) {
    const auto path = context.previousRelativePathByID.find(candidate.itemID);
    return path != context.previousRelativePathByID.end() && path->second.starts_with(prefix);
  });
  for (std::size_t treeIndex = 0; treeIndex < tree->size(); ++treeIndex) {
    const ScannedEntry& treeEntry = (*tree)[treeIndex];
    const ItemID* parent = root.pathMap.find(treeEntry.parentRelativePath);
    if (parent == nullptr) {
      session_.skip(context, treeEntry.relativePath, ProviderSnapshotSkippedItem::Reason::missingParent);
      continue;
    }
    const ItemID parentID = *parent;
    place(root, treeEntry, treeIDs[treeIndex], parentID);
  }
}

void ProviderSnapshotScanSession::PartialScan::place(RootRelisting& root, const ScannedEntry& entry, const ItemID& id,
                                                     const ItemID& parentID) {
  root.pathMap.set(entry.relativePath, id);
  root.seen.insert(id);
  ProviderItemSnapshot item = session_.makeItem(entry, id, parentID, root.context);
  if (entry.identity) {
    root.newIdentities.insert_or_assign(
        root.context.rootID.rawValue() + "|" + entry.identity->key,
        ProviderItemIdentityState::Entry{id, entry.identity->birth, item.generation.value});
  }
  itemsByID_.store(std::move(item));
}

// What a relisted folder held before and no longer holds vanished, with everything below it.
void ProviderSnapshotScanSession::PartialScan::markVanished(const RootRelisting& root) {
  for (const auto& listedID : root.listedFolderIDs) {
    const auto children = childrenByParent_.find(listedID.rawValue());
    if (children == childrenByParent_.end()) continue;
    for (const ProviderItemSnapshot* child : children->second) {
      if (root.seen.contains(child->itemID)) continue;
      const ProviderItemSnapshot* record = itemsByID_.find(child->itemID);
      if (record == nullptr || record->parentID != listedID) continue;
      std::vector<const ProviderItemSnapshot*> stack{child};
      while (!stack.empty()) {
        const ItemID& id = stack.back()->itemID;
        stack.pop_back();
        if (root.seen.contains(id) || !removed_.insert(id).second) continue;
        if (const auto below = childrenByParent_.find(id.rawValue()); below != childrenByParent_.end())
          stack.insert(stack.end(), below->second.begin(), below->second.end());
      }
    }
  }
}

ProviderSnapshot ProviderSnapshotScanSession::PartialScan::assemble() {
  dropPrefixesOfRemoved();
  std::vector<ProviderSnapshotSkippedItem> skipped = carriedSkippedItems();
  forgetRemoved();
  session_.patchedItemIDs_ = itemsByID_.touchedIDs();

  // The session's tables by ID over every previous item and identity entry have done their work:
  // given back, pages and all, before the unchanged records are copied, so that the copies take
  // their place rather than add to the scan's peak. The pages matter: the agent has the copy made
  // on another thread, whose heap cannot reuse this thread's freed blocks. Kept when a previous ID
  // repeats, as take() then needs them.
  const bool everyIDOnce = session_.previousByID_.size() == session_.previous_->items.size();
  if (everyIDOnce) {
    if (!ScanRelease::releaseUntilStopped(session_.identityGenerationByID_, session_.stop_) ||
        !ScanRelease::releaseUntilStopped(session_.previousByID_, session_.stop_))
      session_.throwIfStopped();
    AllocatorTuning::releaseFreeMemory();
  }

  skipped.insert(skipped.end(), session_.skippedItems_.begin(), session_.skippedItems_.end());
  ProviderSnapshot snapshot;
  snapshot.schemaVersion = ProviderSnapshot::currentSchemaVersion;
  snapshot.generatedAt = session_.generatedAt_;
  snapshot.roots = patched_.roots;
  const auto build = [&] {
    std::vector<bool> settled;
    std::vector<ProviderItemSnapshot> items = itemsByID_.take(settled, everyIDOnce);
    snapshot.items = ProviderDisplayOrder::sortedForProviderDisplay(std::move(items), settled);
  };
  if (session_.documentPlace_) {
    session_.documentPlace_(build);
  } else {
    build();
  }
  snapshot.unavailableRootCount = patched_.unavailableRootCount;
  snapshot.skippedItemCount = static_cast<std::int64_t>(skipped.size());
  snapshot.skippedItems = std::move(skipped);
  return snapshot;
}

// A removed item's subtree is gone too, so skipped paths below it are no longer carried.
void ProviderSnapshotScanSession::PartialScan::dropPrefixesOfRemoved() {
  for (std::size_t rootIndex = 0; rootIndex < contexts_.size(); ++rootIndex) {
    for (const auto& id : removed_) {
      const auto path = contexts_[rootIndex].previousRelativePathByID.find(id);
      if (path != contexts_[rootIndex].previousRelativePathByID.end())
        droppedPrefixes_[rootIndex].push_back(path->second + "/");
    }
  }
}

// The patched snapshot's skipped items that still hold: not in a relisted folder (its listing
// recorded them anew) and not below a read or removed subtree.
std::vector<ProviderSnapshotSkippedItem> ProviderSnapshotScanSession::PartialScan::carriedSkippedItems() const {
  std::vector<ProviderSnapshotSkippedItem> skipped;
  if (!patched_.skippedItems) return skipped;
  for (const auto& item : *patched_.skippedItems) {
    const auto context = std::find_if(contexts_.begin(), contexts_.end(), [&](const ScanRootContext& candidate) {
      return candidate.rootID == item.rootID;
    });
    if (context != contexts_.end()) {
      const auto rootIndex = static_cast<std::size_t>(context - contexts_.begin());
      const auto& relisted = relistedFolders_[rootIndex];
      if (!relisted.empty() && relisted.contains(parentPath(item.relativePath))) continue;
      const auto& prefixes = droppedPrefixes_[rootIndex];
      if (std::any_of(prefixes.begin(), prefixes.end(),
                      [&](const std::string& prefix) { return item.relativePath.starts_with(prefix); }))
        continue;
    }
    skipped.push_back(item);
  }
  return skipped;
}

// Removed items leave the table, their cached copies and the identity file.
void ProviderSnapshotScanSession::PartialScan::forgetRemoved() {
  for (const auto& id : removed_) {
    if (itemsByID_.erase(id) == ItemKind::file)
      session_.invalidatedCacheURLs_.push_back(session_.contentsDirectory_ / (id.rawValue() + ".bin"));
  }
  if (!removed_.empty()) {
    std::unordered_set<std::string_view> removedIDs;
    for (const ItemID& id : removed_) removedIDs.insert(id.rawValue());
    session_.identity_.entries.erase_if([&removedIDs](std::string_view, const ProviderItemIdentityEntries::Stored& entry) {
      return removedIDs.contains(entry.itemID);
    });
  }
}

std::optional<std::optional<ProviderSnapshot>> ProviderSnapshotScanSession::partialScan(
    const std::vector<std::filesystem::path>& roots, const std::vector<std::string>& changedPaths,
    const ProviderSnapshot& previous) {
  // Unless two previous items share an ID or a name is not one path component, the contexts start
  // empty and get the previous items only where the scan looks (ScopedPlacement).
  const bool scoped = previous_ && previousByID_.size() == previous_->items.size() &&
                      std::none_of(previous_->items.begin(), previous_->items.end(), [](const auto& item) {
                        return item.name.empty() || item.name.find('/') != std::string::npos;
                      });
  const RootContextMaker fullContext = [this](const std::filesystem::path& url) { return makeRootContext(url); };
  const RootContextMaker emptyContext = [this](const std::filesystem::path& url) {
    // makeRootContext places the previous snapshot's every item: set aside for the call, none.
    std::shared_ptr<const ProviderSnapshot> setAside = std::move(previous_);
    std::optional<ScanRootContext> context;
    try {
      context = makeRootContext(url);
    } catch (...) {
      previous_ = std::move(setAside);
      throw;
    }
    previous_ = std::move(setAside);
    return context;
  };
  auto contexts = fittingRootContexts(*this, roots, previous, scoped ? emptyContext : fullContext);
  if (!contexts) return std::nullopt;
  const ChildrenTable children = childrenOf(previous);
  const auto placement = [&](std::size_t rootIndex) {
    return ScopedPlacement(children, previousByID_, (*contexts)[rootIndex]);
  };
  if (scoped) {
    for (const auto& changed : changedPaths) {
      for (const auto& [rootIndex, relative] : placesOfChange(*contexts, changed))
        placement(rootIndex).placeWayTo(relative);
    }
  }
  const std::vector<std::set<std::string>> folders = foldersToRelist(*this, *contexts, changedPaths);
  const std::vector<std::set<std::string>> changedByRoot = changedPathsByRoot(*contexts, changedPaths);
  if (std::all_of(folders.begin(), folders.end(), [](const auto& rootFolders) { return rootFolders.empty(); }))
    return std::optional<std::optional<ProviderSnapshot>>(std::in_place, std::nullopt);
  if (scoped) {
    bool placedAll = true;
    for (std::size_t rootIndex = 0; placedAll && rootIndex < folders.size(); ++rootIndex) {
      for (const auto& folder : folders[rootIndex]) placedAll = placedAll && placement(rootIndex).placeBelow(folder);
    }
    // A chain too long to follow the same way: every item placed the session's way instead.
    if (!placedAll) {
      contexts = fittingRootContexts(*this, roots, previous, fullContext);
      if (!contexts) return std::nullopt;
    }
  }

  placedPreviousItemCount_ = 0;
  for (const auto& context : *contexts) placedPreviousItemCount_ += context.previousRelativePathByID.size();
  PartialScan scan(*this, previous, std::move(*contexts), children);
  for (std::size_t rootIndex = 0; rootIndex < folders.size(); ++rootIndex)
    scan.relistRoot(rootIndex, folders[rootIndex], changedByRoot[rootIndex]);
  return std::optional<std::optional<ProviderSnapshot>>(std::in_place, scan.assemble());
}

}  // namespace kestrova
