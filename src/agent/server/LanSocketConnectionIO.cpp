#include "agent/server/LanSocketConnectionIO.h"

#include "agent/server/LanRequestLog.h"
#include "platform/net/SocketCalls.h"

namespace kestrova {

std::optional<Bytes> LanSocketConnectionIO::read(std::size_t maxLength) { return SocketCalls::receiveSome(fd_, maxLength); }

std::optional<std::size_t> LanSocketConnectionIO::readInto(std::uint8_t* into, std::size_t maxLength) {
  return SocketCalls::receiveInto(fd_, into, maxLength);
}

bool LanSocketConnectionIO::write(ByteView bytes) {
  const ByteView pieces[] = {bytes};
  return SocketCalls::sendAll(fd_, pieces, sendWindow_);
}

bool LanSocketConnectionIO::writePieces(std::span<const ByteView> pieces) {
  return SocketCalls::sendAll(fd_, pieces, sendWindow_);
}

LanSocketConnectionIO::LanSocketConnectionIO(int fd)
    : fd_(fd), peer_(SocketCalls::peerAddress(fd)), sendWindow_(fd, SocketCalls::sendTimeout(fd)) {}

std::optional<std::string> LanSocketConnectionIO::remoteAddress() {
  if (!peer_) return std::nullopt;
  const auto text = SocketCalls::addressText(*peer_);
  if (!text) return std::nullopt;
  return LanRequestLog::normalizedIP(*text);
}

bool LanSocketConnectionIO::peerIsLoopback() const { return peer_ && SocketCalls::isLoopback(*peer_); }

}  // namespace kestrova
