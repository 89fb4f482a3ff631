#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

// A folder named by its position below a root rather than by its row: the root's position among
// the index's roots and the directory names from the root down (empty for the root folder).
// Components are the names exactly as the rows and the disk listing hold them.
struct IndexFolderPath {
  int root = 0;
  std::vector<std::string> components;

  // The same root without the last component; nothing for the root folder.
  std::optional<IndexFolderPath> parent() const;
  bool isRoot() const { return components.empty(); }

  // Depth order: fewer components first, then the smaller root. Paths equal in both are not
  // ordered (sort stably to keep their arrival order).
  static bool precedesInDepthOrder(const IndexFolderPath& left, const IndexFolderPath& right);
  // Plan order: fewer components first, then the smaller root, then the names one by one, each
  // pair compared by the Unicode scalars of their NFC forms ("B" before "a", "ab" before "abc").
  static bool precedesInPlanOrder(const IndexFolderPath& left, const IndexFolderPath& right);
  // Groups of paths (never empty) in plan order of their first paths.
  static bool precedesInPlanOrder(const std::vector<IndexFolderPath>& left, const std::vector<IndexFolderPath>& right);

  friend bool operator==(const IndexFolderPath&, const IndexFolderPath&) = default;
};

struct IndexFolderPathHash {
  std::size_t operator()(const IndexFolderPath& path) const noexcept;
};

// One entry of one folder listing: the folder and the entry's position in that listing.
struct IndexEntryRef {
  IndexFolderPath path;
  int index = 0;

  friend bool operator==(const IndexEntryRef&, const IndexEntryRef&) = default;
};

struct IndexEntryRefHash {
  std::size_t operator()(const IndexEntryRef& entry) const noexcept;
};

}  // namespace kestrova
