#include "phone/connectivity/DirectTCPReachabilityProbe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>

#include "phone/connectivity/Seconds.h"
#include "platform/files/FileDescriptor.h"
#include "platform/net/URLComponents.h"

namespace kestrova {
namespace {

std::optional<std::uint16_t> portOf(const URLComponents& parts) {
  if (parts.port && !parts.port->empty()) {
    if (parts.port->size() > 5) return std::nullopt;
    unsigned long value = 0;
    for (const char digit : *parts.port) {
      if (!std::isdigit(static_cast<unsigned char>(digit))) return std::nullopt;
      value = value * 10 + static_cast<unsigned long>(digit - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
  }
  std::string scheme = parts.scheme;
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "https" ? 443 : 80;
}

// A socket connecting without blocking to the first address the host resolves to; its connect
// either completed, failed, or is in progress. Invalid when nothing could be started.
struct Attempt {
  FileDescriptor socket;
  bool connected = false;
};

Attempt startConnect(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    // AI_ADDRCONFIG hides loopback-only families on a machine without other addresses; ask again
    // without it.
    hints.ai_flags = AI_NUMERICSERV;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) return {};
  }
  Attempt attempt;
  attempt.socket = FileDescriptor(::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (attempt.socket.valid()) {
    const int result = ::connect(attempt.socket.get(), found->ai_addr, found->ai_addrlen);
    if (result == 0) {
      attempt.connected = true;
    } else if (errno != EINPROGRESS) {
      attempt.socket.reset();
    }
  }
  ::freeaddrinfo(found);
  return attempt;
}

}  // namespace

bool DirectTCPReachabilityProbe::racingProbe(const std::string& url, double timeoutSeconds, std::stop_token stop) {
  const auto parts = URLComponents::parse(url);
  if (!parts || !parts->host || parts->decodedHost().empty()) return false;
  const auto port = portOf(*parts);
  if (!port) return false;
  if (stop.stop_requested()) return false;

  const auto deadline = std::chrono::steady_clock::now() + connectivity::microsecondsOf(std::min(timeoutSeconds, 1e6));
  const FileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return false;
  // Registered before connecting, so a stop at any later moment wakes the poll below.
  const std::stop_callback onStop(stop, [fd = wake.get()] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  if (stop.stop_requested()) return false;

  const Attempt attempt = startConnect(parts->decodedHost(), *port);
  if (!attempt.socket.valid()) return false;
  if (attempt.connected) return true;

  pollfd watched[2] = {{attempt.socket.get(), POLLOUT, 0}, {wake.get(), POLLIN, 0}};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int ready = ::poll(watched, 2, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1 << 30)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    if (watched[1].revents != 0) return false;
    if (watched[0].revents != 0) {
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(attempt.socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
      return error == 0;
    }
  }
}

}  // namespace kestrova
