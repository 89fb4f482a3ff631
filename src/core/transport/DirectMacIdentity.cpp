/*
 * Derives the short ID of the Mac's identity key and reads or tests the key's bytes.
 */
#include "core/transport/DirectMacIdentity.h"

#include "core/transport/DirectTransportPublicKey.h"
#include "platform/crypto/CryptoError.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"

namespace kestrova {

std::string DirectMacIdentity::keyID(ByteView publicKeyRawRepresentation) {
  const Sha256::Digest digest = Sha256::hash(publicKeyRawRepresentation);
  return Hex::encode(ByteView(digest.data(), 16));
}

P256PublicKey DirectMacIdentity::signingPublicKey(ByteView bytes) { return DirectTransportPublicKey::read(bytes); }

bool DirectMacIdentity::isValidPublicKey(ByteView bytes) {
  try {
    // The parsed key is dropped, since only whether reading throws matters here. Exceptions other
    // than CryptoError still reach the caller.
    signingPublicKey(bytes);
    return true;
  } catch (const CryptoError&) {
    return false;
  }
}

}  // namespace kestrova
