#include "core/transport/DirectTransportClientKeys.h"

#include "core/transport/DirectPairedRequestAuthError.h"
#include "core/transport/DirectTransportLabels.h"
#include "platform/crypto/CryptoError.h"
#include "platform/crypto/Hkdf.h"

namespace kestrova {
namespace {

P256PrivateKey storedKey(ByteView rawRepresentation) {
  try {
    return P256PrivateKey::fromRawRepresentation(rawRepresentation);
  } catch (const CryptoError&) {
    throw DirectPairedRequestAuthError::invalidPrivateKey();
  }
}

P256PrivateKey derivedKey(ByteView rawRepresentation) {
  const Bytes salt = bytesOf(DirectTransportLabels::agreementKeyDerivationSalt);
  Bytes info = bytesOf(DirectTransportLabels::agreementKeyDerivationInfo);
  info.push_back(0x00);
  const Bytes scalar = Hkdf::sha256(rawRepresentation, salt, info, P256PrivateKey::rawSize);
  // About one derivation in 2^32 lands outside the group; that stored key cannot be used at all.
  return storedKey(scalar);
}

}  // namespace

P256PrivateKey DirectTransportClientKeys::agreementPrivateKey(ByteView clientPrivateKeyRawRepresentation) {
  storedKey(clientPrivateKeyRawRepresentation);
  return derivedKey(clientPrivateKeyRawRepresentation);
}

Bytes DirectTransportClientKeys::agreementPublicKeyRawRepresentation(ByteView clientPrivateKeyRawRepresentation) {
  return agreementPrivateKey(clientPrivateKeyRawRepresentation).publicKey().rawRepresentation();
}

std::vector<P256PrivateKey> DirectTransportClientKeys::responseKeyCandidates(
    ByteView clientPrivateKeyRawRepresentation) {
  P256PrivateKey stored = storedKey(clientPrivateKeyRawRepresentation);
  return {derivedKey(clientPrivateKeyRawRepresentation), std::move(stored)};
}

}  // namespace kestrova
