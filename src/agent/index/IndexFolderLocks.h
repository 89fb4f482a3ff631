#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kestrova {

// Per-folder locks keyed by the folder's item identifier text, so that two writers never rework
// the same folder at once. Re-entrant per thread. One acquire() takes all of its keys together or
// waits holding none of them, so two callers that each ask for all their keys in one call cannot
// deadlock, whatever the order of the keys. Every acquire() is matched by a release() of the same
// keys on the same thread.
class IndexFolderLocks {
 public:
  // Returns once the calling thread holds every key (repeats count once). An empty list returns
  // at once.
  void acquire(const std::vector<std::string>& keys);
  // The same, but gives up (holding none of the keys, answering false) once `keepWaiting`, asked
  // every `interval` while the keys are held elsewhere, says no: a holder may be held by a disk that
  // no longer answers, and some waiters must not wait with it.
  bool acquireWhile(const std::vector<std::string>& keys, const std::function<bool()>& keepWaiting,
                    std::chrono::milliseconds interval);
  // Gives back one hold of each key (repeats count once); keys nobody holds are skipped.
  void release(const std::vector<std::string>& keys);

  // The number of holds the calling thread has on `key` (0 when it holds none); for checks.
  int holdCount(const std::string& key) const;
  // Callers waiting in acquire() for keys another thread holds; for checks.
  int waitingCount() const;

 private:
  struct Holder {
    std::thread::id thread;
    int count = 0;
  };

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<std::string, Holder> holders_;
  int waiting_ = 0;
};

}  // namespace kestrova
