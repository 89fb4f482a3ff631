#pragma once

#include <memory>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// AES-256-GCM opening in pieces, the counterpart of AesGcmSealer: the ciphertext of a box
// (nonce (12) | ciphertext | tag (16)) goes through update in any number of pieces, and finish checks
// the tag. Until finish answers true the plaintext pieces are unauthenticated: a caller keeps them
// where nothing reads them and drops them all when it answers false. One opener opens one box; it is
// not shared between threads.
class AesGcmOpener {
 public:
  // Preconditions: key is AesGcm::keySize bytes, nonce AesGcm::nonceSize bytes.
  AesGcmOpener(ByteView key, ByteView nonce, ByteView additionalData);
  ~AesGcmOpener();
  AesGcmOpener(const AesGcmOpener&) = delete;
  AesGcmOpener& operator=(const AesGcmOpener&) = delete;

  // Appends the plaintext of `ciphertext` to `plaintext`. Throws CryptoError(libraryFailure).
  void update(ByteView ciphertext, Bytes& plaintext);
  // True when `tag` authenticates every piece and the additional data. Ends the opener: neither
  // update nor finish may follow. Precondition: tag is AesGcm::tagSize bytes.
  bool finish(ByteView tag);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrova
