#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kestrova {

// Opens an IPv4 TCP listening socket: socket(), SO_REUSEADDR, bind() to a dotted IPv4 host, listen().
// A failure names the step that failed and its errno; the socket is closed before failing.
class TcpListenSocket {
 public:
  enum class Step { create, invalidHost, bind, listen };
  struct Failure {
    Step step;
    int errorNumber = 0;  // 0 for invalidHost
  };
  struct Opened {
    int fd;                                  // owned by the caller from now on
    std::optional<std::uint16_t> boundPort;  // what the system really gave (port 0 asks it to choose)
  };

  // `deferUntilData`: when above zero, the system hands a connection to accept() only once its peer
  // has sent something, or once about that long has passed without (TCP_DEFER_ACCEPT); until then
  // it costs no descriptor. Best effort: a system that refuses it accepts as usual.
  static std::variant<Opened, Failure> open(const std::string& host, std::uint16_t port, int backlog,
                                            std::chrono::seconds deferUntilData = std::chrono::seconds(0));

  // shutdown() rather than close() alone: on Linux a thread blocked in accept() is not woken by
  // close(). Then closes the descriptor. Ignores -1.
  static void shutdownAndClose(int fd);
};

// The accept() call behind a seam, so that tests can inject failures.
class SocketAcceptor {
 public:
  struct Accepted {
    int fd = -1;          // the new connection, or -1
    int errorNumber = 0;  // errno when fd is -1
  };
  virtual ~SocketAcceptor() = default;
  // Blocks until a connection arrives or the listening socket fails (or is shut down).
  virtual Accepted accept(int listenFd) = 0;
};

// True for the accept() failures that leave the listening socket usable, so an accept loop backs
// off and tries again: a connection aborted before it was taken, the process or system out of
// descriptors, buffers or memory, nothing waiting. Any other failure (EINTR aside, which is simply
// retried) ends the loop.
bool isTransientAcceptError(int errorNumber);

// accept4() with close-on-exec.
class SystemSocketAcceptor final : public SocketAcceptor {
 public:
  Accepted accept(int listenFd) override;
  static SystemSocketAcceptor& shared();
};

}  // namespace kestrova
