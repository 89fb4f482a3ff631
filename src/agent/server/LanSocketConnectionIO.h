#pragma once

#include <chrono>
#include <optional>

#include <sys/socket.h>

#include "agent/server/LanHTTPConnectionIO.h"
#include "platform/net/SocketSendWindow.h"

namespace kestrova {

// A connection of the plain-HTTP listener over an accepted socket. It does not own the socket: the
// listener's work item closes it. Reads end with the socket's receive time-out, or sooner at the
// reader's deadline (setReadTimeLeft). Each write is held to
// the socket's send time-out as one rule for the whole write (SocketSendWindow): it fails once the
// peer has taken none of it for that long, however many sends it takes.
class LanSocketConnectionIO final : public LanHTTPConnectionIO {
 public:
  // Reads the peer's address once, here: the request, its gate and its log line all ask for it.
  explicit LanSocketConnectionIO(int fd);

  std::optional<Bytes> read(std::size_t maxLength) override;
  std::optional<std::size_t> readInto(std::uint8_t* into, std::size_t maxLength) override;
  // Waits for the peer's bytes (poll) no longer than the time left before each receive.
  void setReadTimeLeft(std::optional<std::chrono::microseconds> left) override;
  bool write(ByteView bytes) override;
  // One gathering send per round: a head and the body after it leave without being joined.
  bool writePieces(std::span<const ByteView> pieces) override;
  int fileBodySocket() const override { return fd_; }
  // The peer's address through LanRequestLog::peerAddress (IPv4-mapped addresses as plain IPv4).
  std::optional<std::string> remoteAddress() override;
  bool peerIsLoopback() const override;

  // Kept for the socket's owner, whose close waits for those bytes.
  void bodyLeftUnread(std::size_t bytes) override { bodyLeftUnread_ = bytes; }
  std::size_t bodyLeftUnread() const { return bodyLeftUnread_; }

  int fd() const { return fd_; }

 private:
  // False once the time left has run out while waiting.
  bool waitForBytes();

  int fd_;
  std::optional<sockaddr_storage> peer_;
  const std::chrono::microseconds receiveTimeout_;  // the socket's own, read once
  std::optional<std::chrono::steady_clock::time_point> readDeadline_;
  SocketSendWindow sendWindow_;
  std::size_t bodyLeftUnread_ = 0;
};

}  // namespace kestrova
