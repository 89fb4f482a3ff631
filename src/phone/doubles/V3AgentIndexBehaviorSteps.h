#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "phone/doubles/V3BehaviorFailure.h"
#include "core/v3/AgentItemIndex.h"

// Small steps shared by the agent-index behaviour checks; not part of the suite's contract.
namespace kestrova::behaviorsteps {

[[noreturn]] inline void fail(std::string message) { throw V3BehaviorFailure(std::move(message)); }

inline void require(bool holds, const char* message) {
  if (!holds) fail(message);
}

// The element a check presumes to exist; a missing one ends the check with `what`.
template <class T>
const T& element(const std::vector<T>& values, std::size_t index, const char* what) {
  if (index >= values.size()) fail(std::string("missing ") + what);
  return values[index];
}

inline V3ListResponse list(AgentItemIndex& index, const ItemID& folder, const std::optional<V3Cursor>& cursor,
                           std::int64_t limit, std::int64_t budget = AgentItemIndex::defaultMaxPlaintextBytes) {
  return index.list(V3ListRequest{.folderID = folder, .cursor = cursor, .limit = limit}, budget);
}

// Every child of `folder`, pages of 1000 following nextCursor to the end (no bound of its own).
inline std::vector<V3ItemRecord> listFully(AgentItemIndex& index, const ItemID& folder) {
  std::vector<V3ItemRecord> gathered;
  std::optional<V3Cursor> cursor;
  do {
    auto page = list(index, folder, cursor, 1000);
    gathered.insert(gathered.end(), page.items.begin(), page.items.end());
    cursor = page.nextCursor;
  } while (cursor);
  return gathered;
}

inline V3ChangesResponse changes(AgentItemIndex& index, const V3Anchor& since, std::int64_t limit, std::int64_t budget) {
  return index.changes(V3ChangesRequest{.since = since, .limit = limit}, budget);
}

inline V3SearchResponse search(AgentItemIndex& index, std::string query, std::int64_t limit,
                               std::optional<V3Cursor> cursor = std::nullopt,
                               std::int64_t budget = AgentItemIndex::defaultMaxPlaintextBytes) {
  return index.search(V3SearchRequest{.query = std::move(query), .limit = limit, .cursor = std::move(cursor)}, budget);
}

inline V3ItemsResponse items(AgentItemIndex& index, std::vector<ItemID> ids, bool ancestors,
                             std::int64_t budget = AgentItemIndex::defaultMaxPlaintextBytes) {
  return index.items(V3ItemsRequest{.ids = std::move(ids), .includeAncestors = ancestors}, budget);
}

// `prefix` + n + `suffix` for n from `first` to `last`.
inline std::vector<std::string> numbered(const std::string& prefix, int first, int last, const std::string& suffix = "") {
  std::vector<std::string> names;
  for (int n = first; n <= last; ++n) names.push_back(prefix + std::to_string(n) + suffix);
  return names;
}

template <class Records>
std::vector<ItemID> idsOf(const Records& records) {
  std::vector<ItemID> ids;
  for (const auto& record : records) ids.push_back(record.itemID);
  return ids;
}

inline std::vector<ItemID> idsOfChanges(const std::vector<V3Change>& changes) { return idsOf(changes); }

// "[a, b]" of the raw identifiers.
inline std::string bracketed(const std::vector<ItemID>& ids) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) text += (i ? ", " : "") + ids[i].rawValue();
  return text + "]";
}

// "[\"a\", \"b\"]": each string quoted.
inline std::string printed(const std::vector<std::string>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", \"" : "\"") + values[i] + "\"";
  return text + "]";
}

}  // namespace kestrova::behaviorsteps
