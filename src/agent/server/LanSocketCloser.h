#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrova {

// Closes finished plain connections in an orderly way on one thread of its own, so that closing holds
// neither a serving thread nor a connection slot. It shuts the write side at once (the peer sees the
// end of the answer), then reads and drops what the peer still sends, and closes the socket at the
// first of: the peer closed its side, every sent byte was acknowledged with nothing left to read, an
// error, the close time-out, or more than the discard limit dropped. Closing while request bytes are
// still unread makes the kernel reset the connection and throw away answer bytes the peer has not
// received yet; waiting for the acknowledgements first keeps the answer whole. Safe from any thread.
class LanSocketCloser {
 public:
  static constexpr std::chrono::milliseconds pollInterval{5};

  LanSocketCloser(std::chrono::milliseconds closeTimeout, std::size_t discardLimit);
  // Closes every socket still waiting at once and joins the thread.
  ~LanSocketCloser();
  LanSocketCloser(const LanSocketCloser&) = delete;
  LanSocketCloser& operator=(const LanSocketCloser&) = delete;

  // Takes the socket over and returns at once: the caller must not use or close it any more.
  void close(int fd);

  // Sockets still closing.
  std::size_t pending() const;

 private:
  struct Closing {
    int fd = -1;
    std::chrono::steady_clock::time_point deadline;
    std::size_t discarded = 0;
  };
  void run();
  // One round for one socket; true when it may be closed now.
  bool advance(Closing& closing, std::chrono::steady_clock::time_point now) const;

  const std::chrono::milliseconds closeTimeout_;
  const std::size_t discardLimit_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::vector<Closing> incoming_;
  std::size_t pending_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kestrova
