/*
 * Builds the change feed's two refusals through one private constructor. Each keeps the bare
 * offending text beside the full message, so equality and text() work on the value alone.
 */
#include "core/snapshot/ProviderSnapshotChangeFeedError.h"

namespace kestrova {

ProviderSnapshotChangeFeedError ProviderSnapshotChangeFeedError::invalidAnchor(const std::string& since) {
  return ProviderSnapshotChangeFeedError(Case::invalidAnchor, since, "invalid since anchor: " + since);
}

ProviderSnapshotChangeFeedError ProviderSnapshotChangeFeedError::unusableJournalEpoch(const std::string& epoch) {
  return ProviderSnapshotChangeFeedError(Case::unusableJournalEpoch, epoch,
                                         "journal epoch cannot form a change anchor: " + epoch);
}

}  // namespace kestrova
