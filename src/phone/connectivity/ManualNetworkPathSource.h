#pragma once

#include "phone/connectivity/NetworkPathSourceBase.h"

namespace kestrova {

// A path source fed by hand: tests, and callers that learn the path some other way.
class ManualNetworkPathSource final : public NetworkPathSourceBase {
 public:
  explicit ManualNetworkPathSource(const Clock& clock = SystemClock::shared()) : NetworkPathSourceBase(clock) {}

  // Publishes on the calling thread; two threads setting at once may reach an observer in either
  // order (the generation tells the snapshots apart).
  void set(bool isSatisfied, const std::string& identity, bool isExpensive, bool isConstrained) {
    publish(isSatisfied, identity, isExpensive, isConstrained);
  }
};

}  // namespace kestrova
