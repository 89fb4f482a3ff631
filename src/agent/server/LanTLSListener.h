#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/server/LanHTTPListener.h"
#include "platform/net/TcpListenSocket.h"

namespace kestrova {

// The listening half of the HTTPS side: an IPv4 socket of its own and one accept thread that hands
// every accepted socket on, before any TLS byte is read. Reports its state the way the server tracks
// it: ready once accepting, failed when accept breaks for good (the listener then cancels itself),
// cancelled when it stops. A connection is handed on once its client has sent something (its
// ClientHello), or after about 3 s of silence. One object is one listener generation: a
// restart makes a new one.
class LanTLSListener {
 public:
  enum class State { ready, failed, cancelled };
  // Runs on the accept thread, or on the thread that calls cancel().
  using StateHandler = std::function<void(State state)>;
  // Takes ownership of the accepted socket. Must return quickly: the accept thread waits for it.
  using ConnectionHandler = std::function<void(int fd)>;

  // `acceptor` and `clock` (on which the accept back-off sleeps) must outlive the listener.
  LanTLSListener(std::string host, SocketAcceptor& acceptor, const Clock& clock);
  // Cancels and joins the accept thread.
  ~LanTLSListener();
  LanTLSListener(const LanTLSListener&) = delete;
  LanTLSListener& operator=(const LanTLSListener&) = delete;

  // Binds and listens on `port` (0: the system chooses). Throws LanFileAPIServerError (invalidHost,
  // socketCreateFailed, bindFailed, listenFailed); then nothing stays open.
  void open(std::uint16_t port);
  // Starts the accept thread on the opened socket; its first act is to report ready. Throws
  // std::system_error when the thread cannot be started.
  void run(StateHandler stateHandler, ConnectionHandler connectionHandler);
  // Stops accepting and reports cancelled (once). Safe to call more than once and from any thread,
  // the accept thread included.
  void cancel();

  std::optional<std::uint16_t> boundPort() const { return boundPort_; }

  // Breaks the listening socket under the accept loop without telling anyone, as a vanished network
  // does; the loop then reports failure.
  void breakSocketForTesting();

 private:
  void acceptLoop();

  const std::string host_;
  SocketAcceptor& acceptor_;
  const Clock& clock_;
  StateHandler stateHandler_;
  ConnectionHandler connectionHandler_;

  std::mutex lock_;
  int socketFD_ = -1;
  std::atomic<bool> cancelled_{false};
  std::once_flag cancelledReported_;
  std::optional<std::uint16_t> boundPort_;
  std::thread acceptThread_;
};

}  // namespace kestrova
