#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/server/LanTLSTestSupport.h"

namespace kestrova::testing {

// Connections from the given loopback addresses (`perAddress` from each) that never send a request:
//   - silentTCP: not a byte, not even a TLS ClientHello;
//   - oneByte: the first byte of a TLS record (0x16), then nothing;
//   - dribbledClientHello: a real ClientHello, one byte every 50 ms (the server gives up first);
//   - idleTLS: silent once their TLS handshake is done;
//   - replayedClientHello: the same recorded ClientHello on every connection, then nothing.
// Whenever the server ends one, it connects again at once, so the pressure never lets up. Runs on
// a thread of its own until destroyed.
class ChurningPeers {
 public:
  enum class Kind { silentTCP, oneByte, dribbledClientHello, idleTLS, replayedClientHello };
  static constexpr std::chrono::milliseconds dribblePause{50};

  // `recorded`: the replayed ClientHello's records.
  ChurningPeers(std::uint16_t port, Kind kind, const std::vector<std::string>& addresses, int perAddress = 1,
                std::string recorded = {})
      : port_(port),
        kind_(kind),
        clientHello_(kind == Kind::dribbledClientHello ? clientHelloRecords() : std::move(recorded)) {
    for (const auto& address : addresses) {
      for (int index = 0; index < perAddress; ++index) peers_.push_back(Peer{address});
    }
    thread_ = std::thread([this] { run(); });
  }
  ~ChurningPeers() {
    stopping_ = true;
    thread_.join();
    for (auto& peer : peers_) close(peer);
  }
  ChurningPeers(const ChurningPeers&) = delete;
  ChurningPeers& operator=(const ChurningPeers&) = delete;

  // Connections made so far, the first one of each peer included.
  int connections() const { return connections_.load(); }
  // Connections that the server ended.
  int ended() const { return ended_.load(); }
  int peers() const { return static_cast<int>(peers_.size()); }

  static std::vector<std::string> addresses(int count) {
    std::vector<std::string> all;
    for (int index = 0; index < count; ++index) {
      all.push_back("127.0." + std::to_string(10 + index / 250) + "." + std::to_string(1 + index % 250));
    }
    return all;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Peer {
    std::string address;
    int fd = -1;
    std::unique_ptr<TLSTestClient> tls;
    std::size_t dribbled = 0;  // bytes of the ClientHello sent so far
    Clock::time_point nextByteAt;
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
      if (::poll(polled.data(), polled.size(), 10) < 0 && errno != EINTR) return;
      const auto now = Clock::now();
      for (std::size_t index = 0; index < peers_.size() && !stopping_; ++index) {
        Peer& peer = peers_[index];
        const bool endedHere = peer.fd >= 0 && polled[index].revents != 0 && endedByServer(peer.fd);
        if (peer.fd >= 0 && !endedHere) {
          dribble(peer, now);
          continue;
        }
        if (endedHere) ++ended_;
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

  void dribble(Peer& peer, Clock::time_point now) {
    if (kind_ != Kind::dribbledClientHello || peer.dribbled >= clientHello_.size() || now < peer.nextByteAt) return;
    if (::send(peer.fd, clientHello_.data() + peer.dribbled, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++peer.dribbled;
    peer.nextByteAt = now + dribblePause;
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
    if (peer.fd < 0) return;
    ++connections_;
    peer.dribbled = 0;
    if (kind_ == Kind::oneByte) {
      const char recordType = 0x16;
      ::send(peer.fd, &recordType, 1, MSG_NOSIGNAL);
    } else if (kind_ == Kind::replayedClientHello) {
      ::send(peer.fd, clientHello_.data(), clientHello_.size(), MSG_NOSIGNAL);
    }
    dribble(peer, Clock::now());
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
  const std::string clientHello_;
  std::vector<Peer> peers_;  // the thread's alone until it ends
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> ended_{0};
  std::thread thread_;
};

}  // namespace kestrova::testing
