#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net/TLSSocket.h"

namespace kestrova {

// Closes finished TLS connections in an orderly way on one thread of its own, so that closing holds
// no serving thread: it sends close_notify and shuts the write side, then reads and drops what the
// peer still sends, and lets go of the connection (closing its socket) at the first of: the peer
// closed its side, every sent byte was acknowledged, an error, or the close time-out. Closing the
// socket earlier could make the kernel reset the connection and throw away answer bytes the peer has
// not read yet. Safe to use from any thread.
class TLSConnectionCloser {
 public:
  static constexpr std::chrono::milliseconds pollInterval{5};

  explicit TLSConnectionCloser(std::chrono::milliseconds closeTimeout = std::chrono::seconds(10));
  // Lets go of every connection still closing at once and joins the thread.
  ~TLSConnectionCloser();
  TLSConnectionCloser(const TLSConnectionCloser&) = delete;
  TLSConnectionCloser& operator=(const TLSConnectionCloser&) = delete;

  // Takes the connection over and returns at once. The caller must not use it any more.
  void close(std::shared_ptr<TLSSocket> connection);

  // Connections still closing.
  std::size_t pending() const;

 private:
  struct Closing {
    std::shared_ptr<TLSSocket> connection;
    std::chrono::steady_clock::time_point deadline;
    bool writeSideClosed = false;
  };
  void run();
  // One round for one connection; true when it is done with.
  static bool advance(Closing& closing, std::chrono::steady_clock::time_point now);

  const std::chrono::milliseconds closeTimeout_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::vector<Closing> incoming_;
  std::size_t pending_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kestrova
