#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

namespace kestrova {

// The 32-byte randoms of the ClientHellos this agent saw lately. A client draws a fresh random for
// every new hello (only its second hello after a HelloRetryRequest, on the same connection, repeats
// the first), so a random seen again on a new connection is a recorded hello played back.
//
// Bounded in time and in memory: a random is kept for `keptFor`, and at most `capacity` of them
// (the oldest go first past that; about 100 bytes each). A flood of fresh hellos can thus push a
// random out before its time: its replay then passes here and meets the handshake places' own
// sharing by address. Kept in an ordered set, as the bytes are the peer's to choose. Safe from any
// thread.
class LanClientRandomRecord {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Random = std::array<std::uint8_t, 32>;
  static constexpr std::chrono::minutes defaultKeptFor{10};
  static constexpr std::size_t defaultCapacity = 16384;

  explicit LanClientRandomRecord(std::chrono::steady_clock::duration keptFor = defaultKeptFor,
                                 std::size_t capacity = defaultCapacity);

  // Records `random` as seen at `now`; false when it was seen already within keptFor (its time is
  // not renewed then). `now` never goes back between calls.
  bool firstSighting(const Random& random, TimePoint now);
  std::size_t size() const;

 private:
  // Callers hold lock_.
  void forgetBefore(TimePoint cutoff);

  const std::chrono::steady_clock::duration keptFor_;
  const std::size_t capacity_;
  mutable std::mutex lock_;
  std::set<Random> seen_;
  std::deque<std::pair<TimePoint, Random>> order_;  // the oldest sighting first
};

}  // namespace kestrova
