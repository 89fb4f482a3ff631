/*
 * Splits a batch of folder listings into transactions while keeping dependent folders together.
 * The placed folders are sorted first, and from then on their positions in that order stand for
 * them. Three passes join positions into groups: new folders with their parents, folders that
 * exchange items, and folders that receive items from below a deleted one. The groups are then
 * packed into transactions up to the limit. A batch within the limit skips all of this and reads
 * nothing from the database.
 */
#include "agent/index/IndexTransactionPlanner.h"

#include <algorithm>
#include <numeric>

namespace kestrova {

namespace {

// Bounds the climb through parent rows, so that a loop among them comes to an end.
constexpr int maxParentSteps = 4096;

// Union-find over the positions of the planned folders, with path compression.
class FolderGroups {
 public:
  explicit FolderGroups(std::size_t count) : parent_(count) { std::iota(parent_.begin(), parent_.end(), 0); }

  // The first loop climbs to the representative, and the second repeats the way and points each
  // folder passed straight at it: with 1 -> 2 -> 3, find(1) leaves both 1 and 2 pointing at 3.
  std::size_t find(std::size_t folder) {
    std::size_t representative = folder;
    while (parent_[representative] != representative) representative = parent_[representative];
    while (parent_[folder] != representative) folder = std::exchange(parent_[folder], representative);
    return representative;
  }

  void join(std::size_t first, std::size_t second) {
    const std::size_t firstRepresentative = find(first);
    const std::size_t secondRepresentative = find(second);
    if (firstRepresentative != secondRepresentative) parent_[firstRepresentative] = secondRepresentative;
  }

 private:
  std::vector<std::size_t> parent_;
};

}  // namespace

IndexTransactionPlanner::IndexTransactionPlanner(SQLiteItemIndex& index) : index_(index) {}

std::vector<std::vector<IndexFolderPath>> IndexTransactionPlanner::transactionPlan(
    const IndexFolderListings& listings, const IndexMatch& match, const IndexRowForPath& rowForPath) {
  std::vector<IndexFolderPath> planned;
  for (const auto& [path, entries] : listings) {
    // A listing whose folder was not placed gets no transaction.
    if (match.placed.contains(path)) planned.push_back(path);
  }
  if (planned.empty()) return {};
  std::sort(planned.begin(), planned.end(),
            [](const IndexFolderPath& left, const IndexFolderPath& right) {
              return IndexFolderPath::precedesInPlanOrder(left, right);
            });
  const auto limit = static_cast<std::size_t>(index_.configuration().maxFolderDiffsPerTransaction);
  if (limit >= planned.size()) return {std::move(planned)};

  std::unordered_map<IndexFolderPath, std::size_t, IndexFolderPathHash> positionOf;
  // Holds only planned folders that already have a row; new ones are tied to their parents by path
  // instead.
  std::unordered_map<std::int64_t, std::size_t> plannedByRow;
  for (std::size_t at = 0; at < planned.size(); ++at) {
    positionOf.emplace(planned[at], at);
    if (const auto row = rowForPath.find(planned[at]); row != rowForPath.end()) plannedByRow.emplace(row->second, at);
  }
  FolderGroups groups(planned.size());

  // A new folder's row is created by its parent's listing.
  for (std::size_t at = 0; at < planned.size(); ++at) {
    if (rowForPath.contains(planned[at])) continue;
    const auto parent = planned[at].parent();
    if (!parent) continue;
    // A parent outside the batch ties nothing. Joins add up, so a new folder inside another new
    // folder ends in one group with the parent of both.
    if (const auto found = positionOf.find(*parent); found != positionOf.end()) groups.join(at, found->second);
  }

  // Folder rows that the batch deletes, and the planned folder whose listing deletes each.
  std::unordered_map<std::int64_t, std::size_t> vanishing;
  for (std::size_t at = 0; at < planned.size(); ++at) {
    const auto gone = match.gone.find(planned[at]);
    if (gone == match.gone.end()) continue;
    for (const auto& row : gone->second) {
      // Only folders matter here, since a deleted file has nothing below it that could move away.
      if (row.isFolderLike()) vanishing.emplace(row.rowID, at);
    }
  }

  IndexDatabase& db = index_.writer();
  for (std::size_t at = 0; at < planned.size(); ++at) {
    const auto claims = match.claims.find(planned[at]);
    if (claims == match.claims.end()) continue;
    const auto ownRow = rowForPath.find(planned[at]);
    for (const auto& [entryIndex, row] : claims->second) {
      if (!row.parentRowID) continue;
      if (ownRow != rowForPath.end() && ownRow->second == *row.parentRowID) continue;  // stays in this folder
      // The row's old parent is in the batch as well, so the folder the item leaves and the one it
      // enters must commit together.
      if (const auto left = plannedByRow.find(*row.parentRowID); left != plannedByRow.end()) {
        groups.join(at, left->second);
      }
      if (vanishing.empty()) continue;
      // The item leaves a folder at or below one that the batch deletes.
      std::int64_t current = *row.parentRowID;
      // The climb starts at the old parent itself and follows the stored rows, which still show
      // the state before the batch. If f moves from x/y to z while the root's listing drops x, the
      // climb from y meets x and joins z with the root.
      for (int steps = 0; steps <= maxParentSteps; ++steps) {
        if (const auto deleting = vanishing.find(current); deleting != vanishing.end()) {
          groups.join(at, deleting->second);
          break;
        }
        if (steps == maxParentSteps) break;
        const auto parent = db.first("SELECT parent_rowid FROM items WHERE rowid = ?", {current},
                                     [](const IndexRow& found) { return found.optionalInteger(0); });
        // Ends at a row that does not exist or at a root, which has no parent.
        if (!parent || !*parent) break;
        current = **parent;
      }
    }
  }

  // Groups in plan order of their first folder, each listing its folders in plan order.
  std::vector<std::vector<IndexFolderPath>> grouped;
  std::unordered_map<std::size_t, std::size_t> groupOfRepresentative;
  for (std::size_t at = 0; at < planned.size(); ++at) {
    const std::size_t representative = groups.find(at);
    auto [slot, inserted] = groupOfRepresentative.emplace(representative, grouped.size());
    if (inserted) grouped.emplace_back();
    grouped[slot->second].push_back(planned[at]);
  }
  // Folders are visited in plan order, so the groups already stand in plan order of their first
  // folder; the sort states the rule rather than relying on that.
  std::stable_sort(grouped.begin(), grouped.end(),
                   [](const std::vector<IndexFolderPath>& left, const std::vector<IndexFolderPath>& right) {
                     return IndexFolderPath::precedesInPlanOrder(left, right);
                   });

  std::vector<std::vector<IndexFolderPath>> plan;
  std::vector<IndexFolderPath> open;
  // Groups fill the open transaction until the next would exceed the limit: with a limit of 3,
  // groups of 2, 2 and 1 folders give transactions of 2 and 3. An oversized group is still taken
  // whole, and the group after it starts a new transaction.
  for (auto& group : grouped) {
    if (!open.empty() && open.size() + group.size() > limit) plan.push_back(std::exchange(open, {}));
    open.insert(open.end(), std::make_move_iterator(group.begin()), std::make_move_iterator(group.end()));
  }
  if (!open.empty()) plan.push_back(std::move(open));
  // Packing puts whole groups one behind the other, so groups at positions 1, 4 and 2 stand as 1,
  // 4, 2 until this sort restores plan order.
  for (auto& transaction : plan) {
    std::stable_sort(transaction.begin(), transaction.end(),
                     [](const IndexFolderPath& left, const IndexFolderPath& right) {
                       return IndexFolderPath::precedesInPlanOrder(left, right);
                     });
  }
  return plan;
}

}  // namespace kestrova
