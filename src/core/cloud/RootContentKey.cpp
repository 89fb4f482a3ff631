/*
 * Holds a root's key bytes and enforces their length in the constructor, which random() goes
 * through too.
 */
#include "core/cloud/RootContentKey.h"

#include "core/cloud/CloudSyncCryptoError.h"
#include "platform/crypto/SecureRandom.h"

namespace kestrova {

RootContentKey::RootContentKey(Bytes rawValue) : rawValue_(std::move(rawValue)) {
  // Measures the member, as the parameter was moved from.
  if (rawValue_.size() != byteCount) throw CloudSyncCryptoError::invalidKeyLength(rawValue_.size());
}

RootContentKey RootContentKey::random() { return RootContentKey(SecureRandom::bytes(byteCount)); }

}  // namespace kestrova
