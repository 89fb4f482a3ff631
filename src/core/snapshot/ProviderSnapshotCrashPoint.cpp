/*
 * Keeps the handler in one atomic that install() sets and reach() reads.
 */
#include "core/snapshot/ProviderSnapshotCrashPoint.h"

#include <atomic>

namespace kestrova {
namespace {

std::atomic<ProviderSnapshotCrashPoints::Handler> installedHandler{nullptr};

}  // namespace

void ProviderSnapshotCrashPoints::install(Handler handler) { installedHandler.store(handler); }

void ProviderSnapshotCrashPoints::reach(ProviderSnapshotCrashPoint point) {
  // Loaded once into a local, so a concurrent removal cannot make the call null.
  if (const Handler handler = installedHandler.load(std::memory_order_relaxed)) handler(point);
}

}  // namespace kestrova
