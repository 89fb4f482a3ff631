#pragma once

#include <stdexcept>

namespace kestrova {

// Thrown by a crawl, a verification crawl or a reconcile call that heard a stop request: it ends
// before committing its own listing, so what it was about to do stays owed to the next run.
class IndexWorkStopped : public std::runtime_error {
 public:
  IndexWorkStopped() : std::runtime_error("index work stopped") {}
};

}  // namespace kestrova
