#include "agent/server/LanConnectionSlots.h"

#include <algorithm>

namespace kestrova {

bool LanConnectionSlots::tryTake() {
  std::lock_guard guard(lock_);
  if (inUse_ >= limit_) return false;
  ++inUse_;
  return true;
}

void LanConnectionSlots::giveBack() {
  std::lock_guard guard(lock_);
  inUse_ = std::max(inUse_ - 1, 0);
}

int LanConnectionSlots::inUse() const {
  std::lock_guard guard(lock_);
  return inUse_;
}

}  // namespace kestrova
