/*
 * Collects root indexes in a set under a mutex and tells the observer about each newly added one.
 */
#include "agent/index/IndexVerificationMarks.h"

namespace kestrova {

void IndexVerificationMarks::mark(int root) {
  {
    std::lock_guard guard(lock_);
    if (!roots_.insert(root).second) return;
  }
  if (observer_) observer_(root);
}

std::vector<int> IndexVerificationMarks::marked() const {
  std::lock_guard guard(lock_);
  return {roots_.begin(), roots_.end()};
}

}  // namespace kestrova
