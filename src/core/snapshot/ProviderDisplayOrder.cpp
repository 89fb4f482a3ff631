#include "core/snapshot/ProviderDisplayOrder.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <string_view>

#include "platform/encoding/AsciiText.h"
#include "platform/process/ExitMemory.h"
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

DisplayKey keyOf(const std::optional<ItemID>& parentID, ItemKind kind, const std::string& name) {
  const std::string& parentText = parentID ? parentID->rawValue() : std::string();
  return DisplayKey{AsciiText::isAscii(parentText) ? parentText : UnicodeText::nfc(parentText), kind == ItemKind::file,
                    UnicodeCollator::sortKey(name)};
}

bool precedes(const DisplayKey& a, const DisplayKey& b) {
  if (const int byParent = a.parent.compare(b.parent); byParent != 0) return byParent < 0;
  if (a.isFile != b.isFile) return !a.isFile;
  return a.name < b.name;  // std::string compares bytes as unsigned char, as sort keys need
}

// How many keys are made, or comparisons taken, between two calls of a sort's checkpoint.
constexpr std::size_t kStepsPerCheckpoint = 4096;

// Puts the element at order[i] in place i for every i, moving each element once along the
// permutation's cycles: a large snapshot's items are ordered without a second array of them.
// `order` is used up.
template <class Element>
void arrangeInPlace(std::vector<Element>& elements, std::vector<std::size_t>& order) {
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    Element held = std::move(elements[start]);
    std::size_t place = start;
    while (order[place] != start) {
      const std::size_t from = order[place];
      elements[place] = std::move(elements[from]);
      order[place] = place;
      place = from;
    }
    elements[place] = std::move(held);
    order[place] = place;
  }
}

template <class Element>
std::vector<Element> sortedByKeys(std::vector<Element> elements, const std::vector<DisplayKey>& keys,
                                  const std::function<void()>* checkpoint = nullptr) {
  // A stop heard by the checkpoint in an ending process leaves the elements unfreed.
  const ExitMemory::OnUnwind leftOnStop(elements);
  std::vector<std::size_t> order(elements.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::size_t comparisons = 0;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
    if (checkpoint != nullptr && ++comparisons % kStepsPerCheckpoint == 0) (*checkpoint)();
    return precedes(keys[left], keys[right]);
  });
  arrangeInPlace(elements, order);
  return elements;
}

// The parent key of an item: the ID text itself when it is ASCII (its own NFC form), else `storage`
// holding the NFC form.
std::string_view parentKeyOf(const ProviderItemSnapshot& item, std::string& storage) {
  if (!item.parentID) return {};
  const std::string& text = item.parentID->rawValue();
  if (AsciiText::isAscii(text)) return text;
  storage = UnicodeText::nfc(text);
  return storage;
}

// The three keys compared directly, without building sort keys: worth it when each item takes part
// in only a few comparisons. The collator's comparison and its sort keys give the same order.
int compareForDisplay(const ProviderItemSnapshot& left, const ProviderItemSnapshot& right) {
  std::string leftStorage;
  std::string rightStorage;
  if (const int byParent = parentKeyOf(left, leftStorage).compare(parentKeyOf(right, rightStorage)); byParent != 0)
    return byParent;
  const bool leftIsFile = left.kind == ItemKind::file;
  if (leftIsFile != (right.kind == ItemKind::file)) return leftIsFile ? 1 : -1;
  return UnicodeCollator::compare(left.name, right.name);
}

}  // namespace

std::vector<ProviderItemSnapshot> ProviderDisplayOrder::sortedForProviderDisplay(std::vector<ProviderItemSnapshot> items,
                                                                                 const std::vector<bool>& settled) {
  std::vector<std::size_t> settledPositions;
  std::vector<std::size_t> otherPositions;
  settledPositions.reserve(items.size());
  for (std::size_t index = 0; index < items.size(); ++index)
    (index < settled.size() && settled[index] ? settledPositions : otherPositions).push_back(index);
  for (std::size_t next = 1; next < settledPositions.size(); ++next) {
    if (compareForDisplay(items[settledPositions[next - 1]], items[settledPositions[next]]) > 0)
      return sortedForProviderDisplay(std::move(items));
  }

  // The others are sorted by sort keys, as in the full sort (ties keep their positions); the merge
  // compares directly, ties again going by position, so it gives exactly the full sort's result.
  std::vector<DisplayKey> otherKeys;
  otherKeys.reserve(otherPositions.size());
  for (const std::size_t index : otherPositions)
    otherKeys.push_back(keyOf(items[index].parentID, items[index].kind, items[index].name));
  std::vector<std::size_t> otherOrder(otherPositions.size());
  std::iota(otherOrder.begin(), otherOrder.end(), std::size_t{0});
  std::stable_sort(otherOrder.begin(), otherOrder.end(),
                   [&](std::size_t left, std::size_t right) { return precedes(otherKeys[left], otherKeys[right]); });
  for (std::size_t& slot : otherOrder) slot = otherPositions[slot];

  const auto before = [&](std::size_t left, std::size_t right) {
    const int order = compareForDisplay(items[left], items[right]);
    return order != 0 ? order < 0 : left < right;
  };
  // Each of the others is placed by a binary search among the settled items, so the settled items
  // are compared only about log(n) times per other item, not once each.
  std::vector<std::size_t> order;
  order.reserve(items.size());
  auto settledFrom = settledPositions.begin();
  for (const std::size_t other : otherOrder) {
    const auto settledUpTo = std::lower_bound(settledFrom, settledPositions.end(), other, before);
    order.insert(order.end(), settledFrom, settledUpTo);
    order.push_back(other);
    settledFrom = settledUpTo;
  }
  order.insert(order.end(), settledFrom, settledPositions.end());
  arrangeInPlace(items, order);
  return items;
}

std::vector<ProviderItemSnapshot> ProviderDisplayOrder::sortedForProviderDisplay(
    std::vector<ProviderItemSnapshot> items) {
  std::vector<DisplayKey> keys;
  keys.reserve(items.size());
  for (const auto& item : items) keys.push_back(keyOf(item.parentID, item.kind, item.name));
  return sortedByKeys(std::move(items), keys);
}

std::vector<ProviderItemSnapshot> ProviderDisplayOrder::sortedForProviderDisplay(
    std::vector<ProviderItemSnapshot> items, const std::function<void()>& checkpoint) {
  std::vector<DisplayKey> keys;
  const ExitMemory::OnUnwind leftOnStop(items, keys);
  keys.reserve(items.size());
  for (const auto& item : items) {
    if (keys.size() % kStepsPerCheckpoint == 0) checkpoint();
    keys.push_back(keyOf(item.parentID, item.kind, item.name));
  }
  return sortedByKeys(std::move(items), keys, &checkpoint);
}

std::vector<ItemRecord> ProviderDisplayOrder::sortedForHydrationDisplay(std::vector<ItemRecord> records) {
  std::vector<DisplayKey> keys;
  keys.reserve(records.size());
  for (const auto& record : records) keys.push_back(keyOf(record.parentID, record.kind, record.name));
  return sortedByKeys(std::move(records), keys);
}

}  // namespace kestrova
