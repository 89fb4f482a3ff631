/*
 * Finds the snapshot items that changed on disk since a given time. changedPaths() matches the
 * roots against the snapshot, indexes the live items by ID, lets a Resolver turn each item into a
 * path through its parents, and checks that path with lstat. The tables hold pointers into the
 * snapshot, which must stay unchanged during the call.
 */
#include "agent/monitors/AgentSleepCatchUpPlanner.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <unordered_map>

#include "core/snapshot/ProviderItemIdentity.h"

namespace kestrova {
namespace {

// Works on the text alone, without touching the disk. "/srv/x/../files/" normalises to
// "/srv/files/" and the loop then drops the slash; the size check keeps "/" itself from becoming
// empty.
std::string standardized(const std::string& root) {
  std::string path = std::filesystem::path(root).lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool isEntryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The root folder is a special case because plain joining would give "//name".
std::string childPath(const std::string& parent, const std::string& name) {
  return parent == "/" ? "/" + name : parent + "/" + name;
}

// Widened to 64 bits before multiplying: 2 s and 5 ns become 2000000005.
std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// One call's working tables.
class Resolver {
 public:
  Resolver(std::unordered_map<ItemID, std::string> rootPaths,
           std::unordered_map<ItemID, const ProviderItemSnapshot*> liveItems)
      : rootPaths_(std::move(rootPaths)), liveItems_(std::move(liveItems)) {}

  const std::unordered_map<ItemID, const ProviderItemSnapshot*>& liveItems() const { return liveItems_; }

  // Walks up from `item` until a resolved item, a root or a dead end, then writes the paths down
  // the chain into the memo; each chain is walked once.
  std::optional<std::string> path(const ProviderItemSnapshot& item) {
    std::vector<const ProviderItemSnapshot*> chain;
    const ProviderItemSnapshot* current = &item;
    std::optional<std::string> base;
    for (int depth = 0;; ++depth) {
      // A memo entry may also hold "no path", so items below a known dead end stop here too.
      if (const auto memo = memo_.find(current->itemID); memo != memo_.end()) {
        base = memo->second;
        break;
      }
      // Also ends parent cycles: items A and B naming each other as parent stop at the limit with
      // no base, and both are stored as having no path.
      if (depth >= AgentSleepCatchUpPlanner::kMaximumDepth) break;  // no entry for the one too deep
      // Tested before the parent, so a root ends the walk even when it has a parent, and an item
      // below nested roots takes the nearest one.
      if (const auto root = rootPaths_.find(current->itemID); root != rootPaths_.end()) {
        base = root->second;
        memo_.emplace(current->itemID, base);
        break;
      }
      const auto parent = current->parentID ? liveItems_.find(*current->parentID) : liveItems_.end();
      if (parent == liveItems_.end() || !isEntryName(current->name)) {
        memo_.emplace(current->itemID, std::nullopt);
        break;
      }
      chain.push_back(current);
      current = parent->second;
    }
    // The chain runs from the item upwards, so it is unwound backwards. With base "/srv" and chain
    // [c.txt, b] this stores "/srv/b" and then "/srv/b/c.txt". Without a base, each link is stored
    // as unresolvable.
    for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
      if (base) base = childPath(*base, (*link)->name);
      memo_.emplace((*link)->itemID, base);
    }
    return base;
  }

 private:
  const std::unordered_map<ItemID, std::string> rootPaths_;
  const std::unordered_map<ItemID, const ProviderItemSnapshot*> liveItems_;
  std::unordered_map<ItemID, std::optional<std::string>> memo_;
};

}  // namespace

std::optional<std::vector<std::string>> AgentSleepCatchUpPlanner::changedPaths(const ProviderSnapshot* previous,
                                                                               const std::vector<std::string>& roots,
                                                                               Date since, std::int64_t maximumPaths) {
  if (previous == nullptr) return std::nullopt;
  std::unordered_map<ItemID, std::string> rootPaths;
  for (const auto& root : roots) {
    const std::string path = standardized(root);
    const RootID rootID = ProviderItemIdentity::rootID(path);
    const bool known = std::any_of(previous->roots.begin(), previous->roots.end(),
                                   [&](const ProviderRootSnapshot& entry) { return entry.rootID == rootID; });
    if (!known) return std::nullopt;
    rootPaths.emplace(ProviderItemIdentity::rootItemID(rootID), path);
  }
  // No roots means nothing to scan, which is an empty list and not a request for a full scan.
  if (rootPaths.empty()) return std::vector<std::string>{};

  std::unordered_map<ItemID, const ProviderItemSnapshot*> liveItems;
  for (const auto& item : previous->items) {
    if (!item.deletedAt) liveItems.insert_or_assign(item.itemID, &item);  // a repeated ID keeps the later item
  }
  Resolver resolver(std::move(rootPaths), std::move(liveItems));

  // Compared in whole nanoseconds, so a time equal to `since` is never lost to rounding.
  const std::int64_t sinceNanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count();
  std::vector<std::string> changed;
  // path() adds only to the memo, so iterating the live items meanwhile stays valid. The map has
  // no useful order, hence the sort at the end.
  for (const auto& [itemID, item] : resolver.liveItems()) {
    const auto path = resolver.path(*item);
    if (!path) continue;
    struct stat status {};
    // lstat looks at a symbolic link itself, not at its target.
    const bool gone = ::lstat(path->c_str(), &status) != 0;
    // Status-change time also catches permission changes and files whose modification time was set
    // back.
    if (gone || nanoseconds(status.st_ctim) >= sinceNanoseconds || nanoseconds(status.st_mtim) >= sinceNanoseconds) {
      changed.push_back(*path);
      // Checked after adding, so a limit of 2 still allows two paths and the third asks for a full
      // scan.
      if (static_cast<std::int64_t>(changed.size()) > maximumPaths) return std::nullopt;
    }
  }
  std::sort(changed.begin(), changed.end());
  return changed;
}

}  // namespace kestrova
