#pragma once

#include <mutex>

namespace kestrova {

// The connection slots that the plain-HTTP and HTTPS listeners share: at most `limit` connections are
// served at once. Safe to use from any thread.
class LanConnectionSlots {
 public:
  static constexpr int defaultLimit = 64;

  explicit LanConnectionSlots(int limit = defaultLimit) : limit_(limit) {}

  // Takes a slot when one is free.
  bool tryTake();
  // Gives a slot back; never lets the count go below 0.
  void giveBack();
  int inUse() const;
  int limit() const { return limit_; }

 private:
  const int limit_;
  mutable std::mutex lock_;
  int inUse_ = 0;
};

}  // namespace kestrova
