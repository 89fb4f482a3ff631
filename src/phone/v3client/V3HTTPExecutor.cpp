/*
 * Gives an executor that cannot pipeline a default way to start and answer an exchange apart.
 * start() only packs up its arguments, and the request goes out through execute() when response()
 * is called.
 */
#include "phone/v3client/V3HTTPExecutor.h"

namespace kestrova {
namespace {

// An exchange that is carried out when its answer is asked for.
class DeferredExchange final : public V3HTTPExecutor::InFlight {
 public:
  DeferredExchange(V3HTTPExecutor& executor, const DirectLanURLRequest& request, ByteView body, bool keepAlive,
                   const DirectLanServerTrustPolicy& trustPolicy)
      : executor_(executor), request_(request), body_(body), keepAlive_(keepAlive), trustPolicy_(trustPolicy) {}

  V3HTTPResponse response(std::stop_token stop) override {
    return executor_.execute(request_, body_, keepAlive_, trustPolicy_, std::move(stop));
  }

 private:
  // References and a view, no copies: what they point to must stay alive until response() has
  // returned.
  V3HTTPExecutor& executor_;
  const DirectLanURLRequest& request_;
  ByteView body_;
  bool keepAlive_;
  const DirectLanServerTrustPolicy& trustPolicy_;
};

}  // namespace

std::unique_ptr<V3HTTPExecutor::InFlight> V3HTTPExecutor::start(const DirectLanURLRequest& request, ByteView body,
                                                                bool keepAlive,
                                                                const DirectLanServerTrustPolicy& trustPolicy,
                                                                InFlight*, std::stop_token) {
  // Nothing is sent yet, so the exchange ahead and the stop token are ignored; the token given to
  // response() is the one that counts.
  return std::make_unique<DeferredExchange>(*this, request, body, keepAlive, trustPolicy);
}

}  // namespace kestrova
