#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agent/server/LanHTTPConnectionIO.h"
#include "agent/server/LanTLSReadAhead.h"
#include "platform/net/TLSConnectionCloser.h"
#include "platform/net/TLSSocket.h"
#include "platform/time/Clock.h"

namespace kestrova {

// A connection of the HTTPS listener, after its handshake. Every read and every write gets
// `timeout`. A write that runs out cancels the connection; a read that runs out ends the reading
// only, so that the request can still be refused with an answer, as on a plain socket, and every
// later read gives nothing at once. A peer that closes, or a receive error, ends the reads without a
// cancel, and a send error fails the write without one. While an answer is made, the next request of
// an upload may be read ahead on a parked thread (LanTLSReadAhead); the reads then take its bytes
// first. A read waits at most `timeout` for the peer in all, the wait for the reading ahead
// included: when that reading is cut short in the middle of a request, the reads after it wait for
// the peer's next byte only until one time-out after its last (or after the read that cut it short).
class LanTLSConnectionIO final : public LanHTTPConnectionIO {
 public:
  // `closer` must outlive the connection's close, which finish() hands to it. The reads' waits for
  // the peer (the wait for the reading ahead included) are measured on `readClock`, which must
  // outlive the connection; the writes' on the steady clock.
  LanTLSConnectionIO(std::shared_ptr<TLSSocket> connection, std::chrono::microseconds timeout,
                     std::string transportName, bool isSecureTransport, TLSConnectionCloser& closer,
                     const Clock& readClock = SystemClock::shared());
  // Finishes the connection if the serving step did not.
  ~LanTLSConnectionIO() override;

  std::optional<Bytes> read(std::size_t maxLength) override;
  std::optional<std::size_t> readInto(std::uint8_t* into, std::size_t maxLength) override;
  void setReadTimeLeft(std::optional<std::chrono::microseconds> left) override;
  bool write(ByteView bytes) override;
  // Short pieces are joined with the start of the large piece after them, to fill one TLS record;
  // the rest of a large piece is written from where it lies.
  bool writePieces(std::span<const ByteView> pieces) override;
  // Reads a pipelined request ahead while the one before it is answered (LanTLSReadAhead).
  void readAheadWhileAnswering(AheadBodyWork work) override;
  BodyReadAhead readAheadBody(std::size_t length, std::size_t alreadyRead) override;
  std::optional<std::string> remoteAddress() override;
  bool isSecureTransport() const override { return isSecureTransport_; }
  bool peerIsLoopback() const override;
  std::string transportName() const override { return transportName_; }
  // Kept for finish(), whose close waits for those bytes.
  void bodyLeftUnread(std::size_t bytes) override { bodyLeftUnread_ = bytes; }

  // Closes in an orderly way (close_notify, write side shut, then draining until the peer closes,
  // everything is acknowledged or 10 s pass) and returns at once; the serving thread does not wait.
  // Later reads and writes fail, and the peer address is no longer known.
  void finish();

 private:
  std::shared_ptr<TLSSocket> connection_;
  const std::optional<sockaddr_storage> peer_;  // read once: every request on the connection asks
  const std::chrono::microseconds timeout_;
  const std::string transportName_;
  const bool isSecureTransport_;
  TLSConnectionCloser& closer_;
  const Clock& readClock_;
  std::uint64_t handedOut_ = 0;  // bytes the reads have given so far
  std::size_t bodyLeftUnread_ = 0;
  bool readTimedOut_ = false;
  // Since when (on readClock_) the peer has been silent in the middle of a request read ahead,
  // until its next byte.
  std::optional<std::chrono::steady_clock::time_point> quietSince_;
  // When (on readClock_) the reader's deadline passes (setReadTimeLeft), if it has one.
  std::optional<std::chrono::steady_clock::time_point> readDeadline_;
  LanTLSReadAhead readAhead_;     // stopped before any other use of the connection
};

}  // namespace kestrova
