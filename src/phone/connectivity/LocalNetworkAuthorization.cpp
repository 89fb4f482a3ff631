/*
 * Answers granted at once; the time-out is ignored because nothing is awaited.
 */
#include "phone/connectivity/LocalNetworkAuthorization.h"

namespace kestrova {

LocalNetworkAuthorizationResult LocalNetworkAuthorization::request(double /*timeoutSeconds*/) {
  return LocalNetworkAuthorizationResult::granted;
}

}  // namespace kestrova
