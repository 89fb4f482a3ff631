#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/index/IndexSeedReport.h"
#include "agent/index/SQLiteItemIndex.h"
#include "core/snapshot/ProviderItemIdentityState.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "core/snapshot/ProviderSnapshotSyncOperation.h"

namespace kestrova {

// Fills a pristine index from the files the snapshot scans leave behind (provider-snapshot.json,
// the item identities, the operation journal and its sidecar), so an index opened for the first
// time on a machine that already served its roots keeps the same item IDs, generations and file
// keys, and its change journal continues where the legacy journal stopped. An index that holds
// anything of its own is never touched.
class IndexSeeder {
 public:
  struct LegacyFiles {
    std::filesystem::path snapshotDirectory;  // holds provider-snapshot.json
    std::filesystem::path identityStateURL;   // item-identities.json
    std::filesystem::path journalURL;         // sync-operations.jsonl; its sidecar lies beside it
  };

  // The legacy journal as the seeder takes it over.
  struct LegacyJournal {
    std::optional<std::string> epoch;  // "<sidecar epoch>-<lineage>"; absent without a sidecar
    std::int64_t floorSeq = 0;
    std::int64_t highWaterSeq = 0;  // max(last sequence, floor)
    std::vector<ProviderSnapshotSyncOperation> operations;  // those above the floor, in file order

    // A sidecar that is missing or cannot be read gives the empty journal (no epoch, 0, 0, no
    // operations). Throws JsonError for a sidecar or line that does not decode and
    // std::system_error for a journal that cannot be read.
    static LegacyJournal read(const std::filesystem::path& journalURL);
  };

  // Seeds `index` when the snapshot file exists and the index is pristine; returns the report, or
  // nothing when nothing was seeded. Runs under the index lock, all writes in one transaction.
  // Unreadable identities seed without file keys, births and identity generations. An unreadable or
  // undecodable snapshot or journal, or a database error, throws and leaves the index as it was.
  static std::optional<IndexSeedReport> seedIfNeeded(SQLiteItemIndex& index, const LegacyFiles& files,
                                                     std::optional<std::int64_t> legacyMaxDepth);

  // True when the index was never seeded, has issued no sequence number, lists no folder, holds no
  // row below a root and no journal row.
  static bool isPristine(SQLiteItemIndex& index);

  // Writer, inside a write transaction. Takes over the journal's epoch (when it is a valid V3
  // epoch), floor and high water; inserts the snapshot's live items below every served root of the
  // snapshot, breadth first, with the identities' file keys (each key only once across all roots)
  // and the larger generation; lists folders above `legacyMaxDepth` (every folder when absent) and
  // every package; imports the journal's operations above the floor as journal rows; marks the
  // crawl "crawling", verification needed and "seeded_from" = "legacy-snapshot". The index's
  // in-memory epoch and counters follow.
  static IndexSeedReport seed(SQLiteItemIndex& index, const ProviderSnapshot& snapshot,
                              const ProviderItemIdentityState& identities, const LegacyJournal& journal,
                              std::optional<std::int64_t> legacyMaxDepth);
};

}  // namespace kestrova
