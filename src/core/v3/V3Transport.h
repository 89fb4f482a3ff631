#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "core/v3/V3Protocol.h"
#include "core/v3/V3Response.h"
#include "core/v3/V3Route.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// How the phone-side V3 client reaches an agent. An implementation delivers one encoded request
// body for a route and gives back the encoded answer envelope: the network one seals, signs and
// posts it on the route's path, the loopback one answers it in process from an AgentItemIndex.
// Both may be called from several threads at once and guard their own state.
class V3Transport {
 public:
  virtual ~V3Transport() = default;

  // The answer envelope's bytes. Failures of the way there (no route, an HTTP status, sealing, a
  // time-out, `stop` requested) are the implementation's own errors.
  virtual Bytes exchange(V3Route route, ByteView requestBody, std::stop_token stop) = 0;

  // Encodes `request` as V3, exchanges it and returns the envelope's result: throws the carried
  // V3Error when the agent answered one, the decoding failure (JsonError, V3WireFormatError) when
  // the answer is no envelope of Answer, or the implementation's own error from exchange().
  template <class Answer, class Request>
  Answer send(V3Route route, const Request& request, std::stop_token stop = {}) {
    return sendEncoded<Answer>(route, V3Protocol::encode(request), std::move(stop));
  }
  // A request made ready ahead of its exchange (by the network transport: sealed and signed for the
  // route it expects to take), so that a caller can ready the next request while another is in
  // flight. `body` writes the request's V3 form; it is called again when the exchange needs the form
  // once more (another route than the one readied for), and its errors pass unchanged.
  class PreparedRequest {
   public:
    PreparedRequest(V3Route route, std::function<Bytes()> body) : route_(route), body_(std::move(body)) {}
    virtual ~PreparedRequest() = default;
    V3Route route() const { return route_; }
    Bytes body() const { return body_(); }

   private:
    V3Route route_;
    std::function<Bytes()> body_;
  };

  // This base readies nothing: the body is written at the exchange. May be called from any thread;
  // throws what `body` throws when the implementation writes it here.
  virtual std::unique_ptr<PreparedRequest> prepare(V3Route route, std::function<Bytes()> body) {
    return std::make_unique<PreparedRequest>(route, std::move(body));
  }
  // The exchange of a prepared request, once: the same answer and errors as exchange().
  virtual Bytes exchangePrepared(PreparedRequest& prepared, std::stop_token stop) {
    return exchange(prepared.route(), prepared.body(), std::move(stop));
  }

  // An exchange started and not yet answered.
  class PendingExchange {
   public:
    virtual ~PendingExchange() = default;
    // The answer envelope's bytes, once: the same answer and errors as exchangePrepared().
    virtual Bytes answer(std::stop_token stop) = 0;
  };

  // Starts the exchange of `prepared`, which must outlive it. `behind`, when given, is an exchange
  // of this transport started before and not yet answered: where the implementation can, the
  // request is sent now, right behind that one on its connection, so that the peer finds it
  // waiting once it has answered the first. Answers are read in the order the exchanges started,
  // on one thread; an exchange dropped unanswered may still have reached the peer. This base sends
  // nothing before answer(): one exchange at a time.
  virtual std::unique_ptr<PendingExchange> start(PreparedRequest& prepared, PendingExchange* behind,
                                                 std::stop_token stop);

  // send() of a request already in its V3 form.
  template <class Answer>
  Answer sendEncoded(V3Route route, ByteView requestBody, std::stop_token stop = {}) {
    const Bytes answer = exchange(route, requestBody, std::move(stop));
    return V3Protocol::decode<V3Response<Answer>>(answer).get();
  }
};

inline std::unique_ptr<V3Transport::PendingExchange> V3Transport::start(PreparedRequest& prepared, PendingExchange*,
                                                                        std::stop_token) {
  // Exchanged when the answer is asked for.
  class Deferred final : public PendingExchange {
   public:
    Deferred(V3Transport& transport, PreparedRequest& prepared) : transport_(transport), prepared_(prepared) {}
    Bytes answer(std::stop_token stop) override { return transport_.exchangePrepared(prepared_, std::move(stop)); }

   private:
    V3Transport& transport_;
    PreparedRequest& prepared_;
  };
  return std::make_unique<Deferred>(*this, prepared);
}

}  // namespace kestrova
