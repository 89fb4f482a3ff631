#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

namespace kestrova {

// The one process-wide lock around every read-modify-write of the snapshot files: the snapshot
// document, the item identity file and the operation journal. Holders are the agent's export (scan,
// writes, planning, journal append and compaction), the tick's compaction check, the LAN routes
// that change the snapshot (from their snapshot read to their journal append) and the change-feed
// route. It guards no data of its own; every holder of those files respects it.
//
// Lock order: this lock first, then ProviderSnapshotCache's own lock, never the reverse. It is not
// recursive: work run under withLock must not call withLock again.
class ProviderSnapshotAccessCoordinator {
 public:
  ProviderSnapshotAccessCoordinator() = delete;

  // Runs `work` holding the lock and hands back its result; a thrown error releases the lock and
  // passes through.
  template <typename Work>
  static std::invoke_result_t<Work&> withLock(Work&& work) {
    std::lock_guard guard(lock());
    return std::forward<Work>(work)();
  }

 private:
  static std::mutex& lock();
};

}  // namespace kestrova
