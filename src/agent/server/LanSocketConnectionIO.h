#pragma once

#include "agent/server/LanHTTPConnectionIO.h"

namespace kestrova {

// A connection of the plain-HTTP listener over an accepted socket. It does not own the socket: the
// listener's work item closes it. Reads end with the socket's receive time-out.
class LanSocketConnectionIO final : public LanHTTPConnectionIO {
 public:
  explicit LanSocketConnectionIO(int fd) : fd_(fd) {}

  std::optional<Bytes> read(std::size_t maxLength) override;
  bool write(ByteView bytes) override;
  // The peer's address through LanRequestLog::peerAddress (IPv4-mapped addresses as plain IPv4).
  std::optional<std::string> remoteAddress() override;
  bool peerIsLoopback() const override;

  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace kestrova
