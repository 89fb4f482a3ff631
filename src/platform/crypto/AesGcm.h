#pragma once

#include <array>

#include <cstddef>
#include <optional>
#include <span>

#include "platform/encoding/Bytes.h"

namespace kestrova {

class Sha256;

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
  // The same, with every byte of the box (nonce, ciphertext, tag) also fed to `boxHash` in order as
  // it is written, while it is still in cache. Precondition: boxHash is not null.
  static Bytes seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView additionalData, Sha256* boxHash);
  // The same where the plaintext lies: `text` is encrypted in place and the tag returned, so the box
  // is nonce ‖ text ‖ tag without being gathered into one buffer. `boxHash`, when given, is fed the
  // nonce, the ciphertext and the tag in that order. Precondition: key and nonce sizes as above.
  static std::array<std::uint8_t, tagSize> sealInPlace(ByteView key, ByteView nonce, std::span<std::uint8_t> text,
                                                       ByteView additionalData, Sha256* boxHash = nullptr);

  // The plaintext, or nothing when the box is shorter than `overhead` or does not authenticate under
  // this key and additional data. Precondition: key is keySize bytes.
  static std::optional<Bytes> open(ByteView key, ByteView box, ByteView additionalData);
  // The same into `plaintext`, resized to the box's plaintext length: a buffer reused from one box to
  // the next is written over without being cleared first. False (and `plaintext` unspecified) when
  // the box is too short or does not authenticate.
  static bool openInto(ByteView key, ByteView box, ByteView additionalData, Bytes& plaintext);
  // The same where the box lies: on true the plaintext has replaced the ciphertext, at
  // box.subspan(nonceSize, box.size() - overhead). On false (too short, or not authentic) the box
  // holds its own bytes again, so it can be tried under another key.
  static bool openInPlace(ByteView key, std::span<std::uint8_t> box, ByteView additionalData);

 private:
  static Bytes sealHashing(ByteView key, ByteView nonce, ByteView plaintext, ByteView additionalData, Sha256* boxHash);
};

}  // namespace kestrova
