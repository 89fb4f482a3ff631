#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "agent/server/LanHTTPConnectionIO.h"
#include "platform/encoding/Bytes.h"
#include "platform/time/Clock.h"

namespace kestrova {

// Hands out the body of one request: first the bytes that arrived with the head, then reads from the
// connection, never more than the declared length. Each read from the connection waits at most the
// time left to the deadline (LanHTTPConnectionIO::setReadTimeLeft), so a peer that goes silent is
// given up on at the deadline, however long the connection's own read time-out. Used by one thread;
// must not outlive its connection or clock.
class HTTPBodyReader {
 public:
  HTTPBodyReader(LanHTTPConnectionIO& io, Bytes prefix, std::int64_t remaining,
                 std::optional<std::chrono::steady_clock::time_point> deadline, const Clock& clock)
      : io_(io), prefix_(std::move(prefix)), remaining_(remaining), deadline_(deadline), clock_(clock) {}

  // The next 1..maxLength body bytes, or nothing once the body is used up. End of stream, a failed
  // read or a passed deadline also give nothing and leave no bytes remaining.
  std::optional<Bytes> read(std::size_t maxLength);
  // The same bytes, written to `into` (maxLength bytes of room): their count.
  std::optional<std::size_t> readInto(std::uint8_t* into, std::size_t maxLength);

  // Body bytes not yet handed out, those still held from the head included.
  std::int64_t remaining() const {
    std::lock_guard guard(lock_);
    return remaining_;
  }

  // Cuts the reader off the connection, from the connection's thread, once it answered the request
  // without waiting for the thread that reads this body (a served disk that stopped answering held
  // it): a read under way ends first, and later reads give nothing and touch the connection no
  // more. The bytes not read stay remaining, so that the connection is not used for another request.
  void detach() {
    std::lock_guard guard(lock_);
    detached_ = true;
  }

 private:
  // False once the deadline has passed; otherwise caps the next read by the time left.
  bool capReadByDeadline();

  mutable std::mutex lock_;  // held for each read, so that detach() waits for one under way
  bool detached_ = false;
  LanHTTPConnectionIO& io_;
  Bytes prefix_;
  std::size_t prefixOffset_ = 0;
  std::int64_t remaining_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  const Clock& clock_;
};

}  // namespace kestrova
