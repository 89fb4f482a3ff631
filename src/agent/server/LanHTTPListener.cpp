#include "agent/server/LanHTTPListener.h"

#include <cerrno>
#include <exception>
#include <string>
#include <system_error>
#include <variant>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/server/LanFileAPIServerError.h"
#include "agent/server/LanRequestLog.h"
#include "agent/server/LanSlotTrackingConnectionIO.h"
#include "agent/server/LanSocketConnectionIO.h"
#include "platform/net/SocketCalls.h"

namespace kestrova {

LanHTTPListener::LanHTTPListener(Settings settings, LanConnectionSlots& slots, WorkerPool& clients,
                                 ConnectionHandler handler, SocketAcceptor& acceptor, const Clock& clock,
                                 LanServerLog log)
    : settings_(std::move(settings)),
      slots_(slots),
      clients_(clients),
      handler_(std::move(handler)),
      acceptor_(acceptor),
      clock_(clock),
      log_(std::move(log)),
      closer_(settings_.closeTimeout, settings_.closeDiscardLimit) {}

LanHTTPListener::~LanHTTPListener() { stop(); }

void LanHTTPListener::stop() {
  int fd = -1;
  {
    std::lock_guard guard(listenerLock_);
    ++generation_;
    isRunning_ = false;
    fd = socketFD_;
    socketFD_ = -1;
  }
  stopAcceptThread(fd);
}

void LanHTTPListener::stopAcceptThread(int fd) {
  // Shutting the socket down wakes the accept; it is closed only once the thread has left accept,
  // so the number cannot be handed to another socket while the old loop may still accept on it.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  if (fd >= 0) ::close(fd);
}

std::chrono::milliseconds LanHTTPListener::acceptBackoff(int failuresInARow) {
  if (failuresInARow < 0) failuresInARow = 0;
  if (failuresInARow > 6) return std::chrono::seconds(1);
  return std::chrono::milliseconds(10LL << failuresInARow);
}

void LanHTTPListener::start(std::uint16_t port) {
  const auto opened = TcpListenSocket::open(settings_.host, port, settings_.backlog);
  if (const auto* failure = std::get_if<TcpListenSocket::Failure>(&opened)) {
    const std::string reason = SocketCalls::errorText(failure->errorNumber);
    switch (failure->step) {
      case TcpListenSocket::Step::create: throw LanFileAPIServerError::socketCreateFailed(reason);
      case TcpListenSocket::Step::invalidHost: throw LanFileAPIServerError::invalidHost(settings_.host);
      case TcpListenSocket::Step::bind: throw LanFileAPIServerError::bindFailed(settings_.host, port, reason);
      case TcpListenSocket::Step::listen: throw LanFileAPIServerError::listenFailed(reason);
    }
  }
  const auto& socket = std::get<TcpListenSocket::Opened>(opened);

  // A listener started again replaces the previous generation: its loop ends once accept returns.
  int previousFD = -1;
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(listenerLock_);
    previousFD = socketFD_;
    generation = ++generation_;
    socketFD_ = socket.fd;
    isRunning_ = true;
    lastBoundPort_ = socket.boundPort;
  }
  stopAcceptThread(previousFD);
  try {
    acceptThread_ = std::thread([this, fd = socket.fd, generation] {
      pthread_setname_np(pthread_self(), "lan-api.accept");
      acceptLoop(fd, generation);
    });
  } catch (const std::system_error& error) {
    // Nothing would accept on the socket: it is not left listening.
    {
      std::lock_guard guard(listenerLock_);
      ++generation_;
      isRunning_ = false;
      socketFD_ = -1;
    }
    ::close(socket.fd);
    throw std::system_error(error.code(), "cannot start the LAN API's accept thread");
  }
}

void LanHTTPListener::breakSocketForTesting() {
  std::lock_guard guard(listenerLock_);
  if (socketFD_ >= 0) ::shutdown(socketFD_, SHUT_RDWR);
}

bool LanHTTPListener::isRunning() const {
  std::lock_guard guard(listenerLock_);
  return isRunning_;
}

std::optional<std::uint16_t> LanHTTPListener::lastBoundPort() const {
  std::lock_guard guard(listenerLock_);
  return lastBoundPort_;
}

std::uint64_t LanHTTPListener::generation() const {
  std::lock_guard guard(listenerLock_);
  return generation_;
}

void LanHTTPListener::acceptLoop(int listenFd, std::uint64_t generation) {
  int failuresInARow = 0;
  for (;;) {
    {
      std::lock_guard guard(listenerLock_);
      if (!isRunning_ || generation_ != generation) return;
    }
    const auto accepted = acceptor_.accept(listenFd);
    if (accepted.fd >= 0) {
      failuresInARow = 0;
      if (settings_.noDelay) SocketCalls::setNoDelay(accepted.fd);
      SocketCalls::setReceiveTimeout(accepted.fd, settings_.receiveTimeout);
      SocketCalls::setSendTimeout(accepted.fd, settings_.sendTimeout);
      // Evicting wakes the connection's blocked read; the descriptor stays open until its slot is back.
      const auto ticket = slots_.take(LanRequestLog::peerAddress(accepted.fd).value_or(""),
                                      [fd = accepted.fd] { ::shutdown(fd, SHUT_RDWR); });
      if (!ticket) {
        SocketCalls::setSendTimeout(accepted.fd, settings_.overCapacitySendTimeout);
        SocketCalls::sendAll(accepted.fd, ByteView(reinterpret_cast<const std::uint8_t*>(overCapacityResponse.data()),
                                                   overCapacityResponse.size()));
        closer_.close(accepted.fd);
        continue;
      }
      serveAccepted(accepted.fd, *ticket);
      continue;
    }
    if (accepted.errorNumber == EINTR) continue;
    if (isTransientAcceptError(accepted.errorNumber)) {
      clock_.sleepFor(acceptBackoff(failuresInARow));
      ++failuresInARow;
      continue;
    }
    bool stoppedUnexpectedly = false;
    {
      std::lock_guard guard(listenerLock_);
      if (generation_ == generation) {
        isRunning_ = false;
        stoppedUnexpectedly = true;
      }
    }
    if (stoppedUnexpectedly && log_) {
      log_("lan-api-accept-stopped", "LAN API listener stopped: " + SocketCalls::errorText(accepted.errorNumber));
    }
    return;
  }
}

void LanHTTPListener::serveAccepted(int fd, LanConnectionSlots::Ticket ticket) {
  try {
    clients_.submit([this, fd, ticket] {
      // Whatever went wrong with this one request, the slot and the socket must be given back.
      std::optional<std::string> failure;
      AfterRelease afterRelease;
      std::size_t bodyLeftUnread = 0;
      try {
        LanSocketConnectionIO socketIO(fd);
        LanSlotTrackingConnectionIO io(socketIO, slots_, ticket);
        afterRelease = handler_(io);
        bodyLeftUnread = socketIO.bodyLeftUnread();
      } catch (const std::exception& error) {
        failure = error.what();
      } catch (...) {
        failure = "unknown error";
      }
      if (failure && log_) log_(connectionFailedLogKey, "LAN API connection failed: " + *failure);
      // The slot goes back before the closer may close the descriptor, whose number another socket
      // may then get: an eviction must never shut that one down.
      slots_.giveBack(ticket);
      closer_.close(fd, bodyLeftUnread);
      if (afterRelease) afterRelease();
    });
  } catch (const std::system_error&) {
    slots_.giveBack(ticket);
    ::close(fd);  // no thread to serve it: the peer sees the connection close
  }
}

}  // namespace kestrova
