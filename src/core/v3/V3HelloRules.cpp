/*
 * The two sides differ: check accepts a range and refuses by throwing, while clientSupports wants
 * one exact number and answers with a bool.
 */
#include "core/v3/V3HelloRules.h"

#include "core/v3/V3Error.h"
#include "core/v3/V3Protocol.h"

namespace kestrova {

void V3HelloRules::check(const V3HelloRequest& request) {
  if (request.clientProtocol < V3Protocol::minimumClientProtocol) throw V3Error(V3ErrorCode::protocolUnsupported);
}

bool V3HelloRules::clientSupports(const V3HelloResponse& response) {
  return response.protocolVersion == V3Protocol::version;
}

}  // namespace kestrova
