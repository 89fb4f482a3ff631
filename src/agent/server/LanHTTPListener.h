#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agent/server/LanConnectionSlots.h"
#include "agent/server/LanHTTPConnectionIO.h"
#include "agent/server/LanServerLog.h"
#include "platform/net/SocketCloser.h"
#include "platform/net/TcpListenSocket.h"
#include "platform/net/WorkerPool.h"
#include "platform/time/Clock.h"

namespace kestrova {

// The plain-HTTP listener: an IPv4 socket of its own and one accept thread. Every accepted
// connection takes a shared connection slot for its peer's address and is served on the client pool
// (one request, then the socket is closed); when no slot can be had (LanConnectionSlots) it gets the
// fixed 503 and is closed at once. An evicted connection's socket is shut down, which ends its read.
// Sockets are closed by a SocketCloser, never under bytes the peer has still to receive (while
// it holds fewer than its limit; past that, at once). Transient
// accept errors back off (10 ms doubling to 640 ms, then 1 s; reset by every accepted connection);
// any other accept error stops the listener until it is started again.
class LanHTTPListener {
 public:
  // What escapes serving one connection is logged under this key; the slot and socket still go back.
  static constexpr std::string_view connectionFailedLogKey = "lan-api-connection-failed";

  // The exact 90-byte answer to a connection that finds no free slot.
  static constexpr std::string_view overCapacityResponse =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 1\r\nConnection: close\r\n\r\n";

  struct Settings {
    std::string host;
    std::chrono::microseconds receiveTimeout = std::chrono::seconds(5);
    std::chrono::microseconds sendTimeout = std::chrono::seconds(30);
    std::chrono::microseconds overCapacitySendTimeout = std::chrono::seconds(1);
    int backlog = 128;
    bool noDelay = true;  // TCP_NODELAY on accepted sockets
    // How long, and for how many of the peer's bytes, a finished connection waits for its answer to
    // be acknowledged before its socket is closed anyway.
    std::chrono::milliseconds closeTimeout = std::chrono::seconds(10);
    std::size_t closeDiscardLimit = 4 * 1024 * 1024;
  };
  // Runs once the connection's socket is closed and its slot given back: work that must never hold a
  // slot, such as writing the request-log line.
  using AfterRelease = std::function<void()>;
  // Serves one connection; the listener closes the socket afterwards. May return an empty AfterRelease.
  using ConnectionHandler = std::function<AfterRelease(LanHTTPConnectionIO& io)>;

  // Every reference must outlive the listener. The accept back-off sleeps on `clock`.
  LanHTTPListener(Settings settings, LanConnectionSlots& slots, WorkerPool& clients, ConnectionHandler handler,
                  SocketAcceptor& acceptor, const Clock& clock, LanServerLog log);
  // Stops accepting (shuts the socket down so a blocked accept returns) and joins the accept thread.
  // Connections already handed to the client pool are finished by that pool.
  ~LanHTTPListener();

  // Stops accepting and waits for the accept thread; connections already handed to the client pool
  // keep running. Safe to call more than once.
  void stop();
  LanHTTPListener(const LanHTTPListener&) = delete;
  LanHTTPListener& operator=(const LanHTTPListener&) = delete;

  // Opens, binds and listens on `port` (0: the system chooses) and starts the accept thread. Throws
  // LanFileAPIServerError (invalidHost, socketCreateFailed, bindFailed, listenFailed), or
  // std::system_error when the accept thread cannot be started; then no socket stays open and the
  // listener is not running.
  void start(std::uint16_t port);

  bool isRunning() const;
  std::optional<std::uint16_t> lastBoundPort() const;
  std::uint64_t generation() const;
  // Finished connections whose sockets are still closing (SocketCloser).
  std::size_t connectionsClosing() const { return closer_.pending(); }

  // Breaks the listening socket under the accept loop without telling anyone, as a vanished network
  // does; the loop then stops as it does on any lasting accept error.
  void breakSocketForTesting();

  // 10 ms x 2^n for the n-th failure in a row (from 0) up to n = 6, then 1 s.
  static std::chrono::milliseconds acceptBackoff(int failuresInARow);

 private:
  void acceptLoop(int listenFd, std::uint64_t generation);
  // Wakes and joins the accept thread of `fd`, then closes `fd` (-1: joins only).
  void stopAcceptThread(int fd);
  void serveAccepted(int fd, LanConnectionSlots::Ticket ticket);

  const Settings settings_;
  LanConnectionSlots& slots_;
  WorkerPool& clients_;
  const ConnectionHandler handler_;
  SocketAcceptor& acceptor_;
  const Clock& clock_;
  const LanServerLog log_;
  SocketCloser closer_;  // outlives every work item: the client pool is drained before the listener goes

  mutable std::mutex listenerLock_;
  int socketFD_ = -1;
  bool isRunning_ = false;
  std::uint64_t generation_ = 0;
  std::optional<std::uint16_t> lastBoundPort_;
  std::thread acceptThread_;
};

}  // namespace kestrova
