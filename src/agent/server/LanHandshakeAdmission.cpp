#include "agent/server/LanHandshakeAdmission.h"

#include <algorithm>

namespace kestrova {

LanHandshakeAdmission::LanHandshakeAdmission(std::size_t limit, std::size_t perPeerLimit,
                                             std::size_t perPeerWaitingLimit)
    : limit_(std::max<std::size_t>(limit, 1)),
      perPeerLimit_(std::max<std::size_t>(perPeerLimit, 1)),
      perPeerWaitingLimit_(std::max<std::size_t>(perPeerWaitingLimit, 1)) {}

LanHandshakeAdmission::Admission LanHandshakeAdmission::admit(const std::string& peer, TimePoint deadline,
                                                              Evict evict, Proceed proceed, Progress progress) {
  std::lock_guard guard(lock_);
  Peer& entry = peers_[peer];
  // A newcomer never overtakes its own peer's waiters.
  if (entry.waiters.empty() && entry.running < perPeerLimit_) {
    if (running_.size() >= limit_) evictOneForNewcomer();
    return Admission{Outcome::admitted, take(peer, std::move(evict), std::move(progress))};
  }
  if (entry.waiters.size() >= perPeerWaitingLimit_) {
    forgetIfIdle(peer);
    return Admission{Outcome::refused, 0};
  }
  if (entry.waiters.empty()) waitingPeers_.push_back(peer);
  entry.waiters.push_back(Waiter{deadline, std::move(evict), std::move(proceed), std::move(progress)});
  return Admission{Outcome::waiting, 0};
}

LanHandshakeAdmission::Place LanHandshakeAdmission::take(const std::string& peer, Evict evict, Progress progress) {
  const Place place = nextPlace_++;
  running_.emplace(place, Running{peer, std::move(evict), std::move(progress), 0, ++progressOrder_});
  ++peers_[peer].running;
  return place;
}

void LanHandshakeAdmission::evictOneForNewcomer() {
  // A silent handshake before one whose peer talks, then the one longest without a byte more.
  auto victim = running_.end();
  for (auto candidate = running_.begin(); candidate != running_.end(); ++candidate) {
    Running& running = candidate->second;
    const std::uint64_t bytes = running.progress ? running.progress() : 0;
    if (bytes > running.bytesSeen) {
      running.bytesSeen = bytes;
      running.lastProgress = ++progressOrder_;
    }
    if (victim == running_.end()) {
      victim = candidate;
      continue;
    }
    const Running& best = victim->second;
    const bool silent = running.bytesSeen == 0;
    const bool bestSilent = best.bytesSeen == 0;
    if ((silent && !bestSilent) || (silent == bestSilent && running.lastProgress < best.lastProgress)) {
      victim = candidate;
    }
  }
  if (victim == running_.end()) return;
  if (victim->second.evict) victim->second.evict();
  const std::string peer = victim->second.peer;
  running_.erase(victim);
  --peers_[peer].running;
  forgetIfIdle(peer);
}

std::vector<LanHandshakeAdmission::Turn> LanHandshakeAdmission::release(Place place, TimePoint now) {
  std::vector<Turn> turns;
  std::lock_guard guard(lock_);
  const auto found = running_.find(place);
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
    waiters.clear();
    forgetIfIdle(peer);
  }
  waitingPeers_.clear();
  return turns;
}

void LanHandshakeAdmission::decideTurns(TimePoint now, std::vector<Turn>& turns) {
  // Expired waiters first, wherever they wait; deadlines grow along each peer's queue.
  for (auto peer = waitingPeers_.begin(); peer != waitingPeers_.end();) {
    auto& waiters = peers_[*peer].waiters;
    while (!waiters.empty() && waiters.front().deadline <= now) {
      turns.push_back(Turn{std::move(waiters.front().proceed), std::nullopt});
      waiters.pop_front();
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
    const auto next = std::find_if(waitingPeers_.begin(), waitingPeers_.end(),
                                   [&](const std::string& peer) { return peers_[peer].running < perPeerLimit_; });
    if (next == waitingPeers_.end()) return;
    const std::string name = *next;
    waitingPeers_.erase(next);
    Peer& entry = peers_[name];
    Waiter waiter = std::move(entry.waiters.front());
    entry.waiters.pop_front();
    turns.push_back(Turn{std::move(waiter.proceed), take(name, std::move(waiter.evict), std::move(waiter.progress))});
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
  std::size_t count = 0;
  for (const auto& [peer, entry] : peers_) count += entry.waiters.size();
  return count;
}

}  // namespace kestrova
