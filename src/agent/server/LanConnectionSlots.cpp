/*
 * Keeps a table of slot holders by ticket and a count per address beside it, changed together
 * under one lock. take() books a slot, first evicting an idle holder through victimFor() and
 * evict() when the address or the table is full. markBusy() and markIdle() move a holder out of
 * and back into victimFor()'s reach, and giveBack() ends the booking. Progress is stamped from one
 * counter, so holders compare by order, not by clock.
 */
#include "agent/server/LanConnectionSlots.h"

#include <algorithm>

namespace kestrova {

LanConnectionSlots::LanConnectionSlots(int limit, int perAddressLimit)
    : limit_(std::max(limit, 1)), perAddressLimit_(std::max(perAddressLimit, 1)) {}

std::optional<LanConnectionSlots::Ticket> LanConnectionSlots::take(const std::string& address, Evict evict) {
  std::lock_guard guard(lock_);
  if (closed_) return std::nullopt;
  const bool atShare = heldBy(address) >= perAddressLimit_;
  if (atShare || static_cast<int>(holders_.size()) >= limit_) {
    // An address at its share pays with its own idle holder even while other slots are free: with
    // a share of 2 and 2 held, a third take evicts one of those two, or is refused when both are
    // busy.
    const auto victim = victimFor(atShare ? &address : nullptr);
    if (victim == holders_.end()) return std::nullopt;
    this->evict(victim);
  }
  const Ticket ticket = nextTicket_++;
  holders_.emplace(ticket, Holder{address, std::move(evict), false, false, ++progressOrder_});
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
  // An evicted ticket is gone from the table and evict() has lowered its address's count already;
  // returning here keeps it from being lowered twice.
  if (found == holders_.end()) return;
  const auto count = heldByAddress_.find(found->second.address);
  if (--count->second == 0) heldByAddress_.erase(count);
  holders_.erase(found);
}

bool LanConnectionSlots::markBusy(Ticket ticket, bool authenticated) {
  std::lock_guard guard(lock_);
  const auto found = holders_.find(ticket);
  if (found == holders_.end()) return false;
  found->second.busy = true;
  // Set but never cleared, so a later request without authentication leaves the rank as it was.
  if (authenticated) found->second.earned = true;
  return true;
}

void LanConnectionSlots::markIdle(Ticket ticket) {
  std::lock_guard guard(lock_);
  const auto found = holders_.find(ticket);
  if (found == holders_.end()) return;
  found->second.busy = false;
  found->second.lastProgress = ++progressOrder_;
}

int LanConnectionSlots::heldBy(const std::string& address) const {
  const auto found = heldByAddress_.find(address);
  return found == heldByAddress_.end() ? 0 : found->second;
}

LanConnectionSlots::Holders::iterator LanConnectionSlots::victimFor(const std::string* address) {
  // Within an address, the longest without progress; across addresses, never authenticated before
  // authenticated first.
  const bool byEarnings = address == nullptr;
  auto best = holders_.end();
  for (auto holder = holders_.begin(); holder != holders_.end(); ++holder) {
    const Holder& candidate = holder->second;
    if (candidate.busy || (address != nullptr && candidate.address != *address)) continue;
    if (best == holders_.end()) {
      best = holder;
      continue;
    }
    const Holder& chosen = best->second;
    // Across addresses, an unearned holder with progress 9 goes before an earned one with progress
    // 3; progress decides only between equals.
    if (byEarnings && candidate.earned != chosen.earned) {
      if (!candidate.earned) best = holder;
    } else if (candidate.lastProgress < chosen.lastProgress) {
      best = holder;
    }
  }
  return best;
}

void LanConnectionSlots::evict(Holders::iterator victim) {
  // Must run before the erase, which destroys the callback along with its holder.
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
