#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace kestrova {

// The served folders (by root index) that the index marked for a verification crawl because it
// could not follow them: a listing found the folder away, swapped or unreadable, or the event
// stream reported it moved or removed. Its rows may miss what changed meanwhile, and the stream's
// watches below it may be gone (folders made while it was away were never watched), so a mark is
// never taken back here: it lasts as long as the index runtime that made it, whose owner replaces
// that runtime with one that verifies the folder afresh once the folder can be opened again. A
// crawl that cannot reach the folder leaves the mark as it is.
//
// Safe from any thread. The observer runs outside the lock, once for each folder newly marked, on
// the thread that marked it; it must not wait for the index.
class IndexVerificationMarks {
 public:
  using Observer = std::function<void(int root)>;

  explicit IndexVerificationMarks(Observer observer = {}) : observer_(std::move(observer)) {}
  IndexVerificationMarks(const IndexVerificationMarks&) = delete;
  IndexVerificationMarks& operator=(const IndexVerificationMarks&) = delete;

  // Marks the root at `root`; tells the observer when it was not marked yet.
  void mark(int root);
  // The marked roots, in root order.
  std::vector<int> marked() const;

 private:
  const Observer observer_;
  mutable std::mutex lock_;  // guards roots_
  std::set<int> roots_;
};

}  // namespace kestrova
