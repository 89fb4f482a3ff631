/*
 * Pairs an ordered set, which answers whether a random was seen, with a queue in order of arrival,
 * which tells what to forget next; both change together under one lock, so they hold the same
 * randoms.
 */
#include "agent/server/LanClientRandomRecord.h"

#include <algorithm>

namespace kestrova {

LanClientRandomRecord::LanClientRandomRecord(std::chrono::steady_clock::duration keptFor, std::size_t capacity)
    : keptFor_(keptFor), capacity_(std::max<std::size_t>(capacity, 1)) {}

bool LanClientRandomRecord::firstSighting(const Random& random, TimePoint now) {
  std::lock_guard guard(lock_);
  // Expiry comes first, so a random exactly keptFor_ old counts as new.
  forgetBefore(now - keptFor_);
  if (!seen_.insert(random).second) return false;
  order_.emplace_back(now, random);
  if (order_.size() > capacity_) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
  return true;
}

std::size_t LanClientRandomRecord::size() const {
  std::lock_guard guard(lock_);
  return order_.size();
}

void LanClientRandomRecord::forgetBefore(TimePoint cutoff) {
  while (!order_.empty() && order_.front().first <= cutoff) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
}

}  // namespace kestrova
