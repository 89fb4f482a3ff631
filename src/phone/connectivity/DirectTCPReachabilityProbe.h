#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace kestrova {

// Reachability probes of a computer's addresses.
struct DirectTCPReachabilityProbe {
  // One address a host resolved to, with the port already in it.
  struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
  };
  // Looks a host up: every address of it with the port, in the order the system prefers; none when
  // it does not resolve. May block, and may go on after the probe that asked has answered, so it
  // must not refer to anything the probe's caller may destroy.
  using Resolver = std::function<std::vector<Address>(const std::string& host, std::uint16_t port)>;

  // The head start each connection attempt gets before the next address is tried as well.
  static constexpr int connectionAttemptDelayMilliseconds = 250;
  // Lookups still running (a stopped probe leaves its lookup to finish alone) beyond which a probe
  // of a name answers false at once rather than start one more.
  static constexpr std::size_t maximumRunningLookups = 32;

  // Whether a plain TCP connection to the URL's host and port completes within `timeoutSeconds`:
  // nothing is sent, no TLS is spoken. The port is the URL's own, else 443 for "https" (any letter
  // case) and 80 for every other scheme. Every address the host resolves to is tried, the families
  // interleaved (interleavedByFamily), each attempt given connectionAttemptDelayMilliseconds
  // before the next starts beside it, and at once when one fails; the first to connect answers
  // true. A name is looked up on a worker thread, so neither the lookup nor the connects hold up a
  // stop. Answers false, never throws, for: no host, a port outside 0..65535 (without connecting),
  // a name that does not resolve, every address refused or unreachable (at once), none answering
  // (at the time-out, measured in real time), too many lookups running, and a stop requested on
  // `stop` (at once; the sockets are closed before the answer, a running lookup's result is
  // dropped). Any thread may call it; each call has its own sockets and wake-up descriptor.
  static bool racingProbe(const std::string& url, double timeoutSeconds, std::stop_token stop);
  // The same with another lookup than the system's (a numeric host is never looked up).
  static bool racingProbeWithResolver(const std::string& url, double timeoutSeconds, std::stop_token stop,
                                      const Resolver& resolver);

  // getaddrinfo() for stream sockets, every family.
  static std::vector<Address> systemResolve(const std::string& host, std::uint16_t port);

  // The order of the connection attempts: alternating between the families, starting with the
  // family of the first address, each family keeping its own order.
  static std::vector<Address> interleavedByFamily(const std::vector<Address>& addresses);
};

}  // namespace kestrova
