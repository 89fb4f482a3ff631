#pragma once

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
    const Bytes answer = exchange(route, V3Protocol::encode(request), std::move(stop));
    return V3Protocol::decode<V3Response<Answer>>(answer).get();
  }
};

}  // namespace kestrova
