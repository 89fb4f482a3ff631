#pragma once

#include <cstdint>

namespace kestrova {

// How far a peer has got on a connection, told by the kernel rather than by whatever reads it: a
// handshake's library consumes the bytes it is sent at once, so only the socket's own count shows
// whether its peer is talking or silent.
struct LanPeerProgress {
  // The bytes the peer of the TCP socket `fd` has sent so far (TCP_INFO), or 0 when they cannot be
  // told.
  static std::uint64_t bytesReceived(int fd);
};

}  // namespace kestrova
