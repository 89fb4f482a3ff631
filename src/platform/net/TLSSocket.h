#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <sys/socket.h>

#include "platform/crypto/TLSServerContext.h"
#include "platform/encoding/Bytes.h"
#include "platform/time/Clock.h"

struct ssl_st;

namespace kestrova {

// The server end of one TLS connection over an accepted TCP socket. Blocking calls with poll
// deadlines over a non-blocking descriptor. One thread at a time uses it, except that one thread
// may receive while another sends (the library's calls take turns under a lock, never its waits),
// and cancel(), which any thread may call to make a blocked or later call end at once.
class TLSSocket {
 public:
  enum class Outcome {
    done,      // the call did what it was asked
    closed,    // the peer finished its side (close_notify or end of stream)
    failed,    // a socket or TLS error, or the socket was cancelled
    timedOut,  // the time-out or deadline passed first
  };
  struct Received {
    Outcome outcome = Outcome::failed;
    Bytes bytes;  // 1 to maxLength bytes when the outcome is done
  };
  struct ReceivedInto {
    Outcome outcome = Outcome::failed;
    std::size_t count = 0;  // 1 to maxLength bytes written when the outcome is done
  };

  // Records are read ahead up to this many bytes a read, so that a large body arrives in a few
  // system calls rather than two a record.
  static constexpr int readAheadBytes = 256 * 1024;
  // Records sent are gathered up to this many bytes a write.
  static constexpr int writeGatherBytes = 256 * 1024;

  // Takes ownership of `fd` (closed by the destructor) and makes it non-blocking. The context must
  // outlive nothing: the connection keeps its own reference to the library objects. Throws
  // CryptoError(libraryFailure) when the library cannot make a connection object.
  TLSSocket(const TLSServerContext& context, int fd);
  ~TLSSocket();
  TLSSocket(const TLSSocket&) = delete;
  TLSSocket& operator=(const TLSSocket&) = delete;

  // Runs the server handshake until it completes, fails or the deadline passes.
  Outcome handshake(std::chrono::steady_clock::time_point deadline);

  // What the peer sent next: as soon as at least one byte is there, up to maxLength (>= 1).
  Received receiveSome(std::size_t maxLength, std::chrono::microseconds timeout);
  // The same, straight into `into` (maxLength >= 1 bytes of room): once one record is there, the
  // records already read ahead follow it while they fit, without waiting for more.
  ReceivedInto receiveInto(std::uint8_t* into, std::size_t maxLength, std::chrono::microseconds timeout);
  // The same, waiting until `deadline` at most; one already past still takes what is there. The
  // deadline is a reading of `clock`, whose time the wait follows.
  ReceivedInto receiveInto(std::uint8_t* into, std::size_t maxLength, std::chrono::steady_clock::time_point deadline,
                           const Clock& clock = SystemClock::shared());

  // The same as receiveInto(), without a time limit: instead it ends with timedOut, nothing read, as
  // soon as `wakeFd` becomes readable while it waits for the peer.
  ReceivedInto receiveIntoUnlessWoken(std::uint8_t* into, std::size_t maxLength, int wakeFd);

  // Every byte, within `timeout` for the whole buffer.
  Outcome sendAll(ByteView bytes, std::chrono::microseconds timeout);

  // One step towards closing the write side: sends close_notify and then shuts the socket's write
  // side, so the peer sees the end after every queued byte. Never blocks: timedOut means the socket
  // is full and the call should be made again when it is writable.
  Outcome finishWriting();

  // Shuts the socket down in both directions; every later call fails. Safe from any thread.
  void cancel();
  bool isCancelled() const { return cancelled_.load(); }

  int fd() const { return fd_; }
  std::optional<sockaddr_storage> peerAddress() const;
  // "TLSv1.3" and the like, once the handshake is done.
  std::string protocolVersion() const;

 private:
  // Waits for the descriptor to become readable or writable; false at the deadline (on `clock`), on
  // a cancel or once `wakeFd` (when not -1) is readable.
  bool waitFor(short events, std::chrono::steady_clock::time_point deadline, int wakeFd = -1,
               const Clock& clock = SystemClock::shared()) const;
  ReceivedInto receiveIntoUntil(std::uint8_t* into, std::size_t maxLength,
                                std::chrono::steady_clock::time_point deadline, int wakeFd,
                                const Clock& clock = SystemClock::shared());
  // Hands the gathered records to the socket without blocking: timedOut when it is full.
  Outcome flushGathered();

  int fd_;
  ssl_st* ssl_ = nullptr;
  std::mutex libraryLock_;  // held for each library call on ssl_ once the handshake is done
  std::atomic<bool> cancelled_{false};
  bool closeNotifySent_ = false;
};

}  // namespace kestrova
