#pragma once

#include <memory>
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
//
// An exchange may also be started and answered apart (start(), InFlight::response()), so that a
// second request can travel right behind the first on its connection before the first answer is
// read (HTTP/1.1 pipelining). Only an executor whose pipelines() says so sends at start(); this base
// sends at response(), one exchange at a time, as execute() does.
class V3HTTPExecutor {
 public:
  // One exchange started and not yet answered.
  class InFlight {
   public:
    virtual ~InFlight() = default;
    // The whole answer, once; the same answer and failures as execute().
    virtual V3HTTPResponse response(std::stop_token stop) = 0;
  };

  virtual ~V3HTTPExecutor() = default;
  virtual V3HTTPResponse execute(const DirectLanURLRequest& request, ByteView body, bool keepAlive,
                                 const DirectLanServerTrustPolicy& trustPolicy, std::stop_token stop) = 0;

  // Whether start() sends such a request at once and can send one behind another.
  virtual bool pipelines(const DirectLanURLRequest&, const DirectLanServerTrustPolicy&) const { return false; }

  // Starts an exchange. `behind`, when given, is an exchange of this executor started before and not
  // yet answered: where it can, the request goes right behind it on its connection. Answers are read
  // in the order the exchanges started, on one thread. `request`, `body` and `trustPolicy` must
  // outlive the exchange. Throws what execute() throws before an answer is read.
  virtual std::unique_ptr<InFlight> start(const DirectLanURLRequest& request, ByteView body, bool keepAlive,
                                          const DirectLanServerTrustPolicy& trustPolicy, InFlight* behind,
                                          std::stop_token stop);
};

}  // namespace kestrova
