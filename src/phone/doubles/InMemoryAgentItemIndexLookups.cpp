// InMemoryAgentItemIndex: the two reads that answer items from anywhere in the tree with their
// ancestors, items by identifier and search by name. Both admit an item and its not yet sent
// ancestors as one group, so no answered item arrives without what places it.
#include <unordered_set>

#include "phone/doubles/InMemoryAgentItemIndex.h"
#include "core/v3/V3PlaintextBudget.h"
#include "core/v3/V3SortKey.h"

namespace kestrova {
namespace {

// Room for the "deferred" key a cut answer adds beyond the empty answer it was priced against.
constexpr std::int64_t deferredKeyBytes = 14;

// Sums sizes with a ceiling: testing against unencodableSize - right first avoids signed overflow,
// and a total that has reached the ceiling stays there whatever non-negative size is added.
std::int64_t addBytes(std::int64_t left, std::int64_t right) {
  return left > V3PlaintextBudget::unencodableSize - right ? V3PlaintextBudget::unencodableSize : left + right;
}

}  // namespace

V3ItemsResponse InMemoryAgentItemIndex::items(const V3ItemsRequest& request, std::int64_t maxPlaintextBytes) {
  std::lock_guard guard(lock_);
  V3Limits::checkBatchCount(request.ids.size(), limits_.itemsMax);
  V3ItemsResponse answer{.items = {}, .missing = {}, .anchor = anchor(), .deferred = {}};

  std::vector<const Node*> found;
  std::unordered_set<ItemID> requested;
  for (const auto& itemID : request.ids) {
    const auto node = nodes_.find(itemID);
    if (node == nodes_.end()) {
      // Repeats are treated differently: an unknown identifier is reported once per occurrence, a
      // stored one is kept once. With only a stored, a request of a, a, x, x gives one found node
      // and two missing entries.
      answer.missing.push_back(itemID);
    } else if (requested.insert(itemID).second) {
      found.push_back(&node->second);
    }
  }

  // Pricing the empty answer with the whole request under missing pays for each identifier up
  // front. Writing one to missing or deferred later therefore needs no further charge, and only
  // full records go through admit.
  const V3ItemsResponse emptyAnswer{.items = {}, .missing = request.ids, .anchor = answer.anchor, .deferred = {}};
  V3PlaintextBudget budget(maxPlaintextBytes, emptyAnswer, deferredKeyBytes);
  std::vector<V3ItemRecord> ancestors;
  std::unordered_set<ItemID> emitted;
  for (const Node* node : found) {
    // Once one is deferred every later one is too, so the client keeps the request's order.
    if (!answer.deferred.empty()) {
      answer.deferred.push_back(node->itemID);
      continue;
    }
    V3ItemRecord itemRecord = record(*node);
    std::int64_t cost = V3PlaintextBudget::elementSize(itemRecord);
    std::vector<V3ItemRecord> newAncestors;
    if (request.includeAncestors) {
      for (const auto& ancestorID : ancestorIDs(node->itemID)) {
        // An ancestor that is itself requested is left to its own turn in this loop, and one
        // already emitted is not charged twice.
        if (requested.count(ancestorID) != 0 || emitted.count(ancestorID) != 0) continue;
        newAncestors.push_back(record(nodes_.at(ancestorID)));
        cost = addBytes(cost, V3PlaintextBudget::elementSize(newAncestors.back()));
      }
    }
    // The item and its new ancestors are admitted at their combined cost, and emitted grows only
    // after that, so it names just the ancestors this answer carries.
    if (!budget.admit(cost)) {
      answer.deferred.push_back(node->itemID);
      continue;
    }
    answer.items.push_back(std::move(itemRecord));
    for (auto& ancestor : newAncestors) {
      emitted.insert(ancestor.itemID);
      ancestors.push_back(std::move(ancestor));
    }
  }
  // Requested items come first in request order, with the extra ancestors behind them.
  for (auto& ancestor : ancestors) answer.items.push_back(std::move(ancestor));
  return answer;
}

V3SearchResponse InMemoryAgentItemIndex::search(const V3SearchRequest& request, std::int64_t maxPlaintextBytes) {
  std::lock_guard guard(lock_);
  V3Limits::checkPageLimit(request.limit, limits_.searchMax);
  const std::string query = V3SortKey::foldedName(request.query);
  V3SearchResponse answer;
  // Tested after folding, because find with an empty query succeeds at position 0 and would match
  // every name.
  if (query.empty()) return answer;
  // The same scope string is used to read the incoming cursor and to make the next one, which ties
  // a cursor to its query and root.
  const std::string scope = V3CursorCodec::searchScope(request.query, request.rootID);

  std::vector<const Node*> matches;
  for (const auto& [id, node] : nodes_) {
    if (isRootItem(id) || (request.rootID && node.rootID != *request.rootID)) continue;
    if (V3SortKey::foldedName(node.name).find(query) != std::string::npos) matches.push_back(&node);
  }
  std::vector<KeyedNode> sorted = sortedByKeyset(matches);
  if (request.cursor) sorted = after(std::move(sorted), *request.cursor, scope);

  // Priced with the longest cursor, so adding nextCursor after the loop cannot push a filled page
  // over the budget.
  const V3SearchResponse emptyAnswer{.hits = {}, .ancestors = {}, .nextCursor = V3PlaintextBudget::longestCursor()};
  V3PlaintextBudget budget(maxPlaintextBytes, emptyAnswer);
  std::unordered_set<ItemID> emitted;
  for (const auto& match : sorted) {
    if (static_cast<std::int64_t>(answer.hits.size()) >= request.limit) break;
    V3SearchHit hit{.item = record(*match.node), .ancestorIDs = ancestorIDs(match.node->itemID)};
    std::int64_t cost = V3PlaintextBudget::elementSize(hit);
    std::vector<V3ItemRecord> newAncestors;
    for (const auto& ancestorID : hit.ancestorIDs) {
      // Only ancestors enter emitted, so a folder that is both a hit and an ancestor of another
      // hit appears in both lists. Each hit still carries its full ancestorIDs, even when those
      // records were added for an earlier hit.
      if (emitted.count(ancestorID) != 0) continue;
      newAncestors.push_back(record(nodes_.at(ancestorID)));
      cost = addBytes(cost, V3PlaintextBudget::elementSize(newAncestors.back()));
    }
    if (!budget.admit(cost)) break;
    answer.hits.push_back(std::move(hit));
    for (auto& ancestor : newAncestors) {
      emitted.insert(ancestor.itemID);
      answer.ancestors.push_back(std::move(ancestor));
    }
  }
  // The loop stops at the first match it cannot take, so hits mirror the front of sorted. With 7
  // matches and 3 hits the cursor is made from sorted[2]; when all matches fit, no cursor is set.
  if (!answer.hits.empty() && answer.hits.size() < sorted.size()) {
    const KeyedNode& last = sorted[answer.hits.size() - 1];
    answer.nextCursor = codec_.make(scope, epoch_, last.key, last.node->rowID);
  }
  return answer;
}

}  // namespace kestrova
