/*
 * Adapts a shared TLS socket to blocking reads and writes, each call given the same timeout. A
 * timeout cancels the connection, and finish() uses that state to choose between handing it to the
 * closer and just dropping it. Once finished, connection_ is null and later calls return empty or
 * false.
 */
#include "agent/server/LanNWConnectionIO.h"

#include "agent/server/LanRequestLog.h"
#include "platform/net/SocketCalls.h"

namespace kestrova {

LanNWConnectionIO::LanNWConnectionIO(std::shared_ptr<TLSSocket> connection, std::chrono::microseconds timeout,
                                     std::string transportName, bool isSecureTransport, TLSConnectionCloser& closer)
    : connection_(std::move(connection)),
      timeout_(timeout),
      transportName_(std::move(transportName)),
      isSecureTransport_(isSecureTransport),
      closer_(closer) {}

LanNWConnectionIO::~LanNWConnectionIO() { finish(); }

// An empty result covers a finished connection, a timeout and every other outcome but done; the
// caller cannot tell them apart.
std::optional<Bytes> LanNWConnectionIO::read(std::size_t maxLength) {
  if (!connection_) return std::nullopt;
  auto received = connection_->receiveSome(maxLength, timeout_);
  if (received.outcome == TLSSocket::Outcome::done) return std::move(received.bytes);
  if (received.outcome == TLSSocket::Outcome::timedOut) connection_->cancel();
  return std::nullopt;
}

bool LanNWConnectionIO::write(ByteView bytes) {
  if (!connection_) return false;
  const auto outcome = connection_->sendAll(bytes, timeout_);
  if (outcome == TLSSocket::Outcome::timedOut) connection_->cancel();
  return outcome == TLSSocket::Outcome::done;
}

std::optional<std::string> LanNWConnectionIO::remoteAddress() {
  if (!connection_) return std::nullopt;
  return LanRequestLog::peerAddress(connection_->fd());
}

bool LanNWConnectionIO::peerIsLoopback() const {
  if (!connection_) return false;
  const auto address = connection_->peerAddress();
  // A peer whose address cannot be read counts as not loopback.
  return address && SocketCalls::isLoopback(*address);
}

// Repeated calls do nothing, so the destructor may follow an explicit finish(); the closer must
// outlive this object.
void LanNWConnectionIO::finish() {
  if (!connection_) return;
  // A cancelled connection has nothing left to say; its socket closes with the last reference.
  if (!connection_->isCancelled()) closer_.close(connection_);
  connection_.reset();
}

}  // namespace kestrova
