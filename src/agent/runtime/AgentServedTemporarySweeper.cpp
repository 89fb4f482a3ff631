/*
 * Starts at most one worker per root at a time and carries each root's list of folders to revisit
 * from one sweep to the next. A worker gets a copy of that list, walks the disk without the lock
 * and hands the list back as it ends. The state they share is held by each worker too, so it lasts
 * until the last one is done.
 */
#include "agent/runtime/AgentServedTemporarySweeper.h"

#include <utility>

#include "platform/files/ServedTemporaryName.h"

namespace kestrova {

AgentServedTemporarySweeper::AgentServedTemporarySweeper(Report report, ServedDiskCalls& calls) : calls_(calls) {
  shared_->report = std::move(report);
}

AgentServedTemporarySweeper::~AgentServedTemporarySweeper() {
  // Under the lock: a worker reporting now finishes its line before the report's owner goes.
  std::lock_guard guard(shared_->lock);
  shared_->report = nullptr;
}

std::size_t AgentServedTemporarySweeper::sweep(const std::vector<Root>& roots, bool wholeRoots,
                                               std::chrono::system_clock::time_point modifiedBefore) {
  std::size_t started = 0;
  for (const auto& root : roots) {
    std::vector<std::filesystem::path> young;
    {
      std::lock_guard guard(shared_->lock);
      if (shared_->running.contains(root.path)) continue;
      young = shared_->young[root.path];
      // A root with nothing to revisit gets no worker and is not counted as started.
      if (!wholeRoots && young.empty()) continue;
      shared_->running.insert(root.path);
    }
    ++started;
    calls_.runDetached(root.path, [shared = shared_, root, wholeRoots, modifiedBefore, young]() mutable {
      std::size_t removed = 0;
      // Whatever happens below, the root's next sweep may start once this one has ended.
      struct Ending {
        const std::shared_ptr<Shared>& shared;
        const std::string& path;
        std::vector<std::filesystem::path>& young;
        std::size_t& removed;
        // Runs also when the walk throws, with removed still 0. The list goes back under the same
        // lock that frees the root, so the next sweep cannot start from a stale one. The report is
        // called with that lock held and must not call back into the sweeper.
        ~Ending() {
          std::lock_guard guard(shared->lock);
          shared->young[path] = std::move(young);
          shared->running.erase(path);
          if (shared->report) {
            try {
              shared->report(path, removed);
            } catch (...) {
              // A log line that cannot be written leaves the sweep done all the same.
            }
          }
          shared->ended.notify_all();
        }
      } ending{shared, root.path, young, removed};
      if (wholeRoots) {
        // The whole walk notes such folders afresh, so earlier entries must not linger.
        young.clear();
        removed = ServedTemporaryName::sweep(*root.folder, modifiedBefore, &young).size();
      } else {
        removed = ServedTemporaryName::sweepFolders(*root.folder, modifiedBefore, young).size();
      }
    });
  }
  return started;
}

bool AgentServedTemporarySweeper::sweeping(const std::string& root) const {
  std::lock_guard guard(shared_->lock);
  return shared_->running.contains(root);
}

bool AgentServedTemporarySweeper::waitUntilIdle(std::chrono::milliseconds patience) const {
  std::unique_lock guard(shared_->lock);
  return shared_->ended.wait_for(guard, patience, [&] { return shared_->running.empty(); });
}

}  // namespace kestrova
