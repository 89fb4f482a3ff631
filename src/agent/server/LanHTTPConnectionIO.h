#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// One open connection as the request engine sees it. A connection is used by one thread at a time.
class LanHTTPConnectionIO {
 public:
  virtual ~LanHTTPConnectionIO() = default;

  // At most maxLength (>= 1) bytes, or nothing at end of stream, on an error or after the
  // connection's read time-out. Never an empty buffer.
  virtual std::optional<Bytes> read(std::size_t maxLength) = 0;
  // True when every byte was written.
  virtual bool write(ByteView bytes) = 0;
  // The peer's address as the request log writes it, or nothing when it cannot be told.
  virtual std::optional<std::string> remoteAddress() = 0;

  // Whether the bytes travel over TLS; only the keep-alive decision and the pairing route ask.
  virtual bool isSecureTransport() const { return false; }
  // Whether the peer is this machine (127.0.0.0/8, ::1, or the IPv4-mapped 127.x.x.x).
  virtual bool peerIsLoopback() const { return false; }
  // The request log's transport text: "HTTP" for plain connections.
  virtual std::string transportName() const { return "HTTP"; }
};

}  // namespace kestrova
