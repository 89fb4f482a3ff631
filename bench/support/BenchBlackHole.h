#pragma once

// A loopback address that never answers, for the route benchmarks' unreachable candidates.

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "BenchLoopbackListener.h"

namespace kestrova {

// A listener that never accepts, its queue filled by connects of its own: new handshakes are
// dropped, so a connect or a probe to it hears nothing.
class BenchBlackHole {
 public:
  BenchBlackHole() {
    fd_ = listenOnLoopback(0, port_);
    for (int attempt = 0; attempt < 16; ++attempt) {
      const int client = connectToLoopback(port_, false);
      fillers_.push_back(client);
      pollfd done{client, POLLOUT, 0};
      if (::poll(&done, 1, 200) == 0) break;
    }
  }
  ~BenchBlackHole() {
    for (const int client : fillers_) ::close(client);
    ::close(fd_);
  }
  BenchBlackHole(const BenchBlackHole&) = delete;
  BenchBlackHole& operator=(const BenchBlackHole&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace kestrova
