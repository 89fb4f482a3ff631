/*
 * Builds the time-out error, whose text ends with the same folder path it stores.
 */
#include "phone/lan/ProviderSnapshotWriteLockError.h"

namespace kestrova {

ProviderSnapshotWriteLockError ProviderSnapshotWriteLockError::timedOut(const std::string& directory) {
  return {Case::timedOut, directory, "Timed out waiting for the Kestrova snapshot lock at " + directory};
}

}  // namespace kestrova
