#include "agent/server/LanConnectionSlots.h"

#include <algorithm>

namespace kestrova {

LanConnectionSlots::LanConnectionSlots(int limit, int perAddressLimit)
    : limit_(std::max(limit, 1)), perAddressLimit_(std::max(perAddressLimit, 1)) {}

std::optional<LanConnectionSlots::Ticket> LanConnectionSlots::take(const std::string& address, Evict evict) {
  std::lock_guard guard(lock_);
  if (closed_) return std::nullopt;
  const int held = heldBy(address);
  if (held >= perAddressLimit_) {
    const auto victim = longestIdleOf(address);
    if (victim == holders_.end()) return std::nullopt;
    this->evict(victim);
  } else if (static_cast<int>(holders_.size()) >= limit_) {
    const auto victim = victimFor();
    if (victim == holders_.end()) return std::nullopt;
    this->evict(victim);
  }
  const Ticket ticket = nextTicket_++;
  holders_.emplace(ticket, Holder{address, std::move(evict), false, ++idleOrder_});
  ++heldByAddress_[address];
  return ticket;
}

void LanConnectionSlots::closeAll() {
  std::lock_guard guard(lock_);
  closed_ = true;
  while (!holders_.empty()) evict(holders_.begin());
}

void LanConnectionSlots::giveBack(Ticket ticket) {
  std::lock_guard guard(lock_);
  const auto found = holders_.find(ticket);
  if (found == holders_.end()) return;
  const auto count = heldByAddress_.find(found->second.address);
  if (--count->second == 0) heldByAddress_.erase(count);
  holders_.erase(found);
}

void LanConnectionSlots::markBusy(Ticket ticket) {
  std::lock_guard guard(lock_);
  const auto found = holders_.find(ticket);
  if (found != holders_.end()) found->second.busy = true;
}

void LanConnectionSlots::markIdle(Ticket ticket) {
  std::lock_guard guard(lock_);
  const auto found = holders_.find(ticket);
  if (found == holders_.end()) return;
  found->second.busy = false;
  found->second.idleSince = ++idleOrder_;
}

int LanConnectionSlots::heldBy(const std::string& address) const {
  const auto found = heldByAddress_.find(address);
  return found == heldByAddress_.end() ? 0 : found->second;
}

LanConnectionSlots::Holders::iterator LanConnectionSlots::longestIdleOf(const std::string& address) {
  auto oldest = holders_.end();
  for (auto holder = holders_.begin(); holder != holders_.end(); ++holder) {
    if (holder->second.busy || holder->second.address != address) continue;
    if (oldest == holders_.end() || holder->second.idleSince < oldest->second.idleSince) oldest = holder;
  }
  return oldest;
}

LanConnectionSlots::Holders::iterator LanConnectionSlots::victimFor() {
  // The idle connection whose address holds the most, the one idle the longest between equals.
  auto best = holders_.end();
  int bestHeld = 0;
  for (auto holder = holders_.begin(); holder != holders_.end(); ++holder) {
    if (holder->second.busy) continue;
    const int held = heldBy(holder->second.address);
    if (best == holders_.end() || held > bestHeld ||
        (held == bestHeld && holder->second.idleSince < best->second.idleSince)) {
      best = holder;
      bestHeld = held;
    }
  }
  return best;
}

void LanConnectionSlots::evict(Holders::iterator victim) {
  if (victim->second.evict) victim->second.evict();
  const auto count = heldByAddress_.find(victim->second.address);
  if (--count->second == 0) heldByAddress_.erase(count);
  holders_.erase(victim);
}

int LanConnectionSlots::inUse() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(holders_.size());
}

int LanConnectionSlots::idle() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(std::count_if(holders_.begin(), holders_.end(),
                                        [](const auto& holder) { return !holder.second.busy; }));
}

int LanConnectionSlots::inUse(const std::string& address) const {
  std::lock_guard guard(lock_);
  return heldBy(address);
}

}  // namespace kestrova
