#include "core/snapshot/ProviderSnapshotAccessCoordinator.h"

namespace kestrova {

std::mutex& ProviderSnapshotAccessCoordinator::lock() {
  // Made once on first use and never destroyed, so no holder outlives it at process exit.
  static std::mutex* const processLock = new std::mutex();
  return *processLock;
}

}  // namespace kestrova
