#pragma once

#include <array>
#include <cstdint>

#include "core/transport/DirectTransportSealedMessage.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// The binary form of a sealed envelope: the same record as the JSON form, without base64, so a
// large sealed answer costs a few hundred bytes over its plaintext. Layout in the .cpp.
class DirectTransportBinaryEnvelope {
 public:
  static constexpr std::array<std::uint8_t, 4> magic = {'K', 'V', 'B', 'E'};
  static constexpr std::uint8_t formatVersion = 1;  // of this byte layout, not the envelope version

  // Writes what it is given without judging the content. Throws
  // DirectTransportCryptoError(malformedEnvelope) when a text or short field is 65536 bytes or
  // longer, or envelopeVersion lies outside 0...4294967295.
  static Bytes encode(const DirectTransportSealedMessage& message);

  // Throws DirectTransportCryptoError(malformedEnvelope) for anything that is not one complete
  // envelope in this layout with the content a sealed message needs (non-empty identifiers, method
  // and content type; an upper-case method; a path beginning with "/"; non-empty ephemeral key,
  // salt and box). Never reads past the input and never returns part of a message.
  static DirectTransportSealedMessage decode(ByteView bytes);
  // decode(), taking `bytes` over: the box is moved to the front of their own buffer, which becomes
  // the message's box, so a large envelope needs no second buffer. `bytes` is left empty; on a
  // failure it is left as it was.
  static DirectTransportSealedMessage decodeTakingOver(Bytes& bytes);
  // decode(), leaving the box where it lies: the message's own box is empty and `box` is set to the
  // box's bytes inside `bytes` (on a failure it is not changed).
  static DirectTransportSealedMessage decodeLeavingBox(ByteView bytes, ByteView& box);

  // The bytes of the binary form before the box: encode() is these, then the box.
  static Bytes encodeHeader(const DirectTransportSealedMessage& message);
  // The same for a box of `boxLength` bytes kept apart from the message (whose own box is not read).
  static Bytes encodeHeader(const DirectTransportSealedMessage& message, std::uint64_t boxLength);

  // The bytes a caller reserves for everything but the plaintext when the request path takes
  // `pathBytes` bytes. Precondition: the sum fits.
  static std::uint64_t maximumOverheadBytes(std::uint64_t pathBytes);

 private:
  // Reads and checks every field; `makeBox` turns the view of the box into the message's box, and
  // is called only once everything else has passed.
  template <class MakeBox>
  static DirectTransportSealedMessage decodeWithBox(ByteView input, MakeBox makeBox);
};

}  // namespace kestrova
