#pragma once

#include "core/v3/V3HelloRequest.h"
#include "core/v3/V3HelloResponse.h"

namespace kestrova {

// Which side speaks which protocol version. Pure functions; safe from any thread.
struct V3HelloRules {
  // The agent's test of a phone: a clientProtocol below V3Protocol::minimumClientProtocol throws
  // V3Error(protocolUnsupported); any later version is served as this one.
  static void check(const V3HelloRequest& request);
  // The phone's test of an agent: only protocolVersion V3Protocol::version exactly is understood.
  static bool clientSupports(const V3HelloResponse& response);
};

}  // namespace kestrova
