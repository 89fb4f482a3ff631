#pragma once

// Plain TCP on 127.0.0.1 for the route benchmarks: a listening socket, a connect, and a listener
// that takes every connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

namespace kestrova {

// A socket listening on 127.0.0.1 at a port the system picks, written to `port`.
inline int listenOnLoopback(int backlog, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, backlog);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// A port on 127.0.0.1 that was free a moment ago, for a server started afterwards (nginx, say).
inline std::uint16_t unusedLoopbackPort() {
  std::uint16_t port = 0;
  ::close(listenOnLoopback(1, port));
  return port;
}

// A socket connecting to 127.0.0.1:`port`; a non-blocking one returns while the handshake runs.
inline int connectToLoopback(std::uint16_t port, bool blocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

inline std::string loopbackURL(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// Accepts and closes every connection on its own thread, so that its queue never fills.
class BenchListener {
 public:
  BenchListener() {
    fd_ = listenOnLoopback(4096, port_);
    thread_ = std::thread([this] {
      for (int client; (client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(client);
    });
  }
  ~BenchListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  BenchListener(const BenchListener&) = delete;
  BenchListener& operator=(const BenchListener&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace kestrova
