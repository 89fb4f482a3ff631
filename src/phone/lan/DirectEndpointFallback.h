#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "phone/connectivity/DirectEndpointFallbackError.h"
#include "phone/lan/DirectEndpointPreference.h"
#include "core/pairing/DirectPairingEndpoint.h"
#include "platform/time/Date.h"

namespace kestrova {

// Runs one client operation over a computer's addresses: lan addresses before public ones, each one
// checked with a short TCP probe before the operation is spent on it (except the remembered one and
// the last), moving on when the operation fails in a way another address could cure. Probes and
// operations run one after another on the caller's thread, never in parallel.
struct DirectEndpointFallback {
  static constexpr double lanProbeTimeout = 1.5;     // seconds
  static constexpr double publicProbeTimeout = 4.0;  // seconds
  static constexpr double preferenceLifetime = DirectEndpointPreference::lifetimeSeconds;

  // Whether a TCP connection to the URL completes within the time-out (seconds); never throws.
  using Probe = std::function<bool(const std::string& url, double timeoutSeconds)>;
  using ShouldTryNext = std::function<bool(const std::exception& error)>;

  struct Candidate {
    DirectPairingEndpoint endpoint;
    bool skipProbe = false;  // only the remembered endpoint

    friend bool operator==(const Candidate&, const Candidate&) = default;
  };

  // The plain TCP probe (DirectTCPReachabilityProbe::racingProbe, never stopped).
  static Probe tcpProbe();

  // Lan endpoints first, then the others, each group in the caller's order; then one per URL (the
  // first after that ordering wins); the endpoint whose URL is exactly `preferred`, when one is,
  // moves to the front with skipProbe.
  static std::vector<Candidate> attemptOrder(const std::vector<DirectPairingEndpoint>& endpoints,
                                             const std::optional<std::string>& preferred);

  // True for a DirectEndpointFallbackError of either case, otherwise
  // DirectLanRouteFallbackPolicy::shouldFallback.
  static bool isTransportFailure(const std::exception& error);

  // The operation's value at the first candidate where it succeeds. Every candidate but the last
  // and the remembered one is probed first (1.5 s for lan, 4 s otherwise) and skipped when the probe
  // answers false; a probe never becomes the caller's error. A failed operation ends the call when
  // its candidate is the last or `shouldTryNext` refuses the error; otherwise the next candidate is
  // tried. Throws DirectEndpointFallbackError::noEndpoints for an empty list (nothing probed or run).
  // With a preference: success remembers the endpoint for this list at `now`; a failure of the
  // remembered endpoint forgets it before anything else is tried.
  template <class Operation>
  static auto perform(const std::vector<DirectPairingEndpoint>& endpoints, const Probe& probe,
                      DirectEndpointPreference* preference, Date now, const ShouldTryNext& shouldTryNext,
                      Operation&& operation) -> std::invoke_result_t<Operation&, const DirectPairingEndpoint&> {
    const auto preferred = preference ? preference->preferred(endpoints, now) : std::nullopt;
    const auto candidates = attemptOrder(endpoints, preferred);
    if (candidates.empty()) throw DirectEndpointFallbackError::noEndpoints();
    for (std::size_t index = 0;; ++index) {
      const Candidate& candidate = candidates[index];
      const bool last = index + 1 == candidates.size();
      if (!last && !candidate.skipProbe && !probe(candidate.endpoint.url, probeTimeout(candidate.endpoint))) continue;
      try {
        auto value = operation(candidate.endpoint);
        if (preference) preference->remember(candidate.endpoint.url, endpoints, now);
        return value;
      } catch (const std::exception& error) {
        if (preference && candidate.skipProbe) preference->forget(endpoints);
        if (last || !shouldTryNext(error)) throw;
      }
    }
  }

  static double probeTimeout(const DirectPairingEndpoint& endpoint) {
    return endpoint.kind == DirectPairingEndpointKind::lan ? lanProbeTimeout : publicProbeTimeout;
  }
};

}  // namespace kestrova
