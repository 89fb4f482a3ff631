#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "agent/server/LanHTTPConnectionIO.h"

namespace kestrova {

// Wraps a connection for one request and counts for the request log: bytes read, the status code of
// the first answer head written, and the answer's body bytes (everything written after that head's
// CR LF CR LF). Only the head (and at most the 64 bytes its status line is read from) is kept, and
// the search for its end looks at each write's new bytes only, so bodies cost nothing extra. Failed
// writes are not counted. Used by one thread.
class LanCountingConnectionIO final : public LanHTTPConnectionIO {
 public:
  explicit LanCountingConnectionIO(LanHTTPConnectionIO& base) : base_(base) {}

  std::optional<Bytes> read(std::size_t maxLength) override;
  std::optional<std::size_t> readInto(std::uint8_t* into, std::size_t maxLength) override;
  void setReadTimeLeft(std::optional<std::chrono::microseconds> left) override { base_.setReadTimeLeft(left); }
  bool write(ByteView bytes) override;
  bool writePieces(std::span<const ByteView> pieces) override;
  int fileBodySocket() const override { return base_.fileBodySocket(); }
  void sentThroughSocket(std::size_t count) override;
  void readAheadWhileAnswering(AheadBodyWork work) override { base_.readAheadWhileAnswering(std::move(work)); }
  BodyReadAhead readAheadBody(std::size_t length, std::size_t alreadyRead) override {
    return base_.readAheadBody(length, alreadyRead);
  }
  bool requestAuthenticated() override { return base_.requestAuthenticated(); }
  bool requestReadWhole() override { return base_.requestReadWhole(); }
  void bodyLeftUnread(std::size_t bytes) override { base_.bodyLeftUnread(bytes); }
  std::optional<std::string> remoteAddress() override { return base_.remoteAddress(); }
  bool isSecureTransport() const override { return base_.isSecureTransport(); }
  bool peerIsLoopback() const override { return base_.peerIsLoopback(); }
  std::string transportName() const override { return base_.transportName(); }

  std::int64_t receivedBytes() const { return receivedBytes_; }
  // None until a whole head was written, or when its status line carries no number.
  std::optional<std::int64_t> status() const { return status_; }
  std::int64_t bodyBytes() const { return bodyBytes_; }

 private:
  void account(ByteView bytes);

  LanHTTPConnectionIO& base_;
  std::int64_t receivedBytes_ = 0;
  std::optional<std::int64_t> status_;
  std::int64_t bodyBytes_ = 0;
  Bytes pendingHead_;
  bool headComplete_ = false;
};

}  // namespace kestrova
