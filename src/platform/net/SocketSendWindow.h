#pragma once

#include <chrono>
#include <cstddef>

namespace kestrova {

// Holds the sending on one blocking stream socket to its time-out as a rule about the peer, not about
// each call: the sending fails once one whole `timeout` has passed in which the socket could take
// none of it. A peer that stops reading is so given up one time-out after its socket stopped taking
// bytes, however the sending was split into calls. A slow peer keeps the sending going as long as
// the room it makes lets each window send something, which is what a blocking send waits for too
// (the kernel reports room only once a good part of the send buffer is free, so the few bytes a
// peer's kernel still takes in after its reader stopped do not count). The waits happen in poll,
// which sees the room as it comes, rather than in a blocking call, which reports it only when it
// returns.
//
// A window starts at restart() (and on construction) and again at every send that took bytes.
// Used by one thread at a time.
class SocketSendWindow {
 public:
  // `timeout` of zero or less: no limit, and every call below returns at once as if there were room.
  SocketSendWindow(int fd, std::chrono::microseconds timeout);
  // Puts back the socket's send time-out (as `timeout`) when blockingSendSize() changed it.
  ~SocketSendWindow();
  SocketSendWindow(const SocketSendWindow&) = delete;
  SocketSendWindow& operator=(const SocketSendWindow&) = delete;

  bool limited() const { return timeout_.count() > 0; }

  // A new sending starts: the time before it was not spent waiting for the peer.
  void restart();
  // Waits until the socket can take bytes: true then (or when it has an error for the send to
  // report), false once the window ran out without progress.
  bool awaitWritable();
  // Told after a send took `count` bytes.
  void sent(std::size_t count);

  // For a send that blocks (sendfile, splice) and cannot be told not to: waits as awaitWritable()
  // and gives how many of `wanted` bytes the socket can take now (at least 1), or 0 once the window
  // ran out. The socket's send time-out is set to what is left of the window, so that such a send
  // ends within it even where the room was misjudged.
  std::size_t blockingSendSize(std::size_t wanted);

 private:
  using Clock = std::chrono::steady_clock;
  const int fd_;
  const std::chrono::microseconds timeout_;
  Clock::time_point windowStart_;
  bool sendTimeoutChanged_ = false;
};

}  // namespace kestrova
