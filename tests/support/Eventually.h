#pragma once

#include <chrono>
#include <thread>

namespace kestrova::testing {

// Polls `condition` until it holds or `limit` has passed; whether it held. For events a test cannot
// be told of directly (a count another thread lowers, a file another process makes). The limit is
// generous on purpose, so that only a hang reaches it, sanitizers on a loaded machine included: it
// only matters when the test is about to fail.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kestrova::testing
