/*
 * Runs the server side of TLS on a non-blocking descriptor by trying the OpenSSL call first and
 * polling only when it asks to. handshake(), the receive calls and sendAll() share that loop:
 * nextStep() turns a refused call into a direction to wait for, waitFor() polls until the
 * deadline, and the call is made again. Receiving and sending take libraryLock_ around library
 * calls and drop it before polling. Sent records collect in a buffer that flushGathered() empties.
 * finishWriting() ends the sending side, and cancelled_ breaks into the waits.
 */
#include "platform/net/TLSSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/crypto/CryptoError.h"
#include "platform/net/NoSignalSocketBio.h"

namespace kestrova {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A negative time-out gives a deadline of now. The loops try the library before waitFor() looks at
// the deadline, so such a call still does what needs no waiting.
SteadyClock::time_point deadlineAfter(std::chrono::microseconds timeout) {
  const auto now = SteadyClock::now();
  if (timeout.count() < 0) return now;
  // Clamped so a huge time-out cannot overflow the clock's range.
  const auto room = std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::time_point::max() - now);
  return now + std::min(timeout, room);
}

// What an OpenSSL call that returned a failure asks for next.
enum class Next { read, write, closed, failed };

// Must follow the failed call on the same thread, before any other library call on this
// connection. SSL_get_error also looks at the thread's error queue, so the callers clear that
// queue before each call; a stale entry would turn a plain "try again" into failed.
Next nextStep(ssl_st* ssl, int result) {
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ: return Next::read;
    case SSL_ERROR_WANT_WRITE: return Next::write;
    case SSL_ERROR_ZERO_RETURN: return Next::closed;
    default: return Next::failed;
  }
}

}  // namespace

TLSSocket::TLSSocket(const TLSServerContext& context, int fd) : fd_(fd) {
  const int flags = ::fcntl(fd_, F_GETFL);
  // Non-blocking is what makes the deadlines hold: the library then reports that it wants to read
  // or write instead of sleeping inside a call with the lock held.
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  ssl_ = SSL_new(context.native());
  // Sends never raise SIGPIPE: a peer that vanishes is a failed write.
  BIO* bio = NoSignalSocketBio::make(fd_);
  if (ssl_ == nullptr || bio == nullptr) {
    // Both free calls accept null, so whichever object was made is released. The descriptor is
    // closed here too, because a constructor that throws gets no destructor call.
    BIO_free(bio);
    SSL_free(ssl_);
    ssl_ = nullptr;
    ::close(fd_);
    throw CryptoError::libraryFailure("TLS connection creation");
  }
  // Writes go through a gathering buffer, flushed at the end of each send: a large answer leaves
  // in a few system calls rather than one per 16 KiB record. Without it, records go one by one.
  BIO* gathering = BIO_new(BIO_f_buffer());
  if (gathering != nullptr && BIO_set_write_buffer_size(gathering, writeGatherBytes) == 1) {
    BIO_up_ref(bio);  // one reference for each direction
    BIO_push(gathering, bio);
    SSL_set_bio(ssl_, bio, gathering);  // the connection owns the BIOs from here on
  } else {
    BIO_free(gathering);
    // Given one BIO for both directions, the library takes over a single reference, so none is
    // added here.
    SSL_set_bio(ssl_, bio, bio);
  }
  SSL_set_default_read_buffer_len(ssl_, readAheadBytes);
  // Read-ahead can leave bytes inside the library while the descriptor shows nothing to poll for,
  // so a receive has to try SSL_read_ex before it waits.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_accept_state(ssl_);
}

TLSSocket::~TLSSocket() {
  // Also releases the BIOs. Nothing is sent from here: records still gathered are dropped, and
  // close_notify goes out only through finishWriting().
  SSL_free(ssl_);
  ::close(fd_);
}

// False does not tell a deadline from a wake or a cancel, so callers look at cancelled_ afterwards
// to choose between failed and timedOut.
bool TLSSocket::waitFor(short events, SteadyClock::time_point deadline, int wakeFd, const Clock& clock) const {
  for (;;) {
    if (cancelled_.load()) return false;
    if (clock.monotonicNow() >= deadline) return false;
    pollfd entries[2] = {{fd_, events, 0}, {wakeFd, POLLIN, 0}};
    const int ready = clock.pollUntil(std::span(entries, wakeFd >= 0 ? 2 : 1), deadline);
    // Without a wakeFd the second entry is not polled and its revents stays 0. When both
    // descriptors are ready the wake wins, and the peer's bytes stay in the socket for the next
    // receive.
    if (ready > 0) return entries[1].revents == 0 && !cancelled_.load();
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Takes no libraryLock_, so no other thread may send or receive until this has returned.
TLSSocket::Outcome TLSSocket::handshake(SteadyClock::time_point deadline) {
  for (;;) {
    if (cancelled_.load()) return Outcome::failed;
    ERR_clear_error();
    const int result = SSL_accept(ssl_);
    if (result == 1) return Outcome::done;
    const Next next = nextStep(ssl_, result);
    if (next == Next::closed) return Outcome::closed;
    if (next == Next::failed) return Outcome::failed;
    if (!waitFor(next == Next::read ? POLLIN : POLLOUT, deadline)) {
      return cancelled_.load() ? Outcome::failed : Outcome::timedOut;
    }
  }
}

// A maxLength of 0 is raised to 1, since receiveInto() would answer failed for an empty buffer.
TLSSocket::Received TLSSocket::receiveSome(std::size_t maxLength, std::chrono::microseconds timeout) {
  // Uninitialised, and copied out at its filled size: see SocketCalls::receiveSome.
  const std::size_t capacity = std::max<std::size_t>(maxLength, 1);
  const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[capacity]);
  const auto into = receiveInto(buffer.get(), capacity, timeout);
  Received received;
  received.outcome = into.outcome;
  if (into.outcome == Outcome::done) received.bytes.assign(buffer.get(), buffer.get() + into.count);
  return received;
}

TLSSocket::ReceivedInto TLSSocket::receiveInto(std::uint8_t* into, std::size_t maxLength,
                                               std::chrono::microseconds timeout) {
  return receiveIntoUntil(into, maxLength, deadlineAfter(timeout), -1);
}

TLSSocket::ReceivedInto TLSSocket::receiveInto(std::uint8_t* into, std::size_t maxLength,
                                               SteadyClock::time_point deadline, const Clock& clock) {
  return receiveIntoUntil(into, maxLength, deadline, -1, clock);
}

TLSSocket::ReceivedInto TLSSocket::receiveIntoUnlessWoken(std::uint8_t* into, std::size_t maxLength, int wakeFd) {
  return receiveIntoUntil(into, maxLength, SteadyClock::time_point::max(), wakeFd);
}

TLSSocket::ReceivedInto TLSSocket::receiveIntoUntil(std::uint8_t* into, std::size_t maxLength,
                                                    SteadyClock::time_point deadline, int wakeFd,
                                                    const Clock& clock) {
  ReceivedInto received;
  if (maxLength < 1) return received;
  for (;;) {
    if (cancelled_.load()) break;
    std::unique_lock library(libraryLock_);
    ERR_clear_error();
    std::size_t count = 0;
    const int result = SSL_read_ex(ssl_, into, maxLength, &count);
    if (result == 1 && count > 0) {
      received.count = count;
      // Whatever else is buffered already; a record not yet whole, a close or an error is left for
      // the next call, which meets it again.
      while (received.count < maxLength && SSL_has_pending(ssl_) == 1) {
        ERR_clear_error();
        std::size_t more = 0;
        // One read gives bytes of one record at most. With maxLength 40000 and three full
        // 16384-byte records buffered, the reads give 16384, 16384 and 7232; the last 9152 bytes
        // wait in the library for the next call.
        if (SSL_read_ex(ssl_, into + received.count, maxLength - received.count, &more) != 1 || more == 0) break;
        received.count += more;
      }
      ERR_clear_error();
      received.outcome = Outcome::done;
      return received;
    }
    const Next next = nextStep(ssl_, result);
    if (next == Next::closed) {
      received.outcome = Outcome::closed;
      break;
    }
    if (next == Next::failed) {
      // A peer that drops the TCP connection without close_notify is an end of stream all the same.
      const bool droppedWithoutNotify = ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
      received.outcome = droppedWithoutNotify ? Outcome::closed : Outcome::failed;
      break;
    }
    // Released before the wait; otherwise a thread in sendAll() would be held up until this peer
    // sent something.
    library.unlock();
    // The library chooses the direction, not the kind of call: a read may first have to write
    // protocol data.
    if (!waitFor(next == Next::read ? POLLIN : POLLOUT, deadline, wakeFd, clock)) {
      received.outcome = cancelled_.load() ? Outcome::failed : Outcome::timedOut;
      break;
    }
  }
  received.count = 0;
  return received;
}

TLSSocket::Outcome TLSSocket::sendAll(ByteView bytes, std::chrono::microseconds timeout) {
  // One deadline covers both loops, so the final flush gets only the time the writes left over.
  const auto deadline = deadlineAfter(timeout);
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    if (cancelled_.load()) return Outcome::failed;
    std::unique_lock library(libraryLock_);
    ERR_clear_error();
    std::size_t written = 0;
    // After a refused write OpenSSL expects the same data again. offset moves only on success, so
    // the retry passes the same pointer and length.
    const int result = SSL_write_ex(ssl_, bytes.data() + offset, bytes.size() - offset, &written);
    if (result == 1) {
      offset += written;
      continue;
    }
    const Next next = nextStep(ssl_, result);
    if (next == Next::closed || next == Next::failed) return Outcome::failed;
    library.unlock();
    if (!waitFor(next == Next::read ? POLLIN : POLLOUT, deadline)) {
      return cancelled_.load() ? Outcome::failed : Outcome::timedOut;
    }
  }
  // A successful write may only have reached the gathering buffer, so done is reported after the
  // flush alone. An empty input comes straight here.
  for (;;) {
    const Outcome flushed = flushGathered();
    if (flushed != Outcome::timedOut) return flushed;
    if (!waitFor(POLLOUT, deadline)) return cancelled_.load() ? Outcome::failed : Outcome::timedOut;
  }
}

TLSSocket::Outcome TLSSocket::flushGathered() {
  std::lock_guard library(libraryLock_);
  BIO* gathering = SSL_get_wbio(ssl_);
  if (BIO_flush(gathering) == 1) return Outcome::done;
  // Here timedOut means the socket is full right now, not that time has passed; sendAll() waits
  // for room and flushes again, while finishWriting() hands it to its caller.
  return BIO_should_retry(gathering) ? Outcome::timedOut : Outcome::failed;
}

TLSSocket::Outcome TLSSocket::finishWriting() {
  if (cancelled_.load()) return Outcome::failed;
  // Remembered across calls, because a repeated SSL_shutdown would go on to read the peer's
  // close_notify. A call made again after a full socket resumes at the flush.
  if (!closeNotifySent_) {
    std::lock_guard library(libraryLock_);
    ERR_clear_error();
    const int result = SSL_shutdown(ssl_);
    // A result of 0 is success here: our close_notify was produced and the peer's has not come
    // yet.
    if (result < 0) {
      if (SSL_get_error(ssl_, result) == SSL_ERROR_WANT_WRITE) return Outcome::timedOut;
      return Outcome::failed;
    }
    closeNotifySent_ = true;
  }
  const Outcome flushed = flushGathered();
  if (flushed != Outcome::done) return flushed;
  // Only after the flush is complete, as nothing can be sent once the write side is shut.
  return ::shutdown(fd_, SHUT_WR) == 0 ? Outcome::done : Outcome::failed;
}

void TLSSocket::cancel() {
  // The flag is set before the shutdown, so a thread woken from poll by it already sees the
  // cancel. The descriptor stays open until the destructor, which keeps its number from being
  // reused under a thread still inside a call.
  if (!cancelled_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

std::optional<sockaddr_storage> TLSSocket::peerAddress() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  return address;
}

std::string TLSSocket::protocolVersion() const { return SSL_get_version(ssl_); }

}  // namespace kestrova
