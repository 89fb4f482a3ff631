#pragma once

#include <cstddef>
#include <mutex>

#include "phone/lan/DirectLanStreamingResponseHandler.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// Gathers one answer's body while it arrives and refuses it as soon as it is known to pass the cap:
// a head whose Content-Length (a signed 64-bit decimal) announces more than `limit`, or a piece
// that would take the body past it, throws V3TransportError(responseTooLarge) and leaves the
// buffer as it was. Any other Content-Length, or none, is left to the running count. So an answer
// never holds more than `limit` bytes in memory, however the server frames it.
class V3ResponseCollector final : public DirectLanStreamingResponseHandler {
 public:
  explicit V3ResponseCollector(std::size_t limit) : limit_(limit) {}

  void receive(const DirectLanHTTPResponse& response) override;
  void receive(ByteView body) override;

  // The body so far; safe to call from another thread than the one receiving.
  Bytes body() const;

 private:
  const std::size_t limit_;
  mutable std::mutex lock_;  // guards buffer_
  Bytes buffer_;
};

}  // namespace kestrova
