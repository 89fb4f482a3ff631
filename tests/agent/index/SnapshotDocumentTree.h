#pragma once

// The tree a served root has in the provider snapshot document the agent writes, in the form the
// phone's listings and the disk are compared in (PhoneTreeListing.h).

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "PhoneTreeListing.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "core/snapshot/ProviderSnapshotFormat.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"

namespace kestrova::indextest {

// The tree below the root named `rootName` as the provider snapshot document on disk holds it;
// nothing while the document cannot be read or has no such root.
inline std::optional<PathTree> documentTree(const std::filesystem::path& document, const std::string& rootName) {
  ProviderSnapshot snapshot;
  try {
    snapshot = Json::decode<ProviderSnapshot>(WholeFile::read(document), providerSnapshotFormat());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto root = std::find_if(snapshot.roots.begin(), snapshot.roots.end(),
                                 [&](const ProviderRootSnapshot& served) { return served.displayName == rootName; });
  if (root == snapshot.roots.end()) return std::nullopt;
  std::unordered_map<ItemID, std::vector<const ProviderItemSnapshot*>> children;
  for (const auto& item : snapshot.items) {
    if (item.parentID && !item.deletedAt) children[*item.parentID].push_back(&item);
  }
  PathTree tree;
  std::vector<std::pair<ItemID, std::string>> folders{{root->rootItemID, ""}};
  while (!folders.empty()) {
    const auto [folderID, prefix] = folders.back();
    folders.pop_back();
    for (const ProviderItemSnapshot* child : children[folderID]) {
      const std::string path = prefix.empty() ? child->name : prefix + "/" + child->name;
      const bool isFile = child->kind == ItemKind::file;
      tree[path] = TreeEntry{isFile ? V3ItemKind::file : V3ItemKind::folder, isFile ? child->size : 0};
      if (!isFile) folders.emplace_back(child->itemID, path);
    }
  }
  return tree;
}

// The document's tree of `root` (named by its last name) and the disk's, read again until they are
// equal or `patience` has passed: the pair read last.
struct DocumentAndDisk {
  std::optional<PathTree> held;
  PathTree disk;
  bool equal() const { return held == disk; }
};
inline DocumentAndDisk documentOnceItHoldsTheDisk(const std::filesystem::path& document,
                                                  const std::filesystem::path& root, std::chrono::seconds patience) {
  DocumentAndDisk read;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    read.disk = diskTree(root);
    read.held = documentTree(document, root.filename().string());
    if (read.equal() || std::chrono::steady_clock::now() >= deadline) return read;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

inline std::ostream& operator<<(std::ostream& out, const DocumentAndDisk& read) {
  return out << "disk:" << read.disk << "\nheld:" << read.held.value_or(PathTree{});
}

}  // namespace kestrova::indextest
