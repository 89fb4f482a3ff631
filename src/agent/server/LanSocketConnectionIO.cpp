#include "agent/server/LanSocketConnectionIO.h"

#include "agent/server/LanRequestLog.h"
#include "platform/net/SocketCalls.h"

namespace kestrova {

std::optional<Bytes> LanSocketConnectionIO::read(std::size_t maxLength) { return SocketCalls::receiveSome(fd_, maxLength); }

bool LanSocketConnectionIO::write(ByteView bytes) { return SocketCalls::sendAll(fd_, bytes); }

std::optional<std::string> LanSocketConnectionIO::remoteAddress() { return LanRequestLog::peerAddress(fd_); }

bool LanSocketConnectionIO::peerIsLoopback() const {
  const auto address = SocketCalls::peerAddress(fd_);
  return address && SocketCalls::isLoopback(*address);
}

}  // namespace kestrova
