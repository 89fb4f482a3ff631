#pragma once

#include <memory>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// AES-256-GCM sealing in pieces, for contents too large to hold at once. The pieces together give
// exactly the box AesGcm::seal would give for their concatenation under the same nonce:
//   nonce (12) | ciphertext (as long as the plaintext) | tag (16)
// so AesGcm::open reads it back. One sealer seals one content; it is not shared between threads.
class AesGcmSealer {
 public:
  // Draws a fresh random nonce. Precondition: key is AesGcm::keySize bytes.
  AesGcmSealer(ByteView key, ByteView additionalData);
  ~AesGcmSealer();
  AesGcmSealer(const AesGcmSealer&) = delete;
  AesGcmSealer& operator=(const AesGcmSealer&) = delete;

  // The first bytes of the box.
  ByteView nonce() const;
  // Appends the ciphertext of `plaintext` to `ciphertext`. Throws CryptoError(libraryFailure).
  void update(ByteView plaintext, Bytes& ciphertext);
  // The tag, the last bytes of the box. Ends the sealer: neither update nor finish may follow.
  // Throws CryptoError(libraryFailure).
  Bytes finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrova
