/*
 * Counts failed attempts by address in a map of window start and count. Ended windows are not
 * cleared by a timer: isLimited() drops the one it meets, and recordFailure() prunes when a new
 * address finds the table full.
 */
#include "agent/pairing/AgentPairingAttemptLimiter.h"

#include <algorithm>

namespace kestrova {

bool AgentPairingAttemptLimiter::isOver(const Window& entry, Date now) {
  const auto elapsed = now - entry.start;
  // A window started at 0 s still holds at 599 s and is over at 600 s.
  return elapsed >= window || elapsed < Date::duration::zero();
}

bool AgentPairingAttemptLimiter::isLimited(const std::string& address, Date now) {
  const auto found = windows_.find(address);
  if (found == windows_.end()) return false;
  if (isOver(found->second, now)) {
    windows_.erase(found);
    return false;
  }
  return found->second.count >= shutOutAfter;
}

std::int64_t AgentPairingAttemptLimiter::recordFailure(const std::string& address, Date now) {
  const auto found = windows_.find(address);
  Window entry{now, 0};
  // An ended window is not continued: the fresh entry replaces it and counts 1.
  if (found != windows_.end() && !isOver(found->second, now)) entry = found->second;
  ++entry.count;
  if (found == windows_.end() && windows_.size() >= maximumAddresses) prune(now);
  windows_[address] = entry;
  return entry.count;
}

std::optional<std::int64_t> AgentPairingAttemptLimiter::failures(const std::string& address) const {
  const auto found = windows_.find(address);
  if (found == windows_.end()) return std::nullopt;
  return found->second.count;
}

void AgentPairingAttemptLimiter::prune(Date now) {
  std::erase_if(windows_, [now](const auto& entry) { return isOver(entry.second, now); });
  // Stops at 1023 entries, leaving room for the one about to be added.
  while (windows_.size() >= maximumAddresses) {
    const auto oldest = std::min_element(windows_.begin(), windows_.end(), [](const auto& left, const auto& right) {
      return left.second.start < right.second.start;
    });
    windows_.erase(oldest);
  }
}

}  // namespace kestrova
