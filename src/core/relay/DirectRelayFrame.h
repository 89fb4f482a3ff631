#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/relay/DirectRelayFrameError.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// What a relay frame is. The raw value is the type byte on the wire.
enum class DirectRelayFrameType : std::uint8_t {
  requestHead = 1,   // relay -> agent, JSON DirectRelayRequestHead
  requestBody = 2,   // relay -> agent, request body bytes
  requestEnd = 3,    // relay -> agent, empty
  responseHead = 4,  // agent -> relay, JSON DirectRelayResponseHead
  responseBody = 5,  // agent -> relay, response body bytes
  responseEnd = 6,   // agent -> relay, empty
  error = 7,         // either side, JSON DirectRelayErrorPayload (may be empty)
  ping = 8,          // relay -> agent, echoed by the pong
  pong = 9,          // agent -> relay
  window = 10,       // either side, a 4-byte credit increment
};

// The type for a type byte: 1 to 10; nothing for 0 and 11 to 255.
std::optional<DirectRelayFrameType> directRelayFrameType(std::uint8_t raw);

// One frame of the relay tunnel; every WebSocket binary message carries exactly one. A frame is a
// plain value and is not checked when it is built: validate(), encoded() and decode() check it.
struct DirectRelayFrame {
  static constexpr std::array<std::uint8_t, 4> magic{'K', 'V', 'R', '1'};
  static constexpr std::size_t headerBytes = 17;
  static constexpr std::size_t maxPayloadBytes = 1'048'576;
  static constexpr std::size_t maxHeadPayloadBytes = 65'536;
  static constexpr std::int64_t initialWindowBytes = 4'194'304;
  static constexpr std::size_t maxPingPayloadBytes = 125;

  DirectRelayFrameType type = DirectRelayFrameType::error;
  std::uint32_t streamID = 0;  // 0 is the connection itself
  std::uint32_t seq = 0;       // position within the stream and direction
  Bytes payload;

  friend bool operator==(const DirectRelayFrame&, const DirectRelayFrame&) = default;

  // A window frame for `streamID` with seq 0 granting `increment` more body bytes.
  static DirectRelayFrame window(std::uint32_t streamID, std::uint32_t increment);
  static std::array<std::uint8_t, 4> bigEndianBytes(std::uint32_t value);

  // The credit of a window frame whose payload is exactly 4 bytes (0 included); nothing otherwise.
  std::optional<std::uint32_t> windowIncrement() const;

  // Throws the first DirectRelayFrameError that applies, in this order: payload over 1 MiB; a type
  // other than error, ping and pong on stream 0; the type's own payload rule.
  void validate() const;

  // The wire form, all integers big-endian:
  //   magic "KVR1" | type u8 | streamID u32 | seq u32 | length u32 | payload (length bytes)
  // Throws what validate() throws and produces nothing for an invalid frame.
  Bytes encoded() const;

  // The same wire form for a frame whose payload already lies in `framed` after headerBytes bytes
  // of room: the header is written into that room, so a body of a megabyte is not copied again.
  // Throws what validate() throws, for the payload after the room (or truncated when `framed` is
  // shorter than the room).
  static Bytes encodedInPlace(DirectRelayFrameType frameType, std::uint32_t frameStreamID, std::uint32_t frameSeq,
                              Bytes framed);

  // Reads exactly one valid frame from `buffer`: fewer than 17 bytes is truncated; then the magic,
  // the type byte and the length are checked in that order (a buffer holding more or less than the
  // length says, such as two frames, is lengthMismatch); then the frame is validated.
  static DirectRelayFrame decode(ByteView buffer);

 private:
  static void validate(DirectRelayFrameType frameType, std::uint32_t frameStreamID, ByteView framePayload);
};

}  // namespace kestrova
