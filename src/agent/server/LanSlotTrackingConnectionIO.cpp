#include "agent/server/LanSlotTrackingConnectionIO.h"

#include "agent/server/HTTPRequest.h"

namespace kestrova {

void LanSlotTrackingConnectionIO::awaitNextRequest() {
  if (!busy_) return;
  busy_ = false;
  terminatorMatched_ = 0;
  slots_.markIdle(ticket_);
}

std::optional<Bytes> LanSlotTrackingConnectionIO::read(std::size_t maxLength) {
  auto bytes = base_.read(maxLength);
  if (bytes) noteReceived(*bytes);
  return bytes;
}

std::optional<std::size_t> LanSlotTrackingConnectionIO::readInto(std::uint8_t* into, std::size_t maxLength) {
  const auto count = base_.readInto(into, maxLength);
  if (count) noteReceived(ByteView(into, *count));
  return count;
}

void LanSlotTrackingConnectionIO::noteReceived(ByteView bytes) {
  constexpr std::string_view terminator = HTTPRequest::headTerminator;
  for (const std::uint8_t byte : bytes) {
    if (busy_) return;
    const char character = static_cast<char>(byte);
    if (character == terminator[terminatorMatched_]) {
      ++terminatorMatched_;
    } else {
      // Every proper prefix of the terminator that a mismatch can fall back to starts with CR.
      terminatorMatched_ = character == terminator.front() ? 1 : 0;
    }
    if (terminatorMatched_ == terminator.size()) {
      busy_ = true;
      slots_.markBusy(ticket_);
    }
  }
}

}  // namespace kestrova
