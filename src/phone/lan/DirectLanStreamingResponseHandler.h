#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "phone/lan/DirectLanHTTPExchange.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// Receives a streamed answer as it arrives: the head exactly once, then each non-empty body chunk
// in order, all from the one thread that reads the answer. An exception from any call ends the
// request with that exception.
//
// A handler that keeps the body in memory of its own may offer room in it (bodyRoom), so that the
// reading side receives body bytes straight there instead of into a buffer of its own to hand over:
// those bytes are then announced with receivedInRoom and never passed to receive(ByteView).
class DirectLanStreamingResponseHandler {
 public:
  virtual ~DirectLanStreamingResponseHandler() = default;
  virtual void receive(const DirectLanHTTPResponse& response) = 0;
  virtual void receive(ByteView body) = 0;
  // Writable room for at most `wanted` (at least 1) next body bytes, valid until the next call on
  // the handler; empty when the handler takes bytes only through receive(ByteView) (the default).
  virtual std::span<std::uint8_t> bodyRoom(std::size_t wanted) {
    (void)wanted;
    return {};
  }
  // The first `count` bytes of the last room offered now hold the next body bytes.
  virtual void receivedInRoom(std::size_t count) { (void)count; }
};

// The head's "Content-Length" alone (blanks trimmed, one sign allowed); absent when missing, empty,
// not a number or beyond 64 bits. A negative value is returned as it is.
inline std::optional<std::int64_t> expectedContentLength64(const DirectLanHTTPResponse& response) {
  return response.integerHeaderValue("Content-Length");
}

}  // namespace kestrova
