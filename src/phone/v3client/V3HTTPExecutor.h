#pragma once

#include <stop_token>

#include "phone/lan/DirectLanHTTPExchange.h"
#include "phone/lan/DirectLanServerTrustPolicy.h"
#include "phone/v3client/V3HTTPResponse.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// Performs one HTTP exchange for the V3 transport: sends a finished request with `body` and gives
// back the whole answer, whatever its status. `keepAlive` asks that the connection be kept for the
// next request where the client can; `trustPolicy` is the pin to hold the server to (none: the
// system's trust store). Any number of exchanges may run at once. `stop` ends an exchange early
// with the implementation's cancellation error.
class V3HTTPExecutor {
 public:
  virtual ~V3HTTPExecutor() = default;
  virtual V3HTTPResponse execute(const DirectLanURLRequest& request, ByteView body, bool keepAlive,
                                 const DirectLanServerTrustPolicy& trustPolicy, std::stop_token stop) = 0;
};

}  // namespace kestrova
