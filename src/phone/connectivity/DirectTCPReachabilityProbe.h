#pragma once

#include <stop_token>
#include <string>

namespace kestrova {

// Reachability probes of a computer's addresses.
struct DirectTCPReachabilityProbe {
  // Whether a plain TCP connection to the URL's host and port completes within `timeoutSeconds`:
  // nothing is sent, no TLS is spoken. The port is the URL's own, else 443 for "https" (any letter
  // case) and 80 for every other scheme. Answers false, never throws, for: no host, a port outside
  // 0..65535 (without connecting), a name that does not resolve, a refused or unreachable connect
  // (at once), an unanswered one (at the time-out, measured in real time), and a stop requested on
  // `stop` (at once; the socket is closed before the answer). Any thread may call it; each call has
  // its own socket and wake-up descriptor and shares nothing.
  static bool racingProbe(const std::string& url, double timeoutSeconds, std::stop_token stop);
};

}  // namespace kestrova
