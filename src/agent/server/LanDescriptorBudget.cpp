#include "agent/server/LanDescriptorBudget.h"

#include <algorithm>
#include <limits>

#include <sys/resource.h>

#include "platform/net/SocketCloser.h"

namespace kestrova {

LanDescriptorBudget LanDescriptorBudget::forLimit(std::size_t descriptorLimit, std::size_t connectionSlots,
                                                  std::size_t handshakePlaces) {
  const std::size_t own = std::max(ownReserveMinimum, descriptorLimit / 4);
  // A handshake job goes on past its place (to take a slot, or to answer that none is free) while
  // another takes the place; the plain listener and the HTTPS side each close through a closer.
  const std::size_t byDesign = connectionSlots + 2 * handshakePlaces + 2 * SocketCloser::defaultMaxPending;
  const std::size_t used = own + byDesign;
  const std::size_t room = std::clamp(descriptorLimit > used ? descriptorLimit - used : 0, minimumWaiting,
                                      maximumWaiting);
  LanDescriptorBudget budget;
  budget.clientHelloWaiting = room / 2;
  budget.handshakeWaiting = room - budget.clientHelloWaiting;
  return budget;
}

std::size_t LanDescriptorBudget::processLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > std::numeric_limits<std::size_t>::max()) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace kestrova
