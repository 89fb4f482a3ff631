/*
 * Builds journal lines for the tests, singly or as a consecutive run, with fixed values in the
 * fields the journal code does not look at.
 */
#pragma once

#include <string>
#include <vector>

#include "core/snapshot/ProviderSnapshotSyncOperation.h"

namespace kestrova::journal_test {

inline Date at(std::int64_t seconds) { return dates::fromWholeSeconds(seconds); }

// A small journal line; the fields the journal code looks at are the parameters.
inline ProviderSnapshotSyncOperation operation(std::int64_t sequence, const std::string& itemID = "item",
                                               OperationType type = OperationType::create, std::int64_t generation = 1) {
  // Both times fall on whole seconds, so a line read back from the journal compares equal;
  // operation(3) gets 1'700'000'103 as its last field.
  return ProviderSnapshotSyncOperation{sequence,     ItemID(itemID), RootID("root-1"), ItemID("root-item"),
                                       "name-" + itemID, ItemKind::file, type, SyncGeneration(generation - 1),
                                       SyncGeneration(generation), std::nullopt, std::nullopt, 10,
                                       at(1'700'000'000), at(1'700'000'100 + sequence)};
}

// Both ends are included; a first above last gives an empty batch.
inline std::vector<ProviderSnapshotSyncOperation> operations(std::int64_t first, std::int64_t last) {
  std::vector<ProviderSnapshotSyncOperation> batch;
  for (std::int64_t sequence = first; sequence <= last; ++sequence) batch.push_back(operation(sequence, "item-" + std::to_string(sequence)));
  return batch;
}

}  // namespace kestrova::journal_test
