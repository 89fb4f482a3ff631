#pragma once

#include <cstddef>
#include <optional>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// AES-256-GCM with a 12-byte nonce and a 16-byte tag. A sealed box is nonce ‖ ciphertext ‖ tag, so
// it is always 28 bytes longer than its plaintext.
class AesGcm {
 public:
  static constexpr std::size_t keySize = 32;
  static constexpr std::size_t nonceSize = 12;
  static constexpr std::size_t tagSize = 16;
  static constexpr std::size_t overhead = nonceSize + tagSize;

  // Seals under a fresh random nonce. Precondition: key is keySize bytes.
  static Bytes seal(ByteView key, ByteView plaintext, ByteView additionalData);
  // Seals under the given nonce, which must never be used twice with the same key. Preconditions:
  // key is keySize bytes, nonce is nonceSize bytes.
  static Bytes seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView additionalData);

  // The plaintext, or nothing when the box is shorter than `overhead` or does not authenticate under
  // this key and additional data. Precondition: key is keySize bytes.
  static std::optional<Bytes> open(ByteView key, ByteView box, ByteView additionalData);
};

}  // namespace kestrova
