#pragma once

#include <cstddef>
#include <stop_token>
#include <utility>

namespace kestrova {

// Gives back a scan's large containers a slice at a time, looking at the stop between slices.
// Freeing a million entries takes a second or more (see ExitMemory); a stop that comes meanwhile
// must not wait for the rest. What a stop leaves unfreed stays with the caller, whose unwind guard
// (ExitMemory::OnUnwind) hands it to the ending process.
class ScanRelease {
 public:
  // Elements freed between two looks at the stop.
  static constexpr std::size_t sliceSize = 4096;

  // Frees the elements of `values` (a vector or an unordered container), last ones first for a
  // vector, and then its storage. Returns false, with the elements not yet freed still in
  // `values`, as soon as `stop` is requested, before any slice and so at most one slice after the
  // request.
  template <class Container>
  static bool releaseUntilStopped(Container& values, const std::stop_token& stop) {
    while (!values.empty()) {
      if (stop.stop_requested()) return false;
      if constexpr (requires { values.pop_back(); }) {
        const std::size_t kept = values.size() > sliceSize ? values.size() - sliceSize : 0;
        values.erase(values.begin() + static_cast<std::ptrdiff_t>(kept), values.end());
      } else {
        for (std::size_t count = 0; count < sliceSize && !values.empty(); ++count) values.erase(values.begin());
      }
    }
    std::exchange(values, Container{});  // the storage, or the bucket array, of what was large
    return true;
  }
};

}  // namespace kestrova
