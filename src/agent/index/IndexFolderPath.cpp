/*
 * Derives a folder's parent path, orders paths so that shallower folders come first, and hashes
 * paths and listing entries so they can key unordered containers. Both orders compare depth and
 * then root; plan order goes on to the names. Equality and hashing use the raw bytes of the names
 * while plan order uses their normalized form, so two unequal paths can tie in plan order.
 */
#include "agent/index/IndexFolderPath.h"

#include <algorithm>

#include "platform/diagnostics/Precondition.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {

std::optional<IndexFolderPath> IndexFolderPath::parent() const {
  if (components.empty()) return std::nullopt;
  // Needs the empty check above, since end() - 1 is invalid on an empty vector.
  return IndexFolderPath{root, std::vector<std::string>(components.begin(), components.end() - 1)};
}

bool IndexFolderPath::precedesInDepthOrder(const IndexFolderPath& left, const IndexFolderPath& right) {
  if (left.components.size() != right.components.size()) return left.components.size() < right.components.size();
  return left.root < right.root;
}

bool IndexFolderPath::precedesInPlanOrder(const IndexFolderPath& left, const IndexFolderPath& right) {
  if (left.components.size() != right.components.size()) return left.components.size() < right.components.size();
  if (left.root != right.root) return left.root < right.root;
  for (std::size_t at = 0; at < left.components.size(); ++at) {
    // Byte-equal names are skipped before the costlier normalization.
    if (left.components[at] == right.components[at]) continue;
    const std::u32string leftScalars = UnicodeText::scalars(UnicodeText::nfc(left.components[at]));
    const std::u32string rightScalars = UnicodeText::scalars(UnicodeText::nfc(right.components[at]));
    // Names that differ in bytes but share an NFC form, such as é precomposed and decomposed,
    // decide nothing here; the next component does.
    if (leftScalars != rightScalars) return leftScalars < rightScalars;
  }
  // A tie must answer false, since sorting requires a strict ordering.
  return false;
}

bool IndexFolderPath::precedesInPlanOrder(const std::vector<IndexFolderPath>& left,
                                          const std::vector<IndexFolderPath>& right) {
  // front() below is undefined on an empty vector.
  KESTROVA_PRECONDITION(!left.empty() && !right.empty(), "a plan group is never empty");
  return precedesInPlanOrder(left.front(), right.front());
}

// Multiplying by 31 at each step makes the order of names count, so {a, b} and {b, a} normally
// hash differently. Overflow simply wraps, as size_t is unsigned.
std::size_t IndexFolderPathHash::operator()(const IndexFolderPath& path) const noexcept {
  std::size_t hash = std::hash<int>{}(path.root);
  for (const auto& component : path.components) hash = hash * 31 + std::hash<std::string>{}(component);
  return hash;
}

std::size_t IndexEntryRefHash::operator()(const IndexEntryRef& entry) const noexcept {
  return IndexFolderPathHash{}(entry.path) * 31 + std::hash<int>{}(entry.index);
}

}  // namespace kestrova
