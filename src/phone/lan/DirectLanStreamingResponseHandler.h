#pragma once

#include <cstdint>
#include <optional>

#include "phone/lan/DirectLanHTTPExchange.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// Receives a streamed answer as it arrives: the head exactly once, then each non-empty body chunk
// in order, all from the one thread that reads the answer. An exception from either call ends the
// request with that exception.
class DirectLanStreamingResponseHandler {
 public:
  virtual ~DirectLanStreamingResponseHandler() = default;
  virtual void receive(const DirectLanHTTPResponse& response) = 0;
  virtual void receive(ByteView body) = 0;
};

// The head's "Content-Length" alone (blanks trimmed, one sign allowed); absent when missing, empty,
// not a number or beyond 64 bits. A negative value is returned as it is.
inline std::optional<std::int64_t> expectedContentLength64(const DirectLanHTTPResponse& response) {
  return response.integerHeaderValue("Content-Length");
}

}  // namespace kestrova
