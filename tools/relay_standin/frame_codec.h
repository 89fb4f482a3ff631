// The tunnel's frames, with the stand-in's own codec: "KVR1", the type (one byte), then the stream,
// the sequence number and the payload's length as big-endian 32-bit numbers, then the payload. One
// frame is one WebSocket message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::relay_standin {

enum FrameType : std::uint8_t {
  requestHead = 1, requestBody, requestEnd, responseHead, responseBody, responseEnd, errorFrame, ping, pong, window
};

struct Frame {
  std::uint8_t type = 0;
  std::uint32_t streamID = 0;
  std::uint32_t seq = 0;
  std::string payload;
};

std::string encodeFrame(const Frame& frame);

// Nothing unless `bytes` is exactly one frame, with the length it announces. The payload is copied
// into `payloadBuffer`, whose memory it reuses.
std::optional<Frame> decodeFrame(std::string_view bytes, std::string payloadBuffer = {});

// The big-endian number at in[at..at+3]; the caller checks that the four bytes are there.
std::uint32_t getU32(std::string_view in, std::size_t at);

// The payload of a window frame that grants `increment` more bytes.
std::string windowPayload(std::uint32_t increment);

}  // namespace kestrova::relay_standin
