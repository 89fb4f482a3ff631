#include "agent/server/LanTLSListener.h"

#include <cerrno>
#include <variant>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/server/LanFileAPIServerError.h"
#include "platform/net/SocketCalls.h"

namespace kestrova {

LanTLSListener::LanTLSListener(std::string host, SocketAcceptor& acceptor, const Clock& clock)
    : host_(std::move(host)), acceptor_(acceptor), clock_(clock) {}

LanTLSListener::~LanTLSListener() {
  cancel();
  if (acceptThread_.joinable()) {
    if (acceptThread_.get_id() == std::this_thread::get_id()) {
      acceptThread_.detach();  // only when the last owner lets go from inside a handler
    } else {
      acceptThread_.join();
    }
  }
  if (socketFD_ >= 0) ::close(socketFD_);
}

void LanTLSListener::open(std::uint16_t port) {
  // A TLS client speaks first, and at once. Handing over a connection only once its ClientHello is
  // there keeps silent ones from ever taking a handshake place from a client that talks: otherwise a
  // phone's connection is silent too between its accept and its ClientHello, and peers that churn
  // silent connections faster than that push it out. The system holds silent connections for about
  // 3 s (two SYN-ACK resends), far longer than any phone takes to send its ClientHello, then hands
  // them over as usual. It holds them in the listen queue, so that is as long as it allows: past
  // it, new connections bypass the deferral.
  const auto opened = TcpListenSocket::open(host_, port, SOMAXCONN, std::chrono::seconds(3));
  if (const auto* failure = std::get_if<TcpListenSocket::Failure>(&opened)) {
    const std::string reason = SocketCalls::errorText(failure->errorNumber);
    switch (failure->step) {
      case TcpListenSocket::Step::create: throw LanFileAPIServerError::socketCreateFailed(reason);
      case TcpListenSocket::Step::invalidHost: throw LanFileAPIServerError::invalidHost(host_);
      case TcpListenSocket::Step::bind: throw LanFileAPIServerError::bindFailed(host_, port, reason);
      case TcpListenSocket::Step::listen: throw LanFileAPIServerError::listenFailed(reason);
    }
  }
  const auto& socket = std::get<TcpListenSocket::Opened>(opened);
  std::lock_guard guard(lock_);
  socketFD_ = socket.fd;
  boundPort_ = socket.boundPort;
}

void LanTLSListener::run(StateHandler stateHandler, ConnectionHandler connectionHandler) {
  stateHandler_ = std::move(stateHandler);
  connectionHandler_ = std::move(connectionHandler);
  acceptThread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "lan-api.tls");
    acceptLoop();
  });
}

void LanTLSListener::cancel() {
  {
    // Shut down only: the descriptor stays ours until the accept thread has been joined, so its
    // number cannot be handed to another socket while the loop may still call accept() on it.
    std::lock_guard guard(lock_);
    cancelled_ = true;
    if (socketFD_ >= 0) ::shutdown(socketFD_, SHUT_RDWR);
  }
  // A listener that never ran has no handler and nobody waiting for its events.
  if (stateHandler_) std::call_once(cancelledReported_, [this] { stateHandler_(State::cancelled); });
}

void LanTLSListener::breakSocketForTesting() {
  std::lock_guard guard(lock_);
  if (socketFD_ >= 0 && !cancelled_) ::shutdown(socketFD_, SHUT_RDWR);
}

void LanTLSListener::acceptLoop() {
  int listenFd = -1;
  {
    std::lock_guard guard(lock_);
    listenFd = socketFD_;
  }
  if (listenFd < 0 || cancelled_) return;
  stateHandler_(State::ready);
  int failuresInARow = 0;
  for (;;) {
    const auto accepted = acceptor_.accept(listenFd);
    if (cancelled_) {
      if (accepted.fd >= 0) ::close(accepted.fd);
      return;
    }
    if (accepted.fd >= 0) {
      failuresInARow = 0;
      connectionHandler_(accepted.fd);
      continue;
    }
    if (accepted.errorNumber == EINTR) continue;
    if (isTransientAcceptError(accepted.errorNumber)) {
      clock_.sleepFor(LanHTTPListener::acceptBackoff(failuresInARow));
      ++failuresInARow;
      continue;
    }
    stateHandler_(State::failed);
    cancel();
    return;
  }
}

}  // namespace kestrova
