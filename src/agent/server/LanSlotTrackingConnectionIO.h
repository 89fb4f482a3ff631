#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "agent/server/LanConnectionSlots.h"
#include "agent/server/LanHTTPConnectionIO.h"

namespace kestrova {

// Wraps a connection that holds a connection slot and tells the slots when it may be evicted: idle
// from the start and again after awaitNextRequest(), busy once its request has proved who sent it
// (requestAuthenticated()), or, for a request open to anyone, once it is read whole
// (requestReadWhole()). A peer that trickles a head, sends none, or trickles a request nobody
// vouches for thus stays idle, however long it takes; a paired phone's request being read or
// answered does not. Once the slot is lost to a newcomer both answer false, for good.
// Everything else passes straight to the wrapped connection. Used by one thread.
class LanSlotTrackingConnectionIO final : public LanHTTPConnectionIO {
 public:
  LanSlotTrackingConnectionIO(LanHTTPConnectionIO& base, LanConnectionSlots& slots, LanConnectionSlots::Ticket ticket)
      : base_(base), slots_(slots), ticket_(ticket) {}

  // The answer is written and the connection stays open: it waits for its next request.
  void awaitNextRequest();

  bool requestAuthenticated() override;
  bool requestReadWhole() override;
  void bodyLeftUnread(std::size_t bytes) override { base_.bodyLeftUnread(bytes); }
  std::optional<Bytes> read(std::size_t maxLength) override { return base_.read(maxLength); }
  std::optional<std::size_t> readInto(std::uint8_t* into, std::size_t maxLength) override {
    return base_.readInto(into, maxLength);
  }
  void setReadTimeLeft(std::optional<std::chrono::microseconds> left) override { base_.setReadTimeLeft(left); }
  bool write(ByteView bytes) override { return base_.write(bytes); }
  bool writePieces(std::span<const ByteView> pieces) override { return base_.writePieces(pieces); }
  int fileBodySocket() const override { return base_.fileBodySocket(); }
  void sentThroughSocket(std::size_t count) override { base_.sentThroughSocket(count); }
  void readAheadWhileAnswering(AheadBodyWork work) override { base_.readAheadWhileAnswering(std::move(work)); }
  BodyReadAhead readAheadBody(std::size_t length, std::size_t alreadyRead) override {
    return base_.readAheadBody(length, alreadyRead);
  }
  std::optional<std::string> remoteAddress() override { return base_.remoteAddress(); }
  bool isSecureTransport() const override { return base_.isSecureTransport(); }
  bool peerIsLoopback() const override { return base_.peerIsLoopback(); }
  std::string transportName() const override { return base_.transportName(); }

 private:
  LanHTTPConnectionIO& base_;
  LanConnectionSlots& slots_;
  const LanConnectionSlots::Ticket ticket_;
  bool busy_ = false;
};

}  // namespace kestrova
