#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/time/Date.h"

namespace kestrova {

// Failed pair attempts by remote address, in fixed windows: a window starts at an address's first
// counted failure and is not extended by later ones; five failures inside it shut the address out
// until it ends. The table holds at most 1024 addresses and lives in memory only.
//
// A window whose start lies after `now` (the wall clock was set back) counts as over: otherwise a
// clock moved back by a day would shut an address out for a day.
//
// Not thread-safe: the pairing coordinator calls it under its own lock.
class AgentPairingAttemptLimiter {
 public:
  static constexpr std::chrono::seconds window{600};
  static constexpr std::int64_t shutOutAfter = 5;
  static constexpr std::size_t maximumAddresses = 1024;

  // Whether the address is shut out at `now`. An entry whose window is over is dropped.
  bool isLimited(const std::string& address, Date now);

  // Counts one failure and answers the address's count in its current window, 1 for the first
  // failure of a new window. A new address meeting a full table first drops every entry whose window
  // is over, then the entries with the earliest window starts until there is room.
  std::int64_t recordFailure(const std::string& address, Date now);

  std::size_t addressCount() const { return windows_.size(); }
  // The count of the address's current entry, over or not; nothing without one.
  std::optional<std::int64_t> failures(const std::string& address) const;

 private:
  struct Window {
    Date start;
    std::int64_t count = 0;
  };

  static bool isOver(const Window& entry, Date now);
  void prune(Date now);

  std::unordered_map<std::string, Window> windows_;
};

}  // namespace kestrova
