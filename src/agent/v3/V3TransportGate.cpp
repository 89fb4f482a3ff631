/*
 * Turns the outcome of the gate rules into the decision for one request; refusals are settled
 * before the disk is considered, so a refused write gets its 401, 405 or 426 even while the disk
 * is low.
 */
#include "agent/v3/V3TransportGate.h"

#include "agent/v3/V3TransportGateRules.h"

namespace kestrova {

std::string V3TransportGate::reasonPhrase(int status) {
  switch (status) {
    case 401: return "Unauthorized";
    case 405: return "Method Not Allowed";
    case 426: return "Upgrade Required";
    // Not reached from decide(), whose refusals carry only the three statuses above.
    default: return "Error";
  }
}

V3GateDecision V3TransportGate::decide(const V3RequestFacts& facts, const V3RoutePath& path, bool diskLow) {
  const auto outcome = V3TransportGateRules::evaluate(facts, path);
  if (outcome.kind == V3GateOutcome::Kind::refuse) {
    return V3GateDecision::refuse(outcome.status, reasonPhrase(outcome.status), outcome.body);
  }
  if (auto failure = V3TransportGateRules::diskGuard(path, diskLow)) return V3GateDecision::fail(std::move(*failure));
  return V3GateDecision::proceed();
}

}  // namespace kestrova
