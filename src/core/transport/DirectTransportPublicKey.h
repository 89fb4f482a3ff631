#pragma once

#include "platform/crypto/P256PublicKey.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// The one rule by which the whole system reads a P-256 public key from bytes, for signing and for
// key-agreement keys alike: the 64-byte raw form (X ‖ Y), else the 65-byte X9.63 form (0x04 ‖ X ‖ Y).
// A 64-byte value that fails as raw is retried with 0x04 in front, which names the same point, so in
// effect 64 bytes are raw, 65 bytes are X9.63, and every other length fails.
struct DirectTransportPublicKey {
  // Throws CryptoError(invalidPublicKey); callers map it to their own error case.
  static P256PublicKey read(ByteView bytes);
};

}  // namespace kestrova
