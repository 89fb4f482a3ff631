/*
 * Screens item names and IDs before they become path components, and drops failing items from a
 * snapshot together with their descendants. Names are searched as bytes, IDs scalar by scalar
 * under stricter rules. The test of one item combines both, and the snapshot filter starts from
 * its verdicts.
 */
#include "core/snapshot/ProviderItemNameSafety.h"

#include <unordered_set>

#include "platform/unicode/UnicodeText.h"

namespace kestrova {

bool ProviderItemNameSafety::isSafeItemName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool ProviderItemNameSafety::isSafePathComponentID(std::string_view idText) {
  if (idText.empty() || idText == "." || idText == "..") return false;
  // Categories belong to code points, not bytes: U+200E, a format character, takes three bytes in
  // UTF-8.
  for (const char32_t scalar : UnicodeText::scalars(idText)) {
    if (scalar == U'/' || scalar == U'\\') return false;
    const UnicodeGeneralCategory category = UnicodeText::generalCategory(scalar);
    if (category == UnicodeGeneralCategory::control || category == UnicodeGeneralCategory::format) return false;
  }
  return true;
}

bool ProviderItemNameSafety::isSafe(const ProviderItemSnapshot& item) {
  if (!isSafeItemName(item.name) || !isSafePathComponentID(item.itemID.rawValue())) return false;
  return !item.parentID || isSafePathComponentID(item.parentID->rawValue());
}

std::optional<std::string> ProviderItemNameSafety::cachedContentPath(const ItemID& itemID) {
  if (!isSafePathComponentID(itemID.rawValue())) return std::nullopt;
  return std::string(contentsDirectory) + "/" + itemID.rawValue() + std::string(contentExtension);
}

std::vector<ItemID> ProviderItemNameSafety::removeUnsafeItems(ProviderSnapshot& snapshot) {
  std::unordered_set<ItemID> removed;
  for (const auto& item : snapshot.items) {
    if (!isSafe(item)) removed.insert(item.itemID);
  }
  if (removed.empty()) return {};
  // Passes until nothing joins, so a child listed before its parent is still caught.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& item : snapshot.items) {
      // Only a newly added ID counts as growth, so even a cycle of parents ends the loop. With C
      // (under B), B (under A) and a failing A listed in that order, the passes add B, then C,
      // then nothing.
      if (item.parentID && removed.contains(*item.parentID) && removed.insert(item.itemID).second) grew = true;
    }
  }
  std::erase_if(snapshot.items, [&](const ProviderItemSnapshot& item) { return removed.contains(item.itemID); });
  return std::vector<ItemID>(removed.begin(), removed.end());
}

}  // namespace kestrova
