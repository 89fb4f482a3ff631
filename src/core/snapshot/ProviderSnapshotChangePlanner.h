#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/records/OperationType.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "core/snapshot/ProviderSnapshotSyncOperation.h"

namespace kestrova {

// Turns the difference between two snapshots' items into numbered journal operations: a pure
// function, no files, no state. Deletes come first, then creates, moves, renames and modifies, each
// group ordered by item ID; the k-th operation gets startingSequence + k. At most one operation per
// item ID. Tombstones in the current list produce nothing; a vanished live item is one delete.
// Texts compare as canonically equivalent (a name changing only its normalization is no change).
//
// Items a damaged document can carry that no journal line may hold (an empty name, a negative
// size) are left out rather than stopping the process.
//
// A first scan of a large tree plans a line per item, which takes seconds: `plan` checks `stop`
// every few thousand steps and throws ProviderSnapshotExportError::stopped() once it is requested.
class ProviderSnapshotChangePlanner {
 public:
  // Precondition: startingSequence >= 1; each list holds an item ID at most once.
  static std::vector<ProviderSnapshotSyncOperation> plan(const std::vector<ProviderItemSnapshot>& previousItems,
                                                         const std::vector<ProviderItemSnapshot>& currentItems,
                                                         std::int64_t startingSequence, Date createdAt,
                                                         const std::stop_token& stop = {});
  // A null previous document (the first scan) counts as no items.
  static std::vector<ProviderSnapshotSyncOperation> plan(const ProviderSnapshot* previous,
                                                         const ProviderSnapshot& current,
                                                         std::int64_t startingSequence, Date createdAt,
                                                         const std::stop_token& stop = {});

  // Lines that bring a phone which applied `uncommitted` (journal lines of an export a crash cut
  // short) back in line with `current` (the document on disk now; absent when there is none):
  // for each item those lines touched, in the order first touched, a delete when `current` has no
  // live item of that ID, else a modify carrying the current item (a create when its last
  // uncommitted line deleted it). An item whose last uncommitted line already matches the current
  // item (parent, name, kind, size, content hash, modification second, generation) needs nothing.
  // Numbered from startingSequence (>= 1), as plan() numbers.
  static std::vector<ProviderSnapshotSyncOperation> restate(const std::vector<ProviderSnapshotSyncOperation>& uncommitted,
                                                            const std::optional<ProviderSnapshot>& current,
                                                            std::int64_t startingSequence, Date createdAt);

  // What decides whether an item changed: parent ID, name (NFC), kind, size, content hash, for an
  // unhashed file the whole seconds of its modification, the deletion time (shortest round-trip
  // seconds since 1970 with a point), the sync state; joined by U+001F.
  static std::string syncSignature(const ProviderItemSnapshot& item);
};

}  // namespace kestrova
