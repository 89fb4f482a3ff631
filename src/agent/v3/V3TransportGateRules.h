#pragma once

#include <optional>

#include "agent/v3/V3GateOutcome.h"
#include "agent/v3/V3RequestFacts.h"
#include "core/v3/V3Error.h"
#include "core/v3/V3RoutePath.h"

namespace kestrova {

// The transport requirements of every V3 request, as separate tests. V3 is served only to a
// registered phone that signs each request with a fresh nonce, seals its body, asks for signed
// answers and posts; and only by an agent that can seal and sign. Pure functions; safe from any
// thread.
struct V3TransportGateRules {
  // The first refusal that applies, in this order: bearer-only or unverified, 401 "unauthorized";
  // replayed, 401 "replayed request"; any of direct transport, sealed body, envelope 2 or the
  // agent's identity key missing, 426 "upgrade required"; a method other than POST (compared
  // upper-cased), 405 "method not allowed". Otherwise accept. The route does not matter.
  static V3GateOutcome evaluate(const V3RequestFacts& facts, const V3RoutePath& path);
  // V3Error(diskLow) when the disk is low and the route writes (create and the three upload
  // steps); nothing otherwise. Reading never stops for a low disk.
  static std::optional<V3Error> diskGuard(const V3RoutePath& path, bool diskLow);
};

}  // namespace kestrova
