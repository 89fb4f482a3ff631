#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/server/LanTLSTestSupport.h"

namespace kestrova::testing {

// One connection from each of the given loopback addresses that never sends a request: silent from
// its first byte on (silentTCP: not even a TLS ClientHello), or silent once its TLS handshake is done
// (idleTLS). Whenever the server ends one, its address connects again at once, so the pressure never
// lets up. Runs on a thread of its own until destroyed.
class ChurningPeers {
 public:
  enum class Kind { silentTCP, idleTLS };

  ChurningPeers(std::uint16_t port, Kind kind, const std::vector<std::string>& addresses)
      : port_(port), kind_(kind) {
    for (const auto& address : addresses) peers_.push_back(Peer{address, -1, nullptr});
    thread_ = std::thread([this] { run(); });
  }
  ~ChurningPeers() {
    stopping_ = true;
    thread_.join();
    for (auto& peer : peers_) close(peer);
  }
  ChurningPeers(const ChurningPeers&) = delete;
  ChurningPeers& operator=(const ChurningPeers&) = delete;

  // Connections made so far, the first one of each address included.
  int connections() const { return connections_.load(); }
  // Connections that the server ended.
  int ended() const { return ended_.load(); }

  static std::vector<std::string> addresses(int count) {
    std::vector<std::string> all;
    for (int index = 0; index < count; ++index) {
      all.push_back("127.0." + std::to_string(10 + index / 250) + "." + std::to_string(1 + index % 250));
    }
    return all;
  }

 private:
  struct Peer {
    std::string address;
    int fd = -1;
    std::unique_ptr<TLSTestClient> tls;
  };

  void run() {
    for (auto& peer : peers_) {
      if (stopping_) return;
      open(peer);
    }
    std::vector<pollfd> polled;
    while (!stopping_) {
      polled.clear();
      for (const auto& peer : peers_) polled.push_back(pollfd{peer.fd, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), 20) < 0 && errno != EINTR) return;
      for (std::size_t index = 0; index < peers_.size() && !stopping_; ++index) {
        Peer& peer = peers_[index];
        if (peer.fd >= 0 && (polled[index].revents == 0 || !endedByServer(peer.fd))) continue;
        if (peer.fd >= 0) ++ended_;
        close(peer);
        open(peer);
      }
    }
  }

  // Reads what is there without waiting; true once the server has closed. Whatever a TLS peer is
  // sent (session tickets, close_notify) is dropped unread: it never speaks again.
  static bool endedByServer(int fd) {
    char buffer[4096];
    for (;;) {
      const auto got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0) return true;
      if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
  }

  void open(Peer& peer) {
    if (kind_ == Kind::idleTLS) {
      peer.tls = std::make_unique<TLSTestClient>();
      if (peer.tls->connect(port_, std::chrono::seconds(5), peer.address.c_str())) {
        peer.fd = peer.tls->fd();
        ++connections_;
      } else {
        peer.tls.reset();
      }
      return;
    }
    peer.fd = TLSTestClient::connectTCP(port_, peer.address.c_str());
    if (peer.fd >= 0) ++connections_;
  }

  static void close(Peer& peer) {
    if (peer.tls) {
      peer.tls.reset();  // closes the descriptor
    } else if (peer.fd >= 0) {
      ::close(peer.fd);
    }
    peer.fd = -1;
  }

  const std::uint16_t port_;
  const Kind kind_;
  std::vector<Peer> peers_;  // the thread's alone until it ends
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> ended_{0};
  std::thread thread_;
};

}  // namespace kestrova::testing
