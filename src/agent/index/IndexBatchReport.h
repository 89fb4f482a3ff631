#pragma once

#include <string>

namespace kestrova {

// What one reconcile call did, or several added together.
struct IndexBatchReport {
  int foldersListed = 0;   // folders whose disk listing reached the commit
  int recordsWritten = 0;  // journal records written
  int foldedFolders = 0;   // folders whose changes went into one folderChanged record
  int created = 0;
  int updated = 0;
  int moved = 0;
  int deleted = 0;
  int droppedEvents = 0;  // file events dropped by the name exclusions
  bool verificationNeeded = false;
  int transactions = 0;  // write transactions the commit ran

  // Counters add up; verificationNeeded is kept once either side needs it.
  IndexBatchReport& operator+=(const IndexBatchReport& other);

  // "IndexBatchReport(foldersListed: 1, recordsWritten: 2, ..., transactions: 1)"
  std::string description() const;

  friend bool operator==(const IndexBatchReport&, const IndexBatchReport&) = default;
};

}  // namespace kestrova
