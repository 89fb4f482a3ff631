#pragma once

#include <cstdint>
#include <string>

namespace kestrova {

// What seeding the index from the legacy snapshot files did, and the journal state it left.
struct IndexSeedReport {
  int seededItems = 0;      // item rows inserted below the roots
  int listedFolders = 0;    // folders (roots included) marked listed
  int unlistedFolders = 0;  // folders (roots included) left for the crawler
  int importedRecords = 0;  // journal rows imported
  int skippedItems = 0;     // snapshot items not inserted: other root, repeated name, known item ID
  std::string epoch;
  std::int64_t highWaterSeq = 0;
  std::int64_t floorSeq = 0;

  // "IndexSeedReport(seededItems: 3, ..., epoch: \"1-abc\", highWaterSeq: 20, floorSeq: 10)"
  std::string description() const;

  friend bool operator==(const IndexSeedReport&, const IndexSeedReport&) = default;
};

}  // namespace kestrova
