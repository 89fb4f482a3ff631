#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/files/RootDirectory.h"
#include "platform/files/ServedDiskCalls.h"

namespace kestrova {

// The sweeps of the served roots for temporaries a crash left behind (ServedTemporaryName::sweep),
// each root's on a worker of its own (ServedDiskCalls::runDetached, under the root's path): a root
// whose disk stops answering holds up its own sweep and nothing else, and is meanwhile told as not
// answering. The sweep is judged by its progress, not its length: each call of its walk renews the
// worker's mark, so a big tree or a slow disk is never taken for a hung one. A root's next sweep starts only once its last one has ended, so a hung disk gathers
// one worker, not one per sweep. Each worker reports what it removed as it ends.
// Thread-safe; the workers may outlive the sweeper (they share only what they hold themselves).
class AgentServedTemporarySweeper {
 public:
  // Called by a worker as its sweep ends, with the root's path and how many files it removed
  // (also none); never after the sweeper is destroyed.
  using Report = std::function<void(const std::string& root, std::size_t removed)>;

  explicit AgentServedTemporarySweeper(Report report, ServedDiskCalls& calls = ServedDiskCalls::shared());
  // Waits for no worker; a report under way ends first, and none comes after.
  ~AgentServedTemporarySweeper();
  AgentServedTemporarySweeper(const AgentServedTemporarySweeper&) = delete;
  AgentServedTemporarySweeper& operator=(const AgentServedTemporarySweeper&) = delete;

  struct Root {
    std::string path;  // the standardized path it is served and counted under
    std::shared_ptr<RootDirectory> folder;
  };

  // Starts the sweep of each root whose last sweep has ended, removing temporaries last modified
  // before `modifiedBefore`, and returns at once. `wholeRoots` walks each whole root (its first
  // sweep in this run); otherwise only the folders where an earlier sweep of it left temporaries
  // too young to take, or that it could not read in full (a disk error part-way, a mode changed
  // under it), are looked at again: only a crash before this start leaves ours behind, so
  // walking every served file on each sweep would find nothing. The number of sweeps started.
  std::size_t sweep(const std::vector<Root>& roots, bool wholeRoots,
                    std::chrono::system_clock::time_point modifiedBefore);

  // Whether a sweep of `root` has not ended.
  bool sweeping(const std::string& root) const;
  // Waits at most `patience` for every sweep to end; whether they all did (tests).
  bool waitUntilIdle(std::chrono::milliseconds patience) const;

 private:
  struct Shared {
    mutable std::mutex lock;  // guards every field below
    std::condition_variable ended;
    // Per root, its folders (relative) holding temporaries too young for its last sweep, or that
    // it could not read in full.
    std::map<std::string, std::vector<std::filesystem::path>> young;
    std::set<std::string> running;
    Report report;  // cleared when the sweeper goes
  };

  ServedDiskCalls& calls_;
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace kestrova
