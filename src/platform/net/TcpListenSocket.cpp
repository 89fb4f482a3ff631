/*
 * Makes listening sockets and takes connections from them, reporting failures as values that carry
 * errno instead of throwing. open() hands the descriptor to its caller, who passes it to accept()
 * and ends with shutdownAndClose(); isTransientAcceptError() sorts the accept failures in between.
 */
#include "platform/net/TcpListenSocket.h"

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/net/SocketCalls.h"

namespace kestrova {

std::variant<TcpListenSocket::Opened, TcpListenSocket::Failure> TcpListenSocket::open(const std::string& host,
                                                                                        std::uint16_t port,
                                                                                        int backlog,
                                                                                        std::chrono::seconds deferUntilData) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failure{Step::create, errno};
  const int enabled = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &enabled, sizeof enabled);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    ::close(fd);
    return Failure{Step::invalidHost, 0};
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    return Failure{Step::bind, error};
  }
  if (deferUntilData.count() > 0) {
    const int seconds = static_cast<int>(deferUntilData.count());
    ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
  }
  if (::listen(fd, backlog) != 0) {
    const int error = errno;
    ::close(fd);
    return Failure{Step::listen, error};
  }
  return Opened{fd, SocketCalls::localPort(fd)};
}

void TcpListenSocket::shutdownAndClose(int fd) {
  // A failed accept or open leaves -1, which must not reach the system calls.
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

SocketAcceptor::Accepted SystemSocketAcceptor::accept(int listenFd) {
  // On Linux the new descriptor does not inherit O_NONBLOCK from the listening one; TLSSocket sets
  // it itself.
  const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  // EINTR is passed on like any other error, so the retry is up to the caller.
  if (fd < 0) return Accepted{-1, errno};
  return Accepted{fd, 0};
}

bool isTransientAcceptError(int errorNumber) {
  switch (errorNumber) {
    case ECONNABORTED:
    // When descriptors run out the connection stays queued, so an immediate retry would fail the
    // same way until one is freed.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN: return true;
    default: return false;
  }
}

SystemSocketAcceptor& SystemSocketAcceptor::shared() {
  // Holds no state, so threads can share it; the language makes its first construction
  // thread-safe.
  static SystemSocketAcceptor acceptor;
  return acceptor;
}

}  // namespace kestrova
