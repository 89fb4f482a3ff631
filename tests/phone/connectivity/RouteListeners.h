#pragma once

// Real listeners for route tests: an HTTP answerer on a chosen loopback address, a black hole (a
// listener whose accept queue is full, so new connections are never answered), and a count of the
// process's open descriptors.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::testing {

// A TCP socket bound to `address`:0 and listening with `backlog`; -1 when that fails.
inline int listenOn(const char* address, int backlog, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in socketAddress{};
  socketAddress.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &socketAddress.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t length = sizeof socketAddress;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&socketAddress), &length);
  port = ntohs(socketAddress.sin_port);
  return fd;
}

// Answers every request with 200 and a small JSON body, one connection at a time.
class StatusAnswerer {
 public:
  explicit StatusAnswerer(const char* address = "127.0.0.1") : address_(address) {
    fd_ = listenOn(address, 16, port_);
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~StatusAnswerer() {
    // shutdown() rather than close(): a thread blocked in accept() is not woken by close().
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::string url() const { return "http://" + address_ + ":" + std::to_string(port_); }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string head;
      char buffer[4096];
      timeval timeout{5, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      if (head.find("\r\n\r\n") != std::string::npos) {
        ++requests_;
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\nConnection: close\r\n\r\n{\"status\":\"ok\"}";
        (void)!::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      ::close(client);
    }
  }

  std::string address_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A listener whose accept queue is full: the kernel drops further handshakes, so a connect is
// neither refused nor answered until it gives up. open() widens the queue, after which connects
// complete again.
class BlackHoleListener {
 public:
  BlackHoleListener() {
    fd_ = listenOn("127.0.0.1", 0, port_);
    if (fd_ < 0) return;
    for (int attempt = 0; attempt < 16 && !full_; ++attempt) {
      const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port_);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(client);
      pollfd done{client, POLLOUT, 0};
      if (::poll(&done, 1, 200) == 0) full_ = true;
    }
  }
  ~BlackHoleListener() {
    for (const int client : fillers_) ::close(client);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0 && full_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void open() { ::listen(fd_, 128); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

// A loopback URL whose port nothing listens on: connects are refused at once.
inline std::string refusedURL(const char* address = "127.0.0.1") {
  std::uint16_t port = 0;
  const int fd = listenOn(address, 1, port);
  ::close(fd);
  return std::string("http://") + address + ":" + std::to_string(port);
}

inline std::size_t openDescriptorCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

}  // namespace kestrova::testing
