#include "agent/server/LanTLSConnectionIO.h"

#include <algorithm>
#include <memory>

#include "agent/server/LanRequestLog.h"
#include "platform/net/SocketCalls.h"

namespace kestrova {

LanTLSConnectionIO::LanTLSConnectionIO(std::shared_ptr<TLSSocket> connection, std::chrono::microseconds timeout,
                                       std::string transportName, bool isSecureTransport, TLSConnectionCloser& closer,
                                       const Clock& readClock)
    : connection_(std::move(connection)),
      peer_(connection_ ? connection_->peerAddress() : std::nullopt),
      timeout_(timeout),
      transportName_(std::move(transportName)),
      isSecureTransport_(isSecureTransport),
      closer_(closer),
      readClock_(readClock),
      readAhead_(readClock) {}

LanTLSConnectionIO::~LanTLSConnectionIO() { finish(); }

std::optional<Bytes> LanTLSConnectionIO::read(std::size_t maxLength) {
  // Uninitialised, and copied out at its filled size: see SocketCalls::receiveSome.
  const std::size_t capacity = std::max<std::size_t>(maxLength, 1);
  const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[capacity]);
  const auto count = readInto(buffer.get(), capacity);
  if (!count) return std::nullopt;
  return Bytes(buffer.get(), buffer.get() + *count);
}

std::optional<std::size_t> LanTLSConnectionIO::readInto(std::uint8_t* into, std::size_t maxLength) {
  if (!connection_ || readTimedOut_) return std::nullopt;
  const auto readStart = readClock_.monotonicNow();
  // A request under way is read whole by the reading ahead, as long as a read of its own would wait.
  // Cut short there, the peer's silence since its last bytes counts against the reads that follow.
  if (const auto lastHeard = readAhead_.stop(std::chrono::ceil<std::chrono::milliseconds>(timeout_))) {
    quietSince_ = std::max(*lastHeard, readStart);
  }
  if (const std::size_t taken = readAhead_.take(into, maxLength); taken > 0) {
    handedOut_ += taken;
    return taken;
  }
  auto deadline = quietSince_.value_or(readStart) + timeout_;
  if (readDeadline_) deadline = std::min(deadline, *readDeadline_);
  const auto received = connection_->receiveInto(into, maxLength, deadline, readClock_);
  if (received.outcome == TLSSocket::Outcome::done) {
    quietSince_.reset();
    handedOut_ += received.count;
    return received.count;
  }
  // The connection stays open for the answer that refuses the request (as on a plain socket); no
  // read waits again.
  if (received.outcome == TLSSocket::Outcome::timedOut) readTimedOut_ = true;
  return std::nullopt;
}

void LanTLSConnectionIO::setReadTimeLeft(std::optional<std::chrono::microseconds> left) {
  readDeadline_.reset();
  if (left) readDeadline_ = readClock_.monotonicNow() + *left;
}

bool LanTLSConnectionIO::write(ByteView bytes) {
  if (!connection_) return false;
  // A reading ahead goes on meanwhile: the socket sends and receives on two threads.
  const auto outcome = connection_->sendAll(bytes, timeout_);
  if (outcome == TLSSocket::Outcome::timedOut) connection_->cancel();
  return outcome == TLSSocket::Outcome::done;
}

bool LanTLSConnectionIO::writePieces(std::span<const ByteView> pieces) {
  // The largest TLS record: what is joined never exceeds it, so joining stays a small copy.
  constexpr std::size_t recordSize = 16384;
  Bytes joined;
  for (const auto piece : pieces) {
    if (joined.size() + piece.size() <= recordSize) {
      joined.insert(joined.end(), piece.begin(), piece.end());
      continue;
    }
    const std::size_t topUp = recordSize - joined.size();
    joined.insert(joined.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(topUp));
    if (!write(joined)) return false;
    joined.clear();
    const ByteView rest = piece.subspan(topUp);
    if (rest.size() <= recordSize) {
      joined.assign(rest.begin(), rest.end());
    } else if (!write(rest)) {
      return false;
    }
  }
  return joined.empty() || write(joined);
}

void LanTLSConnectionIO::readAheadWhileAnswering(AheadBodyWork work) {
  if (connection_ && !connection_->isCancelled()) readAhead_.start(*connection_, handedOut_, std::move(work));
}

LanHTTPConnectionIO::BodyReadAhead LanTLSConnectionIO::readAheadBody(std::size_t length, std::size_t alreadyRead) {
  readAhead_.stop();
  if (alreadyRead > handedOut_) return {};
  return readAhead_.body(handedOut_ - alreadyRead, length);
}

std::optional<std::string> LanTLSConnectionIO::remoteAddress() {
  if (!connection_ || !peer_) return std::nullopt;
  const auto text = SocketCalls::addressText(*peer_);
  if (!text) return std::nullopt;
  return LanRequestLog::normalizedIP(*text);
}

bool LanTLSConnectionIO::peerIsLoopback() const { return connection_ && peer_ && SocketCalls::isLoopback(*peer_); }

void LanTLSConnectionIO::finish() {
  if (!connection_) return;
  readAhead_.stop();
  // A cancelled connection has nothing left to say; its socket closes with the last reference.
  if (!connection_->isCancelled()) closer_.close(connection_, bodyLeftUnread_);
  connection_.reset();
}

}  // namespace kestrova
