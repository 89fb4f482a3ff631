#pragma once

#include <string>

#include "platform/crypto/P256PublicKey.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// The Mac's long-lived identity signing key as the phone side sees it: pinned at pairing, named by
// a key ID in the agent's status and in every signed answer.
struct DirectMacIdentity {
  // Lower-case hex of the first 16 bytes of SHA-256 over exactly the given bytes (32 characters).
  // Callers pass the 64-byte raw form taken from a key, so the ID does not depend on how a key was
  // stored.
  static std::string keyID(ByteView publicKeyRawRepresentation);

  // Reads identity key bytes by the system's public-key rule (DirectTransportPublicKey). Throws
  // CryptoError(invalidPublicKey).
  static P256PublicKey signingPublicKey(ByteView bytes);
  static bool isValidPublicKey(ByteView bytes);
};

}  // namespace kestrova
