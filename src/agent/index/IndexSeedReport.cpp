/*
 * Renders the seeding counters and the resulting journal state as one line of text. The epoch
 * stands in quotes, so an empty one still shows as a pair of quotes.
 */
#include "agent/index/IndexSeedReport.h"

namespace kestrova {

std::string IndexSeedReport::description() const {
  return "IndexSeedReport(seededItems: " + std::to_string(seededItems) +
         ", listedFolders: " + std::to_string(listedFolders) + ", unlistedFolders: " + std::to_string(unlistedFolders) +
         ", importedRecords: " + std::to_string(importedRecords) + ", skippedItems: " + std::to_string(skippedItems) +
         ", epoch: \"" + epoch + "\", highWaterSeq: " + std::to_string(highWaterSeq) +
         ", floorSeq: " + std::to_string(floorSeq) + ")";
}

}  // namespace kestrova
