#include "platform/net/SocketSendWindow.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace kestrova {
namespace {

void applySendTimeout(int fd, std::chrono::microseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000);
  value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

}  // namespace

SocketSendWindow::SocketSendWindow(int fd, std::chrono::microseconds timeout) : fd_(fd), timeout_(timeout) {
  restart();
}

SocketSendWindow::~SocketSendWindow() {
  if (sendTimeoutChanged_) applySendTimeout(fd_, timeout_);
}

void SocketSendWindow::restart() { windowStart_ = Clock::now(); }

void SocketSendWindow::sent(std::size_t count) {
  if (count > 0) windowStart_ = Clock::now();
}

bool SocketSendWindow::awaitWritable() {
  if (!limited()) return true;
  for (;;) {
    const auto left = windowStart_ + timeout_ - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    pollfd entry{fd_, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    if (ready > 0) return true;  // room, or an error the send will report
    if (ready < 0 && errno != EINTR) return true;
  }
}

std::size_t SocketSendWindow::blockingSendSize(std::size_t wanted) {
  if (!limited() || wanted == 0) return wanted;
  if (!awaitWritable()) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(windowStart_ + timeout_ - Clock::now());
  // At least a millisecond: a zero send time-out would mean none at all.
  applySendTimeout(fd_, std::max(left, std::chrono::microseconds(1000)));
  sendTimeoutChanged_ = true;

  // The kernel takes bytes while what it holds for the socket stays below its send buffer.
  std::uint32_t memory[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof memory;
  if (::getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, memory, &length) != 0 || length < sizeof memory) return wanted;
  const std::uint32_t buffer = memory[SK_MEMINFO_SNDBUF];
  const std::uint32_t held = memory[SK_MEMINFO_WMEM_QUEUED];
  // Half of it: what the kernel holds per byte sent can be well above one byte (spliced pages), and a
  // send asked for more than fits waits out the rest of the window in the kernel.
  const std::size_t room = buffer > held ? (buffer - held) / 2 : 0;
  return std::clamp<std::size_t>(room, 1, wanted);
}

}  // namespace kestrova
