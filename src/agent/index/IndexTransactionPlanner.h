#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "agent/index/IndexDiskEntry.h"
#include "agent/index/IndexMatch.h"
#include "agent/index/SQLiteItemIndex.h"

namespace kestrova {

// The row of every folder path a batch has resolved (or created while committing).
using IndexRowForPath = std::unordered_map<IndexFolderPath, std::int64_t, IndexFolderPathHash>;

// Cuts the placed folders of a matched batch into write transactions of at most
// `maxFolderDiffsPerTransaction` folders, never splitting folders whose changes depend on each
// other: an item moving between two folders of the batch, a new folder and the parent whose
// listing creates its row, and an item leaving a folder that the batch deletes (so the deletion
// cannot take the item with it). Such a group may exceed the limit; it then stands alone.
class IndexTransactionPlanner {
 public:
  explicit IndexTransactionPlanner(SQLiteItemIndex& index);

  // Writer, with the index's `lock` held; reads only (and only when the batch is above the limit
  // and deletes a folder). Every placed listed folder stands in exactly one transaction; the
  // transactions and the folders inside each are in plan order. Throws IndexDatabaseError.
  std::vector<std::vector<IndexFolderPath>> transactionPlan(const IndexFolderListings& listings,
                                                            const IndexMatch& match,
                                                            const IndexRowForPath& rowForPath);

 private:
  SQLiteItemIndex& index_;
};

}  // namespace kestrova
