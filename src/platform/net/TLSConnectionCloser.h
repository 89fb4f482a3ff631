#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/net/SocketCloser.h"
#include "platform/net/TLSSocket.h"

namespace kestrova {

// Closes finished TLS connections as SocketCloser closes sockets, on a thread of its own, so that
// closing holds no serving thread: close_notify goes first, then the write side is shut, then the
// peer's records are read through TLS and dropped until it closes, every sent byte is acknowledged
// (once the plaintext known to be still coming was read), an error comes or the close time-out
// passes; then the connection is let go of (closing its socket). Closing the socket
// earlier could make the kernel reset the connection and throw away answer bytes the peer has not
// read yet. Safe to use from any thread.
class TLSConnectionCloser {
 public:
  explicit TLSConnectionCloser(std::chrono::milliseconds closeTimeout = std::chrono::seconds(10));

  // Takes the connection over and returns at once. The caller must not use it any more.
  // `stillToCome`: plaintext bytes the peer is known to be sending yet (see SocketCloser::close),
  // counted as plaintext, whatever the size of the records that carry them.
  void close(std::shared_ptr<TLSSocket> connection, std::size_t stillToCome = 0);

  // Connections still closing.
  std::size_t pending() const { return closer_.pending(); }

 private:
  SocketCloser closer_;  // no limit to what is drained: the peer's close or the time-out ends it
};

}  // namespace kestrova
