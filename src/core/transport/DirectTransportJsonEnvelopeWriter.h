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

  // The same for a box sealed inside `buffer` itself: its ciphertext lies at
  // [ciphertextAt, ciphertextAt + ciphertextSize), nonce and tag beside it; the envelope is written
  // over the buffer from its front, each part of the ciphertext read before the text reaches it,
  // and `buffer` ends up holding exactly the envelope. A transfer thus needs no buffer for the
  // plaintext beside its envelope. A ciphertext placed at ciphertextOffsetFor(its size) or further
  // is never moved while the envelope's other fields take at most headRoom bytes; one placed nearer
  // the front is first moved further back (correct, only slower). Throws std::invalid_argument for
  // a nonce not of whole groups of three bytes or a tag above 16 bytes (AES-GCM's are 12 and 16).
  static constexpr std::size_t headRoom = 4096;
  static std::size_t ciphertextOffsetFor(std::size_t ciphertextSize);
  static void writeOverCiphertext(const DirectTransportSealedMessage& message, ByteView nonce, ByteView tag,
                                  std::size_t ciphertextAt, std::size_t ciphertextSize, Bytes& buffer);
};

}  // namespace kestrova
