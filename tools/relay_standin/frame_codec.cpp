/*
 * Packs a frame into a 17-byte header plus payload and unpacks it again; putU32 and getU32 mirror
 * each other, and both directions must keep the offsets 4, 5, 9, 13 and 17.
 */
#include "relay_standin/frame_codec.h"

namespace kestrova::relay_standin {

namespace {

void putU32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

}  // namespace

std::uint32_t getU32(std::string_view in, std::size_t at) {
  std::uint32_t value = 0;
  // Without the unsigned cast, a negative char would sign-extend and overwrite the higher bytes.
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(in[at + i]);
  return value;
}

std::string encodeFrame(const Frame& frame) {
  std::string out = "KVR1";
  out += static_cast<char>(frame.type);
  putU32(out, frame.streamID);
  putU32(out, frame.seq);
  putU32(out, static_cast<std::uint32_t>(frame.payload.size()));
  return out + frame.payload;
}

std::optional<Frame> decodeFrame(std::string_view bytes, std::string payloadBuffer) {
  // This size check keeps the getU32 reads in range and the subtraction below from wrapping.
  if (bytes.size() < 17 || bytes.substr(0, 4) != "KVR1") return std::nullopt;
  Frame frame{static_cast<std::uint8_t>(bytes[4]), getU32(bytes, 5), getU32(bytes, 9), std::move(payloadBuffer)};
  if (getU32(bytes, 13) != bytes.size() - 17) return std::nullopt;
  frame.payload.assign(bytes.substr(17));
  return frame;
}

std::string windowPayload(std::uint32_t increment) {
  std::string out;
  putU32(out, increment);
  return out;
}

}  // namespace kestrova::relay_standin
