#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_set>

#include "core/snapshot/ProviderDisplayOrder.h"
#include "core/snapshot/ProviderSnapshotScanSession.h"

namespace kestrova {
namespace {

std::string joined(const std::vector<std::string>& components, std::size_t count) {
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
            const std::unordered_map<ItemID, const ProviderItemSnapshot*>& previousByID)
      : previousItems_(previousItems), previousByID_(previousByID) {}

  void store(ProviderItemSnapshot item) {
    const ItemID id = item.itemID;
    auto [found, inserted] = built_.insert_or_assign(id, std::move(item));
    if (inserted && !previousByID_.contains(id)) newIDs_.push_back(id);
  }
  const ProviderItemSnapshot* find(const ItemID& id) const {
    if (removed_.contains(id)) return nullptr;
    if (const auto found = built_.find(id); found != built_.end()) return &found->second;
    const auto previous = previousByID_.find(id);
    return previous == previousByID_.end() ? nullptr : previous->second;
  }
  // Drops the item and answers its kind, or nothing when it was not there.
  std::optional<ItemKind> erase(const ItemID& id) {
    const ProviderItemSnapshot* record = find(id);
    if (record == nullptr) return std::nullopt;
    removed_.insert(id);
    return record->kind;
  }

  // Every item in the order of arrival: the previous records in their old order (a repeated ID at
  // its last place), then the new ones. `settled` tells, per item, whether it is a previous record
  // whose display keys (parent, file or not, name) did not change, so it keeps its old place.
  std::vector<ProviderItemSnapshot> take(std::vector<bool>& settled) {
    std::vector<ProviderItemSnapshot> items;
    items.reserve(previousItems_.size() + newIDs_.size());
    settled.reserve(items.capacity());
    for (const auto& item : previousItems_) {
      if (previousByID_.at(item.itemID) != &item || removed_.contains(item.itemID)) continue;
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
  const std::unordered_map<ItemID, const ProviderItemSnapshot*>& previousByID_;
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

}  // namespace

std::optional<std::optional<ProviderSnapshot>> ProviderSnapshotScanSession::partialScan(
    const std::vector<std::filesystem::path>& roots, const std::vector<std::string>& changedPaths,
    const ProviderSnapshot& previous) {
  // Fit checks: none of them may change the session, since a refusal is followed by a full scan.
  if (!previous_) return std::nullopt;  // a session without a previous snapshot has nothing to patch
  std::vector<ScanRootContext> contexts;
  contexts.reserve(roots.size());
  for (const auto& url : roots) {
    auto context = makeRootContext(url);
    if (!context) return std::nullopt;
    contexts.push_back(std::move(*context));
  }
  std::unordered_set<RootID> contextRootIDs;
  for (const auto& context : contexts) contextRootIDs.insert(context.rootID);
  std::unordered_set<RootID> previousRootIDs;
  for (const auto& root : previous.roots) previousRootIDs.insert(root.rootID);
  if (contexts.size() != previous.roots.size() || contextRootIDs != previousRootIDs) return std::nullopt;
  for (const auto& context : contexts) {
    if (!previousByID_.contains(context.rootItemID)) return std::nullopt;
  }
  if (!previous.skippedItems && previous.skippedItemCount != 0) return std::nullopt;
  const std::vector<ProviderSnapshotSkippedItem> carriedSkipped = previous.skippedItems.value_or(
      std::vector<ProviderSnapshotSkippedItem>{});

  // Map each changed path to the folders whose listing it can have changed.
  const auto& maxDepth = options_.maxDepth;
  std::vector<std::set<std::string>> foldersToRelist(contexts.size());
  bool anyFolder = false;
  for (const auto& changed : changedPaths) {
    std::vector<std::string> components;
    for (const auto& component : standardized(changed)) components.push_back(component.string());
    std::optional<std::size_t> chosen;
    for (std::size_t index = 0; index < contexts.size(); ++index) {
      const auto& rootComponents = contexts[index].components;
      if (rootComponents.size() > components.size()) continue;
      if (!std::equal(rootComponents.begin(), rootComponents.end(), components.begin())) continue;
      if (!chosen || rootComponents.size() > contexts[*chosen].components.size()) chosen = index;
    }
    if (!chosen) continue;
    const ScanRootContext& context = contexts[*chosen];
    std::vector<std::string> relative(components.begin() + static_cast<std::ptrdiff_t>(context.components.size()),
                                      components.end());
    if (std::any_of(relative.begin(), relative.end(), [](const std::string& part) { return part.starts_with("."); }))
      continue;
    if (maxDepth && static_cast<std::size_t>(*maxDepth) < relative.size()) relative.resize(*maxDepth);
    for (std::size_t count = 1; relative.size() >= 2 && count < relative.size(); ++count) {
      const auto known = context.previousItemByRelativePath.find(joined(relative, count));
      if (known != context.previousItemByRelativePath.end() && known->second->kind == ItemKind::package) {
        relative.resize(count);
        break;
      }
    }
    auto& folders = foldersToRelist[*chosen];
    anyFolder = true;
    if (relative.empty()) {
      folders.insert("");
      continue;
    }
    std::size_t kept = relative.size() - 1;
    while (kept > 0 && !isKnownExistingFolder(joined(relative, kept), context)) --kept;
    folders.insert(joined(relative, kept));
    const std::string full = joined(relative, relative.size());
    if (isKnownExistingFolder(full, context) && (!maxDepth || static_cast<std::size_t>(*maxDepth) > relative.size()))
      folders.insert(full);
  }
  if (!anyFolder) return std::optional<std::optional<ProviderSnapshot>>(std::in_place, std::nullopt);

  // Relisting. The children lists point into `previous`, which outlives this call.
  std::unordered_map<std::string_view, std::vector<const ItemID*>> childrenByParent;
  for (const auto& item : previous.items) {
    if (item.parentID) childrenByParent[item.parentID->rawValue()].push_back(&item.itemID);
  }
  ItemTable itemsByID(previous_->items, previousByID_);
  std::unordered_set<ItemID> removed;
  std::vector<std::set<std::string>> relistedFolders(contexts.size());
  std::vector<std::vector<std::string>> droppedPrefixes(contexts.size());
  for (const auto& context : contexts) claimed_.insert(context.rootItemID);

  for (std::size_t rootIndex = 0; rootIndex < contexts.size(); ++rootIndex) {
    if (foldersToRelist[rootIndex].empty()) continue;
    const ScanRootContext& context = contexts[rootIndex];
    PathMap pathMap(context.previousItemByRelativePath);
    std::unordered_set<ItemID> seen;
    std::unordered_map<std::string, ProviderItemIdentityState::Entry> newIdentities;
    std::vector<ItemID> listedFolderIDs;

    const auto place = [&](const ScannedEntry& entry, const ItemID& id, const ItemID& parentID) {
      pathMap.set(entry.relativePath, id);
      seen.insert(id);
      ProviderItemSnapshot item = makeItem(entry, id, parentID, context);
      if (entry.identity) {
        newIdentities.insert_or_assign(context.rootID.rawValue() + "|" + entry.identity->key,
                                       ProviderItemIdentityState::Entry{id, entry.identity->birth, item.generation.value});
      }
      itemsByID.store(std::move(item));
    };

    std::vector<std::string> folders(foldersToRelist[rootIndex].begin(), foldersToRelist[rootIndex].end());
    std::stable_sort(folders.begin(), folders.end(),
                     [](const std::string& left, const std::string& right) { return depth(left) < depth(right); });
    for (const auto& folder : folders) {
      const ItemID* folderID = pathMap.find(folder);
      if (folderID == nullptr) continue;
      const ItemID listedID = *folderID;
      const std::vector<std::string> folderComponents = split(folder);
      std::filesystem::path folderURL = context.url;
      for (const auto& component : folderComponents) folderURL /= component;
      const auto entries = collectListing(context, folderURL, folderComponents);
      if (!entries) continue;
      ++rescannedDirectoryCount_;
      listedFolderIDs.push_back(listedID);
      relistedFolders[rootIndex].insert(folder);

      std::unordered_set<std::string> listedPaths;
      for (const auto& entry : *entries) listedPaths.insert(entry.relativePath);
      const std::vector<ItemID> ids = resolve(*entries, context, [&](const ProviderItemSnapshot& candidate) {
        const auto path = context.previousRelativePathByID.find(candidate.itemID);
        if (path == context.previousRelativePathByID.end()) return false;
        return listedPaths.contains(path->second) || parentPath(path->second) == folder;
      });

      for (std::size_t index = 0; index < entries->size(); ++index) {
        const ScannedEntry& entry = (*entries)[index];
        place(entry, ids[index], listedID);
        if (entry.kind != ItemKind::folder) continue;
        const auto before = previousByID_.find(ids[index]);
        if (before != previousByID_.end() && before->second->kind == ItemKind::folder) continue;
        if (maxDepth && *maxDepth <= entry.depth) continue;

        // A folder new to the snapshot: its whole tree is read now.
        const auto tree = collectRecursive(context, entry.url, split(entry.relativePath));
        if (!tree) continue;
        ++rescannedDirectoryCount_;
        const std::string prefix = entry.relativePath + "/";
        droppedPrefixes[rootIndex].push_back(prefix);
        const std::vector<ItemID> treeIDs = resolve(*tree, context, [&](const ProviderItemSnapshot& candidate) {
          const auto path = context.previousRelativePathByID.find(candidate.itemID);
          return path != context.previousRelativePathByID.end() && path->second.starts_with(prefix);
        });
        for (std::size_t treeIndex = 0; treeIndex < tree->size(); ++treeIndex) {
          const ScannedEntry& treeEntry = (*tree)[treeIndex];
          const ItemID* parent = pathMap.find(treeEntry.parentRelativePath);
          if (parent == nullptr) {
            skip(context, treeEntry.relativePath, ProviderSnapshotSkippedItem::Reason::missingParent);
            continue;
          }
          const ItemID parentID = *parent;
          place(treeEntry, treeIDs[treeIndex], parentID);
        }
      }
    }

    // What a relisted folder held before and no longer holds vanished, with everything below it.
    for (const auto& listedID : listedFolderIDs) {
      const auto children = childrenByParent.find(listedID.rawValue());
      if (children == childrenByParent.end()) continue;
      for (const ItemID* child : children->second) {
        if (seen.contains(*child)) continue;
        const ProviderItemSnapshot* record = itemsByID.find(*child);
        if (record == nullptr || record->parentID != listedID) continue;
        std::vector<const ItemID*> stack{child};
        while (!stack.empty()) {
          const ItemID& id = *stack.back();
          stack.pop_back();
          if (seen.contains(id) || !removed.insert(id).second) continue;
          if (const auto below = childrenByParent.find(id.rawValue()); below != childrenByParent.end())
            stack.insert(stack.end(), below->second.begin(), below->second.end());
        }
      }
    }
    for (auto& [key, entry] : newIdentities) identity_.entries.insert_or_assign(key, std::move(entry));
  }

  // Assembly.
  for (std::size_t rootIndex = 0; rootIndex < contexts.size(); ++rootIndex) {
    for (const auto& id : removed) {
      const auto path = contexts[rootIndex].previousRelativePathByID.find(id);
      if (path != contexts[rootIndex].previousRelativePathByID.end())
        droppedPrefixes[rootIndex].push_back(path->second + "/");
    }
  }
  std::vector<ProviderSnapshotSkippedItem> skipped;
  for (const auto& item : carriedSkipped) {
    const auto context = std::find_if(contexts.begin(), contexts.end(),
                                      [&](const ScanRootContext& candidate) { return candidate.rootID == item.rootID; });
    if (context != contexts.end()) {
      const auto rootIndex = static_cast<std::size_t>(context - contexts.begin());
      const auto& relisted = relistedFolders[rootIndex];
      if (!relisted.empty() && relisted.contains(parentPath(item.relativePath))) continue;
      const auto& prefixes = droppedPrefixes[rootIndex];
      if (std::any_of(prefixes.begin(), prefixes.end(),
                      [&](const std::string& prefix) { return item.relativePath.starts_with(prefix); }))
        continue;
    }
    skipped.push_back(item);
  }
  for (const auto& id : removed) {
    if (itemsByID.erase(id) == ItemKind::file) invalidatedCacheURLs_.push_back(contentsDirectory_ / (id.rawValue() + ".bin"));
  }
  if (!removed.empty()) {
    std::erase_if(identity_.entries, [&](const auto& pair) { return removed.contains(pair.second.itemID); });
  }

  skipped.insert(skipped.end(), skippedItems_.begin(), skippedItems_.end());
  ProviderSnapshot snapshot;
  snapshot.schemaVersion = ProviderSnapshot::currentSchemaVersion;
  snapshot.generatedAt = generatedAt_;
  snapshot.roots = previous.roots;
  std::vector<bool> settled;
  std::vector<ProviderItemSnapshot> items = itemsByID.take(settled);
  snapshot.items = ProviderDisplayOrder::sortedForProviderDisplay(std::move(items), settled);
  snapshot.unavailableRootCount = previous.unavailableRootCount;
  snapshot.skippedItemCount = static_cast<std::int64_t>(skipped.size());
  snapshot.skippedItems = std::move(skipped);
  return std::optional<std::optional<ProviderSnapshot>>(std::in_place, std::move(snapshot));
}

}  // namespace kestrova
