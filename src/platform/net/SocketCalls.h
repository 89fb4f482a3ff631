#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <sys/socket.h>

#include "platform/encoding/Bytes.h"
#include "platform/net/SocketSendWindow.h"

namespace kestrova {

// Thin, errno-preserving helpers over the BSD socket calls that the servers use. None of them
// throws; none closes the descriptor it is given.
class SocketCalls {
 public:
  // Up to `maxLength` bytes (at least 1), or nothing at end of stream, on an error or when the
  // socket's receive time-out passed. Retries EINTR. Never gives an empty buffer.
  static std::optional<Bytes> receiveSome(int fd, std::size_t maxLength);
  // The same, straight into `into` (maxLength >= 1 bytes of room): the count written.
  static std::optional<std::size_t> receiveInto(int fd, std::uint8_t* into, std::size_t maxLength);

  // Sends every byte, continuing after short sends and EINTR; MSG_NOSIGNAL keeps a closed peer from
  // raising SIGPIPE. False on any failure (the send time-out included) or a send of 0 bytes.
  // An empty buffer succeeds without a call.
  static bool sendAll(int fd, ByteView bytes);
  // The same for pieces sent back to back without joining them first (one sendmsg per round).
  static bool sendAll(int fd, std::span<const ByteView> pieces);
  // The same, held to `window` (restarted here) instead of to the socket's send time-out: false once
  // the peer took nothing for one whole time-out, however many rounds the sending took.
  static bool sendAll(int fd, std::span<const ByteView> pieces, SocketSendWindow& window);

  // SO_RCVTIMEO / SO_SNDTIMEO; false when the option cannot be set.
  static bool setReceiveTimeout(int fd, std::chrono::microseconds timeout);
  static bool setSendTimeout(int fd, std::chrono::microseconds timeout);
  // SO_SNDTIMEO as set; zero when there is none or it cannot be read.
  static std::chrono::microseconds sendTimeout(int fd);

  // TCP_NODELAY: our answers and requests leave in whole writes, so holding a short last segment
  // back until the previous one is acknowledged (Nagle) only adds a round trip of delay. False when
  // the option cannot be set (not a TCP socket).
  static bool setNoDelay(int fd);

  // The peer's IPv4 or IPv6 address as inet_ntop writes it (no port, no normalisation), or nothing
  // when the peer cannot be read or is of another family.
  static std::optional<std::string> peerAddressText(int fd);

  // The peer address in socket-address storage form, or nothing.
  static std::optional<sockaddr_storage> peerAddress(int fd);

  // An IPv4 or IPv6 address as inet_ntop writes it (no port), or nothing for another family.
  static std::optional<std::string> addressText(const sockaddr_storage& address);

  // The port the socket is bound to (host byte order), or nothing.
  static std::optional<std::uint16_t> localPort(int fd);

  // True for 127.0.0.0/8, ::1 and the IPv4-mapped form of a 127.x.x.x address.
  static bool isLoopback(const sockaddr_storage& address);

  // The C library's message text for an errno value.
  static std::string errorText(int errorNumber);

 private:
  // Every piece in order; paced by `window` when given.
  static bool sendPieces(int fd, std::span<const ByteView> pieces, SocketSendWindow* window);
};

}  // namespace kestrova
