#include "agent/server/LanHandshakeAdmission.h"

#include <algorithm>

namespace kestrova {

LanHandshakeAdmission::LanHandshakeAdmission(std::size_t limit, std::size_t perPeerLimit)
    : limit_(std::max<std::size_t>(limit, 1)), perPeerLimit_(std::max<std::size_t>(perPeerLimit, 1)) {}

bool LanHandshakeAdmission::tryAdmit(const std::string& peer) {
  std::lock_guard guard(lock_);
  if (total_ >= limit_) return false;
  auto& count = perPeer_[peer];
  if (count >= perPeerLimit_) return false;
  ++count;
  ++total_;
  return true;
}

void LanHandshakeAdmission::release(const std::string& peer) {
  std::lock_guard guard(lock_);
  const auto found = perPeer_.find(peer);
  if (found == perPeer_.end()) return;
  --total_;
  if (--found->second == 0) perPeer_.erase(found);
}

std::size_t LanHandshakeAdmission::inFlight() const {
  std::lock_guard guard(lock_);
  return total_;
}

std::size_t LanHandshakeAdmission::inFlight(const std::string& peer) const {
  std::lock_guard guard(lock_);
  const auto found = perPeer_.find(peer);
  return found == perPeer_.end() ? 0 : found->second;
}

}  // namespace kestrova
