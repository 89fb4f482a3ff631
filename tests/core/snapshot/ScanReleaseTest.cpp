#include <gtest/gtest.h>

#include <functional>
#include <stop_token>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/snapshot/ScanRelease.h"

namespace kestrova {
namespace scan_release_test {

// An element that counts its own destruction and requests the stop at the `stopAt`th.
struct Counted {
  static inline int destroyed = 0;
  static inline int stopAt = 0;
  static inline std::stop_source* stop = nullptr;

  bool owns = true;
  Counted() = default;
  Counted(Counted&& other) noexcept : owns(std::exchange(other.owns, false)) {}
  Counted& operator=(Counted&& other) noexcept {
    owns = std::exchange(other.owns, false);
    return *this;
  }
  ~Counted() {
    if (!owns) return;
    ++destroyed;
    if (destroyed == stopAt && stop != nullptr) stop->request_stop();
  }
};

// A stop that comes while a scan's containers are freed is heard within one slice: the elements
// freed after it are at most a slice, and the rest stay in the container for the caller to leave.
TEST(ScanRelease, FreesEverythingUnlessAStopComesAndThenAtMostOneSliceMore) {
  constexpr int size = 3 * static_cast<int>(ScanRelease::sliceSize) + 17;
  struct Case {
    const char* what;
    int stopAt;  // destruction at which the stop is requested; 0: before the call, -1: never
    bool released;
    int destroyed;
  };
  const int slice = static_cast<int>(ScanRelease::sliceSize);
  const Case cases[] = {
      {"no stop", -1, true, size},
      {"stop before the call", 0, false, 0},
      {"stop at the first element", 1, false, slice},
      {"stop in the second slice", slice + 5, false, 2 * slice},
      {"stop at the last element", size, true, size},
  };
  const auto run = [&](const Case& c, auto makeFilled) {
    SCOPED_TRACE(c.what);
    auto values = makeFilled();
    std::stop_source stop;
    Counted::destroyed = 0;
    Counted::stopAt = c.stopAt;
    Counted::stop = &stop;
    if (c.stopAt == 0) stop.request_stop();
    EXPECT_EQ(ScanRelease::releaseUntilStopped(values, stop.get_token()), c.released);
    EXPECT_EQ(Counted::destroyed, c.destroyed);
    EXPECT_EQ(static_cast<int>(values.size()), size - c.destroyed);
    Counted::stop = nullptr;
  };
  for (const auto& c : cases) {
    run(c, [] {
      std::vector<Counted> values(size);
      return values;
    });
    run(c, [] {
      std::unordered_map<int, Counted> values;
      for (int key = 0; key < size; ++key) values.try_emplace(key);
      return values;
    });
  }
}

}  // namespace scan_release_test
}  // namespace kestrova
