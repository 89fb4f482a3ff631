/*
 * Sets up one bridge's URL session; a 10 s request time-out becomes 60 s, 120 s stays.
 */
#include "core/relay/DirectRelayOriginSession.h"

#include <algorithm>

namespace kestrova {

DirectRelayOriginSession::DirectRelayOriginSession(std::chrono::seconds originRequestTimeout)
    : session_(URLSession::Settings{std::max(originRequestTimeout, minimumIdleTimeout), maxConnections}, delegate_) {}

}  // namespace kestrova
