#pragma once

#include <chrono>

#include "core/relay/DirectRelayOriginSessionDelegate.h"
#include "platform/net/URLSession.h"

namespace kestrova {

// The HTTP session of one bridge against the agent's own loopback listener, with its delegate.
// Redirects are never followed: a 3xx answer is relayed as it is. A request that moves no byte for
// max(originRequestTimeout, 60 s) fails with "timeout"; a relayed request may legitimately wait
// on slow work of the agent, so shorter settings are raised to that floor.
class DirectRelayOriginSession {
 public:
  static constexpr std::chrono::seconds minimumIdleTimeout{60};
  static constexpr long maxConnections = 16;

  explicit DirectRelayOriginSession(std::chrono::seconds originRequestTimeout);

  URLSession& session() { return session_; }
  DirectRelayOriginSessionDelegate& delegate() { return delegate_; }

 private:
  DirectRelayOriginSessionDelegate delegate_;  // declared first: the session calls it until it is gone
  URLSession session_;
};

}  // namespace kestrova
