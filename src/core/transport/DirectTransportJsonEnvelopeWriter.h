#pragma once

#include <span>

#include "core/transport/DirectTransportSealedMessage.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// Writes the JSON form of a sealed envelope, byte for byte what DirectTransportCrypto::encodeEnvelope
// gives, straight into a caller's buffer: the byte fields are base64'd where they land, so a large
// sealed box is neither copied into a text of its own nor into a tree, and a buffer kept across the
// chunks of a transfer is allocated once.
struct DirectTransportJsonEnvelopeWriter {
  // Replaces the contents of `out` (its capacity is kept) with the envelope's JSON form.
  static void write(const DirectTransportSealedMessage& message, Bytes& out);
  // The same with the box given in parts (a box sealed in place: nonce, ciphertext, tag), written
  // as their concatenation would be; the message's own box is not read.
  static void write(const DirectTransportSealedMessage& message, std::span<const ByteView> boxParts, Bytes& out);
};

}  // namespace kestrova
