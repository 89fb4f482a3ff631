#include "platform/process/ExitMemory.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace kestrova {

namespace {

std::atomic<bool> exitMemoryLeaving{false};

// Allocated once and never destroyed, so what it holds is still reachable while the process ends.
struct ExitMemoryStore {
  std::mutex lock;
  std::vector<std::shared_ptr<void>> kept;
};

ExitMemoryStore& exitMemoryStore() {
  static auto* const store = new ExitMemoryStore();
  return *store;
}

}  // namespace

void ExitMemory::leaveFromNowOn() noexcept {
  exitMemoryStore();  // made now, so that a later `leave` on a stopping thread never races its making
  exitMemoryLeaving.store(true, std::memory_order_release);
}

bool ExitMemory::leaving() noexcept { return exitMemoryLeaving.load(std::memory_order_acquire); }

void ExitMemory::keep(std::shared_ptr<void> kept) {
  ExitMemoryStore& store = exitMemoryStore();
  std::lock_guard guard(store.lock);
  store.kept.push_back(std::move(kept));
}

}  // namespace kestrova
