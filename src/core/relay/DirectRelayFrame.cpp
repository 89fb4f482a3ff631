/*
 * Translates frames to and from their binary form: a fixed header of magic, type, stream, sequence
 * number and payload length, followed by the payload. Numbers are big-endian. encoded(),
 * encodedInPlace() and decode() all go through validate(), so outgoing and incoming frames obey
 * the same limits, and a frame that breaks them is reported by a DirectRelayFrameError naming the
 * rule.
 */
#include "core/relay/DirectRelayFrame.h"

#include <algorithm>

namespace kestrova {

namespace {

using Error = DirectRelayFrameError;

// Needs at least four bytes, which callers must ensure. The bytes 00 01 00 00 read as 65536.
std::uint32_t readBigEndian(ByteView bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

}  // namespace

// The range check comes before the cast, so an unknown byte never turns into an enumeration value.
std::optional<DirectRelayFrameType> directRelayFrameType(std::uint8_t raw) {
  if (raw < 1 || raw > 10) return std::nullopt;
  return static_cast<DirectRelayFrameType>(raw);
}

DirectRelayFrame DirectRelayFrame::window(std::uint32_t streamID, std::uint32_t increment) {
  const auto bytes = bigEndianBytes(increment);
  return DirectRelayFrame{DirectRelayFrameType::window, streamID, 0, Bytes(bytes.begin(), bytes.end())};
}

std::array<std::uint8_t, 4> DirectRelayFrame::bigEndianBytes(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

std::optional<std::uint32_t> DirectRelayFrame::windowIncrement() const {
  if (type != DirectRelayFrameType::window || payload.size() != 4) return std::nullopt;
  return readBigEndian(payload);
}

void DirectRelayFrame::validate() const { validate(type, streamID, payload); }

void DirectRelayFrame::validate(DirectRelayFrameType frameType, std::uint32_t frameStreamID, ByteView framePayload) {
  using Type = DirectRelayFrameType;
  // The general limit applies to every type; the switch below narrows it for heads, errors and
  // pings.
  if (framePayload.size() > maxPayloadBytes) throw Error(Error::Case::payloadTooLarge);
  // Only these three may use stream 0, which means the connection as a whole.
  const bool connectionLevel = frameType == Type::error || frameType == Type::ping || frameType == Type::pong;
  if (frameStreamID == 0 && !connectionLevel) throw Error(Error::Case::invalidStream);
  switch (frameType) {
    case Type::requestHead:
    case Type::responseHead:
      if (framePayload.empty() || framePayload.size() > maxHeadPayloadBytes) throw Error(Error::Case::invalidHead);
      return;
    case Type::requestBody:
    case Type::responseBody:
      if (framePayload.empty()) throw Error(Error::Case::emptyBody);
      return;
    case Type::requestEnd:
    case Type::responseEnd:
      if (!framePayload.empty()) throw Error(Error::Case::invalidEnd);
      return;
    case Type::error:
      if (framePayload.size() > maxHeadPayloadBytes) throw Error(Error::Case::invalidError);
      return;
    case Type::ping:
    case Type::pong:
      if (framePayload.size() > maxPingPayloadBytes) throw Error(Error::Case::invalidPing);
      return;
    case Type::window:
      // A zero increment would grant nothing, so it is refused like a wrong size. The size test
      // comes first because readBigEndian() needs the four bytes.
      if (framePayload.size() != 4 || readBigEndian(framePayload) == 0) throw Error(Error::Case::invalidWindow);
      return;
  }
  // A type value outside the enumeration can only come from a cast; it is no frame type at all.
  throw Error::unknownType(static_cast<std::uint8_t>(frameType));
}

Bytes DirectRelayFrame::encoded() const {
  validate();
  // Appended rather than sized and overwritten: a 1 MiB body is not zero-filled first.
  Bytes out;
  out.reserve(headerBytes + payload.size());
  out.insert(out.end(), magic.begin(), magic.end());
  out.push_back(static_cast<std::uint8_t>(type));
  // After four magic bytes and one type byte, these fields fill bytes 5 to 8, 9 to 12 and 13 to
  // 16, so the payload starts at byte 17.
  for (const std::uint32_t field : {streamID, seq, static_cast<std::uint32_t>(payload.size())}) {
    const auto bytes = bigEndianBytes(field);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// For a buffer whose first headerBytes bytes were left free for the header, with the payload
// already behind them. Only that gap is written, so a caller that moves its buffer in gets the
// frame without copying the payload.
Bytes DirectRelayFrame::encodedInPlace(DirectRelayFrameType frameType, std::uint32_t frameStreamID, std::uint32_t frameSeq,
                                       Bytes framed) {
  if (framed.size() < headerBytes) throw Error(Error::Case::truncated);
  const auto payloadBytes = static_cast<std::uint32_t>(framed.size() - headerBytes);
  validate(frameType, frameStreamID, ByteView(framed).subspan(headerBytes));
  auto at = std::copy(magic.begin(), magic.end(), framed.begin());
  *at++ = static_cast<std::uint8_t>(frameType);
  for (const std::uint32_t field : {frameStreamID, frameSeq, payloadBytes}) {
    const auto bytes = bigEndianBytes(field);
    at = std::copy(bytes.begin(), bytes.end(), at);
  }
  return framed;
}

DirectRelayFrame DirectRelayFrame::decode(ByteView buffer) {
  // Must come first: the comparison and the fixed offsets below read header bytes without further
  // checks.
  if (buffer.size() < headerBytes) throw Error(Error::Case::truncated);
  if (!std::equal(magic.begin(), magic.end(), buffer.begin())) throw Error(Error::Case::badMagic);
  const auto type = directRelayFrameType(buffer[4]);
  if (!type) throw Error::unknownType(buffer[4]);
  const std::uint32_t streamID = readBigEndian(buffer.subspan(5, 4));
  const std::uint32_t seq = readBigEndian(buffer.subspan(9, 4));
  const std::uint32_t length = readBigEndian(buffer.subspan(13, 4));
  // One message holds exactly one frame, so both missing and surplus bytes are refused: 20 bytes
  // with a stated length of 4 fail, since only 3 follow the header. Subtracting cannot wrap, as
  // the size was checked above.
  if (buffer.size() - headerBytes != length) throw Error(Error::Case::lengthMismatch);
  DirectRelayFrame frame{*type, streamID, seq, Bytes(buffer.begin() + headerBytes, buffer.end())};
  frame.validate();
  return frame;
}

}  // namespace kestrova
