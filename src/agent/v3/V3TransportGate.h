#pragma once

#include "agent/v3/V3GateDecision.h"
#include "agent/v3/V3RequestFacts.h"
#include "core/v3/V3RoutePath.h"

namespace kestrova {

// The gate every V3 request passes before its message is decoded. Never throws; a pure function,
// safe from any thread.
struct V3TransportGate {
  // The refusals of V3TransportGateRules::evaluate with their reason phrases ("Unauthorized",
  // "Upgrade Required", "Method Not Allowed"); then, for a request that passes them, a failure with
  // V3Error(diskLow) for a writing route while the disk is low; otherwise proceed.
  static V3GateDecision decide(const V3RequestFacts& facts, const V3RoutePath& path, bool diskLow);

  // The reason phrase that goes with a refusal status of the gate.
  static std::string reasonPhrase(int status);
};

}  // namespace kestrova
