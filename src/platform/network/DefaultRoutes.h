#pragma once

#include <string>
#include <vector>

namespace kestrova {

// The default routes of the main routing table, read from the kernel by an rtnetlink route dump.
class DefaultRoutes {
 public:
  // The gateway of every IPv4 and IPv6 default route that names one, as inet_ntop writes the
  // address, in the kernel's order; a default route straight onto a link has no gateway and gives
  // nothing. An unreadable table gives an empty list.
  static std::vector<std::string> gateways();
};

}  // namespace kestrova
