/*
 * Wraps socket calls so that callers see a plain result, with interruptions retried in the data
 * paths. Every sendAll ends in sendPieces, which works through an iovec array until all of it has
 * left. Without a window the socket's own send time-out bounds each blocking send; with one, the
 * window does the waiting and the sends never block. The address helpers read the family first and
 * give nothing, or false, for one they don't know.
 */
#include "platform/net/SocketCalls.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kestrova {
namespace {

timeval timevalOf(std::chrono::microseconds timeout) {
  // A negative value would leave a negative tv_usec, which the kernel rejects. Zero means no
  // time-out at all to the socket options. As an example of the split below, 1,500,000
  // microseconds become 1 second and 500,000 microseconds.
  if (timeout.count() < 0) timeout = std::chrono::microseconds(0);
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000);
  value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000);
  return value;
}

}  // namespace

std::optional<Bytes> SocketCalls::receiveSome(int fd, std::size_t maxLength) {
  if (maxLength < 1) maxLength = 1;
  // Uninitialised: a read usually fills a small part, and zeroing the whole buffer would cost more
  // than the read. Handing back an exact-size copy also lets the large buffer go at once.
  const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[maxLength]);
  const auto count = receiveInto(fd, buffer.get(), maxLength);
  if (!count) return std::nullopt;
  return Bytes(buffer.get(), buffer.get() + *count);
}

std::optional<std::size_t> SocketCalls::receiveInto(int fd, std::uint8_t* into, std::size_t maxLength) {
  // A recv of zero bytes returns 0, which could not be told from the end of the stream.
  if (maxLength < 1) return std::nullopt;
  for (;;) {
    const ssize_t count = ::recv(fd, into, maxLength, 0);
    if (count > 0) return static_cast<std::size_t>(count);
    if (count < 0 && errno == EINTR) continue;
    // End of stream and errors both land here; errno is meaningful only after an error, as a count
    // of 0 does not set it.
    return std::nullopt;
  }
}

bool SocketCalls::sendAll(int fd, ByteView bytes) {
  const ByteView pieces[] = {bytes};
  return sendPieces(fd, pieces, nullptr);
}

bool SocketCalls::sendAll(int fd, std::span<const ByteView> pieces) { return sendPieces(fd, pieces, nullptr); }

bool SocketCalls::sendAll(int fd, std::span<const ByteView> pieces, SocketSendWindow& window) {
  window.restart();
  // A window without a limit is passed on as null, which selects the blocking path and the
  // socket's own time-out.
  return sendPieces(fd, pieces, window.limited() ? &window : nullptr);
}

bool SocketCalls::sendPieces(int fd, std::span<const ByteView> pieces, SocketSendWindow* window) {
  constexpr std::size_t kMostPieces = 8;  // answers hand over two or three
  // Too many pieces for the fixed array go out one at a time and in order. Each inner call has a
  // single piece, so this recurses only once, and the window carries on across the calls without a
  // restart.
  if (pieces.size() > kMostPieces) {
    for (const auto piece : pieces) {
      if (!sendPieces(fd, std::span<const ByteView>(&piece, 1), window)) return false;
    }
    return true;
  }
  iovec vectors[kMostPieces];
  std::size_t count = 0;
  for (const auto piece : pieces) {
    // Empty pieces are left out so that a round always has bytes to send. If nothing remains, the
    // loop is skipped and the result is true; a sendmsg of nothing would return 0 and count as a
    // failure.
    if (piece.empty()) continue;
    vectors[count++] = iovec{const_cast<std::uint8_t*>(piece.data()), piece.size()};
  }
  // Paced, each round waits for room in poll and sends what fits without blocking; otherwise the
  // send blocks within the socket's own send time-out.
  const int flags = MSG_NOSIGNAL | (window != nullptr ? MSG_DONTWAIT : 0);
  std::size_t first = 0;
  while (first < count) {
    if (window != nullptr && !window->awaitWritable()) return false;
    msghdr message{};
    message.msg_iov = vectors + first;
    message.msg_iovlen = count - first;
    ssize_t sent = ::sendmsg(fd, &message, flags);
    if (sent < 0 && errno == EINTR) continue;
    // The room that poll reported can be gone by the time of the send, so this goes back to
    // waiting, and the window decides when to give up.
    if (sent < 0 && window != nullptr && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (sent <= 0) return false;
    if (window != nullptr) window->sent(static_cast<std::size_t>(sent));
    // Skip what went out; a piece sent in part continues from where it stopped.
    while (first < count && static_cast<std::size_t>(sent) >= vectors[first].iov_len) {
      sent -= static_cast<ssize_t>(vectors[first].iov_len);
      ++first;
    }
    // With pieces of 100 and 50 bytes and 120 sent, the loop above passes the first and leaves 20,
    // so the second resumes at its byte 20 with 30 to go.
    if (first < count) {
      vectors[first].iov_base = static_cast<std::uint8_t*>(vectors[first].iov_base) + sent;
      vectors[first].iov_len -= static_cast<std::size_t>(sent);
    }
  }
  return true;
}

bool SocketCalls::setReceiveTimeout(int fd, std::chrono::microseconds timeout) {
  const timeval value = timevalOf(timeout);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0;
}

bool SocketCalls::setSendTimeout(int fd, std::chrono::microseconds timeout) {
  const timeval value = timevalOf(timeout);
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0;
}

std::chrono::microseconds SocketCalls::sendTimeout(int fd) {
  timeval value{};
  socklen_t length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, &length) != 0) return std::chrono::microseconds(0);
  return std::chrono::seconds(value.tv_sec) + std::chrono::microseconds(value.tv_usec);
}

bool SocketCalls::setNoDelay(int fd) {
  const int enabled = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &enabled, sizeof enabled) == 0;
}

std::optional<sockaddr_storage> SocketCalls::peerAddress(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  return address;
}

std::optional<std::string> SocketCalls::peerAddressText(int fd) {
  const auto address = peerAddress(fd);
  if (!address) return std::nullopt;
  return addressText(*address);
}

std::optional<std::string> SocketCalls::addressText(const sockaddr_storage& address) {
  // Sized for the longest IPv6 text, which leaves room for any IPv4 one.
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (address.ss_family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
  } else if (address.ss_family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr;
  } else {
    return std::nullopt;
  }
  if (::inet_ntop(address.ss_family, raw, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

std::optional<std::uint16_t> SocketCalls::localPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  // The port sits in a different structure for each family, in network order. A socket that is not
  // bound yet reports port 0, not nothing.
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return std::nullopt;
}

bool SocketCalls::isLoopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto host = ntohl(reinterpret_cast<const sockaddr_in*>(&address)->sin_addr.s_addr);
    return (host >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const auto& raw = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&raw)) return true;
    return IN6_IS_ADDR_V4MAPPED(&raw) && raw.s6_addr[12] == 127;
  }
  return false;
}

std::string SocketCalls::errorText(int errorNumber) { return std::strerror(errorNumber); }

}  // namespace kestrova
