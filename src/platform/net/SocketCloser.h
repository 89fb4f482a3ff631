#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace kestrova {

// Closes finished connections in an orderly way on one thread of its own, so that closing holds
// neither a serving thread nor a connection slot. For each connection it ends the sending side (the
// peer sees the end of the answer), then reads and drops what the peer still sends, and closes the
// socket at the first of: the peer closed its side, every sent byte was acknowledged with nothing
// left to read, an error, the close time-out, or more than the discard limit dropped. Closing while
// request bytes are still unread makes the kernel reset the connection and throw away answer bytes
// the peer has not received yet; waiting for the acknowledgements first keeps the answer whole.
// It holds at most `maxPending` connections: past that a connection is closed at once, so that a
// stream of peers that never acknowledge cannot use up the process's descriptors.
// Safe from any thread.
class SocketCloser {
 public:
  static constexpr std::chrono::milliseconds pollInterval{5};
  static constexpr std::size_t noDiscardLimit = std::numeric_limits<std::size_t>::max();
  // A quarter of the usual soft limit of 1024 descriptors: the LAN server's two closers together
  // hold at most half, which leaves the rest for the connections being served, the handshakes and
  // the agent's own files.
  static constexpr std::size_t defaultMaxPending = 256;

  // One connection to close: its socket, and how its sending side is ended (a plain socket shuts
  // it; TLS first says close_notify).
  class Connection {
   public:
    enum class Step {
      done,    // the sending side is ended
      again,   // the socket is full: step again once it is writable
      failed,  // nothing more can be sent: close at once
    };
    // Lets go of the socket, which closes it.
    virtual ~Connection() = default;
    virtual int fd() const = 0;
    // One step towards ending the sending side; never blocks.
    virtual Step endSending() = 0;
    // Reads and drops what the peer sent, never blocking: how many bytes were dropped (at least 1;
    // for a connection that carries a protocol of its own, as TLS, the bytes it carried), 0 once
    // the peer closed, or -1 with errno set (EAGAIN: nothing there yet). A plain socket's own bytes
    // by default.
    virtual ssize_t dropReceived(std::uint8_t* sink, std::size_t size);
    // Told when the closer goes away while this connection is still closing.
    virtual void abandon() {}
  };

  SocketCloser(std::chrono::milliseconds closeTimeout, std::size_t discardLimit = noDiscardLimit,
               std::string threadName = "lan-api.close", std::size_t maxPending = defaultMaxPending);
  // Closes every connection still waiting at once and joins the thread.
  ~SocketCloser();
  SocketCloser(const SocketCloser&) = delete;
  SocketCloser& operator=(const SocketCloser&) = delete;

  // Takes the connection over and returns at once; its first step of ending the sending side is
  // taken here, so that the peer learns of the end without waiting for the closer's thread. With
  // `maxPending` connections closing already, it is let go of (closed) right after that step.
  // `stillToCome`: bytes the peer is known to be sending yet (the rest of a request body that was
  // refused unread), counted as dropReceived() counts them: the socket is not closed for want of
  // bytes to read until that many were dropped (within the close time-out and the discard limit), so that a peer that sends its whole
  // request before it reads gets the answer rather than a reset.
  void close(std::unique_ptr<Connection> connection, std::size_t stillToCome = 0);
  // The same for a plain socket, whose sending side is shut: the caller must not use or close it
  // any more.
  void close(int fd, std::size_t stillToCome = 0);

  // Connections still closing.
  std::size_t pending() const;

 private:
  struct Closing {
    std::unique_ptr<Connection> connection;
    std::chrono::steady_clock::time_point deadline;
    bool sendingEnded = false;
    std::size_t discarded = 0;
    std::size_t stillToCome = 0;
  };
  void run();
  // One round for one connection; true when it may be closed now.
  bool advance(Closing& closing, std::chrono::steady_clock::time_point now) const;

  const std::chrono::milliseconds closeTimeout_;
  const std::size_t discardLimit_;
  const std::size_t maxPending_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::vector<Closing> incoming_;
  std::size_t pending_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kestrova
