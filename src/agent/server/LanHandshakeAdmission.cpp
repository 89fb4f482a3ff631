/*
 * Decides under one mutex who starts a handshake, who queues and who is turned away. Places taken,
 * counts and queues per address, and the rotation of waiting addresses must change together: an
 * address is in waitingPeers_ exactly while its queue is not empty, and waiting_ is the sum of the
 * queues. admit() takes a place or queues; release() and sweep() share decideTurns(), which moves
 * waiters out of the queues into turns for the caller to run after the lock is gone. The private
 * helpers lock nothing themselves.
 */
#include "agent/server/LanHandshakeAdmission.h"

#include <algorithm>

namespace kestrova {

LanHandshakeAdmission::LanHandshakeAdmission(std::size_t limit, std::size_t perPeerLimit,
                                             std::size_t perPeerWaitingLimit, std::size_t waitingLimit)
    : limit_(std::max<std::size_t>(limit, 1)),
      perPeerLimit_(std::max<std::size_t>(perPeerLimit, 1)),
      perPeerWaitingLimit_(std::max<std::size_t>(perPeerWaitingLimit, 1)),
      waitingLimit_(std::max<std::size_t>(waitingLimit, 1)) {}

LanHandshakeAdmission::Admission LanHandshakeAdmission::admit(const std::string& peer, TimePoint deadline,
                                                              Evict evict, Proceed proceed) {
  std::lock_guard guard(lock_);
  // This creates the entry for a new address. The reference stays valid through an eviction,
  // because map nodes do not move and the victim is always another address.
  Peer& entry = peers_[peer];
  // A newcomer never overtakes its own peer's waiters.
  if (entry.waiters.empty() && entry.running < perPeerLimit_ &&
      (running_.size() < limit_ || evictForNewcomer(peer))) {
    return Admission{Outcome::admitted, take(peer, std::move(evict))};
  }
  if (entry.waiters.size() >= perPeerWaitingLimit_ || waiting_ >= waitingLimit_) {
    // A new address refused because of the total bound would otherwise leave an empty entry
    // behind; `entry` may dangle after this call.
    forgetIfIdle(peer);
    return Admission{Outcome::refused, 0};
  }
  // Only the first waiter enlists its address, so no address gets two turns per round.
  if (entry.waiters.empty()) waitingPeers_.push_back(peer);
  entry.waiters.push_back(Waiter{deadline, std::move(evict), std::move(proceed)});
  ++waiting_;
  return Admission{Outcome::waiting, 0};
}

LanHandshakeAdmission::Place LanHandshakeAdmission::take(const std::string& peer, Evict evict) {
  // Numbering starts at 1, so the 0 in a waiting or refused Admission never names a taken place.
  const Place place = nextPlace_++;
  running_.emplace(place, Running{peer, std::move(evict)});
  ++peers_[peer].running;
  return place;
}

bool LanHandshakeAdmission::evictForNewcomer(const std::string& peer) {
  const std::size_t own = peers_[peer].running;
  std::size_t heaviest = 0;
  for (const auto& [address, entry] : peers_) {
    if (address != peer) heaviest = std::max(heaviest, entry.running);
  }
  // With 1 place of its own, a newcomer evicts from an address holding 2 but waits beside one
  // holding 1. Passing this test also means heaviest is at least 1, so the search below finds a
  // victim.
  if (heaviest <= own) return false;
  // Places are numbered in the order they were taken: the first one found is the longest held.
  const auto victim = std::find_if(running_.begin(), running_.end(), [&](const auto& held) {
    return held.second.peer != peer && peers_[held.second.peer].running == heaviest;
  });
  if (victim->second.evict) victim->second.evict();
  // Copied because erasing the entry destroys the string.
  const std::string victimPeer = victim->second.peer;
  running_.erase(victim);
  --peers_[victimPeer].running;
  forgetIfIdle(victimPeer);
  return true;
}

std::vector<LanHandshakeAdmission::Turn> LanHandshakeAdmission::release(Place place, TimePoint now) {
  std::vector<Turn> turns;
  std::lock_guard guard(lock_);
  const auto found = running_.find(place);
  // An evicted place is no longer here, so its count is not lowered twice; turns are still decided
  // below.
  if (found != running_.end()) {
    const std::string peer = found->second.peer;
    running_.erase(found);
    --peers_[peer].running;
    forgetIfIdle(peer);
  }
  decideTurns(now, turns);
  return turns;
}

std::vector<LanHandshakeAdmission::Turn> LanHandshakeAdmission::sweep(TimePoint now) {
  std::vector<Turn> turns;
  std::lock_guard guard(lock_);
  decideTurns(now, turns);
  return turns;
}

std::vector<LanHandshakeAdmission::Turn> LanHandshakeAdmission::drain() {
  std::vector<Turn> turns;
  std::lock_guard guard(lock_);
  for (const auto& peer : waitingPeers_) {
    auto& waiters = peers_[peer].waiters;
    for (auto& waiter : waiters) turns.push_back(Turn{std::move(waiter.proceed), std::nullopt});
    waiting_ -= waiters.size();
    waiters.clear();
    forgetIfIdle(peer);
  }
  waitingPeers_.clear();
  return turns;
}

// Expiry comes first so that a free place never goes to a waiter whose deadline has passed; a
// deadline equal to `now` counts as passed.
void LanHandshakeAdmission::decideTurns(TimePoint now, std::vector<Turn>& turns) {
  // Expired waiters first, wherever they wait; deadlines grow along each peer's queue.
  for (auto peer = waitingPeers_.begin(); peer != waitingPeers_.end();) {
    auto& waiters = peers_[*peer].waiters;
    while (!waiters.empty() && waiters.front().deadline <= now) {
      turns.push_back(Turn{std::move(waiters.front().proceed), std::nullopt});
      waiters.pop_front();
      --waiting_;
    }
    if (waiters.empty()) {
      const std::string name = *peer;
      peer = waitingPeers_.erase(peer);
      forgetIfIdle(name);
    } else {
      ++peer;
    }
  }
  // Then free places, one waiter at a time to the first peer in turn that is below its own bound.
  while (running_.size() < limit_) {
    // An address at its own bound is skipped but keeps its position in the rotation.
    const auto next = std::find_if(waitingPeers_.begin(), waitingPeers_.end(),
                                   [&](const std::string& peer) { return peers_[peer].running < perPeerLimit_; });
    if (next == waitingPeers_.end()) return;
    const std::string name = *next;
    waitingPeers_.erase(next);
    Peer& entry = peers_[name];
    Waiter waiter = std::move(entry.waiters.front());
    entry.waiters.pop_front();
    --waiting_;
    turns.push_back(Turn{std::move(waiter.proceed), take(name, std::move(waiter.evict))});
    // Going to the back makes addresses alternate: with A holding two waiters, B one, and three
    // places free, the order is A, B, A.
    if (!entry.waiters.empty()) waitingPeers_.push_back(name);
  }
}

void LanHandshakeAdmission::forgetIfIdle(const std::string& peer) {
  const auto found = peers_.find(peer);
  if (found != peers_.end() && found->second.running == 0 && found->second.waiters.empty()) peers_.erase(found);
}

std::size_t LanHandshakeAdmission::inFlight() const {
  std::lock_guard guard(lock_);
  return running_.size();
}

std::size_t LanHandshakeAdmission::inFlight(const std::string& peer) const {
  std::lock_guard guard(lock_);
  const auto found = peers_.find(peer);
  return found == peers_.end() ? 0 : found->second.running;
}

std::size_t LanHandshakeAdmission::waiting() const {
  std::lock_guard guard(lock_);
  return waiting_;
}

}  // namespace kestrova
