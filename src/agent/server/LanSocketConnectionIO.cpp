/*
 * Reads and writes one accepted socket within time limits. Each read first passes waitForBytes(),
 * which polls only when a read deadline is set, and then makes the receive; a wait that runs out
 * gives no value and attempts no receive. Both write methods share one send window built from the
 * socket's send time-out.
 */
#include "agent/server/LanSocketConnectionIO.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <sys/time.h>

#include "agent/server/LanRequestLog.h"
#include "platform/net/SocketCalls.h"

namespace kestrova {

std::optional<Bytes> LanSocketConnectionIO::read(std::size_t maxLength) {
  if (!waitForBytes()) return std::nullopt;
  return SocketCalls::receiveSome(fd_, maxLength);
}

std::optional<std::size_t> LanSocketConnectionIO::readInto(std::uint8_t* into, std::size_t maxLength) {
  if (!waitForBytes()) return std::nullopt;
  return SocketCalls::receiveInto(fd_, into, maxLength);
}

// Stores a fixed point in time, so all reads until the next call draw on the same allowance;
// passing nothing removes the limit.
void LanSocketConnectionIO::setReadTimeLeft(std::optional<std::chrono::microseconds> left) {
  readDeadline_.reset();
  if (left) readDeadline_ = std::chrono::steady_clock::now() + *left;
}

bool LanSocketConnectionIO::waitForBytes() {
  // Without a deadline the receive itself does the waiting, under the socket's own time-out.
  if (!readDeadline_) return true;
  // The wait a receive would make, cut to the time left: nothing readable by then is a time-out.
  const auto until = receiveTimeout_ > std::chrono::microseconds::zero()
                         ? std::min(*readDeadline_, std::chrono::steady_clock::now() + receiveTimeout_)
                         : *readDeadline_;
  // With 2 s left and a 30 s receive time-out the wait ends after 2 s. The end is fixed before the
  // loop, so interrupted polls do not extend it.
  for (;;) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // Readable, closed or shut down by an eviction: the receive tells which.
    pollfd entry{fd_, POLLIN, 0};
    // Rounded up: 300 microseconds cut to 0 ms would make poll return at once and the loop spin
    // until the time is up.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the receive reports the socket's error
  }
}

bool LanSocketConnectionIO::write(ByteView bytes) {
  const ByteView pieces[] = {bytes};
  return SocketCalls::sendAll(fd_, pieces, sendWindow_);
}

bool LanSocketConnectionIO::writePieces(std::span<const ByteView> pieces) {
  return SocketCalls::sendAll(fd_, pieces, sendWindow_);
}

namespace {

// SO_RCVTIMEO as set; zero when there is none or it cannot be read.
std::chrono::microseconds receiveTimeoutOf(int fd) {
  timeval timeout{};
  socklen_t length = sizeof timeout;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length) != 0) return {};
  return std::chrono::seconds(timeout.tv_sec) + std::chrono::microseconds(timeout.tv_usec);
}

}  // namespace

LanSocketConnectionIO::LanSocketConnectionIO(int fd)
    : fd_(fd),
      peer_(SocketCalls::peerAddress(fd)),
      receiveTimeout_(receiveTimeoutOf(fd)),
      sendWindow_(fd, SocketCalls::sendTimeout(fd)) {}

std::optional<std::string> LanSocketConnectionIO::remoteAddress() {
  if (!peer_) return std::nullopt;
  const auto text = SocketCalls::addressText(*peer_);
  if (!text) return std::nullopt;
  return LanRequestLog::normalizedIP(*text);
}

// A peer whose address could not be read counts as not loopback.
bool LanSocketConnectionIO::peerIsLoopback() const { return peer_ && SocketCalls::isLoopback(*peer_); }

}  // namespace kestrova
