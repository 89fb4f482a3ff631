/*
 * Builds each crypto error with its text. A 16-byte key gives "Invalid root content key length: 16
 * bytes, expected 32"; the other two store a count of 0, so their equality rests on the case
 * alone.
 */
#include "core/cloud/CloudSyncCryptoError.h"

namespace kestrova {

CloudSyncCryptoError CloudSyncCryptoError::invalidKeyLength(std::size_t byteCount) {
  return CloudSyncCryptoError(Case::invalidKeyLength, byteCount,
                              "Invalid root content key length: " + std::to_string(byteCount) + " bytes, expected 32");
}

CloudSyncCryptoError CloudSyncCryptoError::malformedSealedBox() {
  return CloudSyncCryptoError(Case::malformedSealedBox, 0, "Malformed AES-GCM sealed box");
}

CloudSyncCryptoError CloudSyncCryptoError::authenticationFailed() {
  return CloudSyncCryptoError(Case::authenticationFailed, 0, "AES-GCM authentication failed");
}

}  // namespace kestrova
