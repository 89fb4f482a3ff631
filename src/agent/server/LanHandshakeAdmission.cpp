#include "agent/server/LanHandshakeAdmission.h"

#include <algorithm>

namespace kestrova {

LanHandshakeAdmission::LanHandshakeAdmission(std::size_t limit, std::size_t perPeerLimit,
                                             std::size_t perPeerWaitingLimit)
    : limit_(std::max<std::size_t>(limit, 1)),
      perPeerLimit_(std::max<std::size_t>(perPeerLimit, 1)),
      perPeerWaitingLimit_(std::max<std::size_t>(perPeerWaitingLimit, 1)) {}

LanHandshakeAdmission::Admission LanHandshakeAdmission::admit(const std::string& peer, TimePoint deadline,
                                                              Proceed proceed) {
  std::lock_guard guard(lock_);
  Peer& entry = peers_[peer];
  // A newcomer never overtakes its own peer's waiters.
  if (entry.waiters.empty() && entry.running < perPeerLimit_ && total_ < limit_) {
    ++entry.running;
    ++total_;
    return Admission::admitted;
  }
  if (entry.waiters.size() >= perPeerWaitingLimit_) {
    forgetIfIdle(peer);
    return Admission::refused;
  }
  if (entry.waiters.empty()) waitingPeers_.push_back(peer);
  entry.waiters.push_back(Waiter{deadline, std::move(proceed)});
  return Admission::waiting;
}

std::vector<LanHandshakeAdmission::Turn> LanHandshakeAdmission::release(const std::string& peer, TimePoint now) {
  std::vector<Turn> turns;
  std::lock_guard guard(lock_);
  const auto found = peers_.find(peer);
  if (found != peers_.end() && found->second.running > 0) {
    --found->second.running;
    --total_;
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
    for (auto& waiter : waiters) turns.push_back(Turn{std::move(waiter.proceed), false});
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
      turns.push_back(Turn{std::move(waiters.front().proceed), false});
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
  while (total_ < limit_) {
    const auto next = std::find_if(waitingPeers_.begin(), waitingPeers_.end(),
                                   [&](const std::string& peer) { return peers_[peer].running < perPeerLimit_; });
    if (next == waitingPeers_.end()) return;
    const std::string name = *next;
    waitingPeers_.erase(next);
    Peer& entry = peers_[name];
    turns.push_back(Turn{std::move(entry.waiters.front().proceed), true});
    entry.waiters.pop_front();
    ++entry.running;
    ++total_;
    if (!entry.waiters.empty()) waitingPeers_.push_back(name);
  }
}

void LanHandshakeAdmission::forgetIfIdle(const std::string& peer) {
  const auto found = peers_.find(peer);
  if (found != peers_.end() && found->second.running == 0 && found->second.waiters.empty()) peers_.erase(found);
}

std::size_t LanHandshakeAdmission::inFlight() const {
  std::lock_guard guard(lock_);
  return total_;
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
