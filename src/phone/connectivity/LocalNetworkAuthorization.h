#pragma once

#include <string_view>

namespace kestrova {

enum class LocalNetworkAuthorizationResult { granted, denied, undetermined };

// Whether this process may reach devices on the local network. Where a system gates that behind a
// user's permission the answer comes from a self-test: advertise a service of type `serviceType`
// under a name of our own and browse for it. Linux gates nothing: every process may reach the local
// network, so the answer is granted at once and nothing is advertised or browsed for.
class LocalNetworkAuthorization {
 public:
  static constexpr std::string_view serviceType = "_kestrova-ln._tcp";

  // Never fails and never waits longer than `timeoutSeconds`.
  static LocalNetworkAuthorizationResult request(double timeoutSeconds);
};

}  // namespace kestrova
