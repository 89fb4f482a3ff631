#include "core/snapshot/ProviderDisplayOrder.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "platform/unicode/UnicodeCollator.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

// The three keys of one element, built once per element so that sorting compares bytes only.
struct DisplayKey {
  std::string parent;
  bool isFile;
  std::string name;
};

bool isAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

DisplayKey keyOf(const std::optional<ItemID>& parentID, ItemKind kind, const std::string& name) {
  const std::string& parentText = parentID ? parentID->rawValue() : std::string();
  return DisplayKey{isAscii(parentText) ? parentText : UnicodeText::nfc(parentText), kind == ItemKind::file,
                    UnicodeCollator::sortKey(name)};
}

template <class Element>
std::vector<Element> sortedByKeys(std::vector<Element> elements, const std::vector<DisplayKey>& keys) {
  std::vector<std::size_t> order(elements.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
    const DisplayKey& a = keys[left];
    const DisplayKey& b = keys[right];
    if (const int byParent = a.parent.compare(b.parent); byParent != 0) return byParent < 0;
    if (a.isFile != b.isFile) return !a.isFile;
    return a.name < b.name;  // std::string compares bytes as unsigned char, as sort keys need
  });
  std::vector<Element> sorted;
  sorted.reserve(elements.size());
  for (const std::size_t index : order) sorted.push_back(std::move(elements[index]));
  return sorted;
}

}  // namespace

std::vector<ProviderItemSnapshot> ProviderDisplayOrder::sortedForProviderDisplay(
    std::vector<ProviderItemSnapshot> items) {
  std::vector<DisplayKey> keys;
  keys.reserve(items.size());
  for (const auto& item : items) keys.push_back(keyOf(item.parentID, item.kind, item.name));
  return sortedByKeys(std::move(items), keys);
}

std::vector<ItemRecord> ProviderDisplayOrder::sortedForHydrationDisplay(std::vector<ItemRecord> records) {
  std::vector<DisplayKey> keys;
  keys.reserve(records.size());
  for (const auto& record : records) keys.push_back(keyOf(record.parentID, record.kind, record.name));
  return sortedByKeys(std::move(records), keys);
}

}  // namespace kestrova
