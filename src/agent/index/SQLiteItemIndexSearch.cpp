// Search of SQLiteItemIndex: a byte-substring test of the folded query against the folded name
// every row already carries in its sort key, in sort-key order, paged by keyset cursor. There is
// no text index: a page scans the served rows, so its cost grows with the index, not the page.

#include <limits>
#include <unordered_set>

#include "agent/index/SQLiteItemIndex.h"
#include "core/v3/V3PlaintextBudget.h"
#include "core/v3/V3SortKey.h"

namespace kestrova {

namespace {

// The kind byte is skipped so the needle meets folded name bytes only; root rows never match.
constexpr const char* searchFilter = "parent_rowid IS NOT NULL AND instr(substr(sort_key, 2), ?) > 0";
constexpr const char* searchFilterInRoot =
    "parent_rowid IS NOT NULL AND instr(substr(sort_key, 2), ?) > 0 AND root_id = ?";

// Sums of encoded sizes saturate: an unencodable record is priced near the int64 limit.
std::int64_t addSearchBytes(std::int64_t left, std::int64_t right) {
  std::int64_t sum = 0;
  return __builtin_add_overflow(left, right, &sum) ? std::numeric_limits<std::int64_t>::max() : sum;
}

}  // namespace

V3SearchResponse SQLiteItemIndex::search(const V3SearchRequest& request, std::int64_t maxPlaintextBytes) {
  V3Limits::checkPageLimit(request.limit, configuration_.limits.searchMax);
  const std::string folded = V3SortKey::foldedName(request.query);
  if (folded.empty()) return V3SearchResponse{};

  const std::string scope = V3CursorCodec::searchScope(request.query, request.rootID);
  // Bound as a blob: instr over two blobs compares bytes, whatever the text encoding of the file.
  std::vector<IndexValue> values{bytesOf(folded)};
  if (request.rootID) values.emplace_back(request.rootID->rawValue());

  return reading([&](IndexView& view, const IndexReadState& state) {
    std::optional<V3CursorPosition> after;
    if (request.cursor) after = codec().open(*request.cursor, scope, state.epoch);
    const std::int64_t fetch =
        request.limit == std::numeric_limits<std::int64_t>::max() ? request.limit : request.limit + 1;
    const auto rows =
        view.keysetPage(std::nullopt, after, fetch, request.rootID ? searchFilterInRoot : searchFilter, values);

    V3SearchResponse response{.hits = {}, .ancestors = {}, .nextCursor = V3PlaintextBudget::longestCursor()};
    V3PlaintextBudget budget(maxPlaintextBytes, response);
    response.nextCursor.reset();

    std::unordered_set<ItemID> answeredAncestors;
    const IndexItemRow* lastAdmitted = nullptr;
    for (const auto& row : rows) {
      if (static_cast<std::int64_t>(response.hits.size()) >= request.limit) break;
      const auto ancestorRows = view.ancestorRows(row);
      std::optional<ItemID> parentID;
      if (!ancestorRows.empty()) parentID = ancestorRows.front().itemID;
      V3SearchHit hit{.item = view.record(row, parentID), .ancestorIDs = {}};
      std::vector<V3ItemRecord> newAncestors;
      std::unordered_set<ItemID> newAncestorIDs;
      for (const auto& ancestor : ancestorRows) {
        hit.ancestorIDs.push_back(ancestor.itemID);
        if (answeredAncestors.count(ancestor.itemID) != 0 || !newAncestorIDs.insert(ancestor.itemID).second) continue;
        newAncestors.push_back(view.record(ancestor));
      }

      std::int64_t cost = V3PlaintextBudget::elementSize(hit);
      for (const auto& ancestor : newAncestors) cost = addSearchBytes(cost, V3PlaintextBudget::elementSize(ancestor));
      if (!budget.admit(cost)) break;

      response.hits.push_back(std::move(hit));
      for (auto& ancestor : newAncestors) {
        answeredAncestors.insert(ancestor.itemID);
        response.ancestors.push_back(std::move(ancestor));
      }
      lastAdmitted = &row;
    }
    if (response.hits.size() < rows.size() && lastAdmitted != nullptr) {
      response.nextCursor = codec().make(scope, state.epoch, lastAdmitted->sortKey, lastAdmitted->rowID);
    }
    return response;
  });
}

}  // namespace kestrova
