/*
 * Turns one stored private key into two usable keys: the stored key itself for signing and an
 * HKDF-derived one for key agreement. The public calls go through parsedKeys, which holds the last
 * parsed pair in static storage behind a mutex and parses both keys again when the raw bytes
 * differ. Callers receive copies of the keys, so replacing the held pair later does not affect
 * them.
 */
#include "core/transport/DirectTransportClientKeys.h"

#include <openssl/crypto.h>

#include <memory>
#include <mutex>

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
  // This zero byte after the label is part of the HKDF input: without it the same stored key would
  // give a different agreement key.
  info.push_back(0x00);
  const Bytes scalar = Hkdf::sha256(rawRepresentation, salt, info, P256PrivateKey::rawSize);
  // About one derivation in 2^32 lands outside the group; that stored key cannot be used at all.
  return storedKey(scalar);
}

// Both keys of one stored key, parsed.
struct ParsedKeys {
  Bytes raw;
  P256PrivateKey stored;
  P256PrivateKey derived;
  ~ParsedKeys() { OPENSSL_cleanse(raw.data(), raw.size()); }
};

// The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
// sides; its running time does not depend on where they differ.
bool sameBytes(ByteView left, ByteView right) {
  return left.size() == right.size() && CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

// The keys of `rawRepresentation`, from the last ones parsed when they are of the same bytes.
std::shared_ptr<const ParsedKeys> parsedKeys(ByteView rawRepresentation) {
  static std::mutex lock;
  static std::shared_ptr<const ParsedKeys> last;
  {
    std::lock_guard guard(lock);
    if (last && sameBytes(last->raw, rawRepresentation)) return last;
  }
  // Parsing happens outside the lock, so two threads that miss together may both parse, and the
  // later one stays in `last`. A key that throws here leaves the held pair unchanged.
  P256PrivateKey stored = storedKey(rawRepresentation);
  auto parsed = std::make_shared<const ParsedKeys>(
      ParsedKeys{Bytes(rawRepresentation.begin(), rawRepresentation.end()), std::move(stored), derivedKey(rawRepresentation)});
  std::lock_guard guard(lock);
  last = parsed;
  return parsed;
}

}  // namespace

P256PrivateKey DirectTransportClientKeys::agreementPrivateKey(ByteView clientPrivateKeyRawRepresentation) {
  return parsedKeys(clientPrivateKeyRawRepresentation)->derived;
}

P256PrivateKey DirectTransportClientKeys::signingPrivateKey(ByteView clientPrivateKeyRawRepresentation) {
  // parsedKeys needs both keys to be usable and throws the same error for either. The retry below
  // tells them apart: it succeeds when only the derived key failed and throws again when the
  // stored key is bad.
  try {
    return parsedKeys(clientPrivateKeyRawRepresentation)->stored;
  } catch (const DirectPairedRequestAuthError&) {
    return storedKey(clientPrivateKeyRawRepresentation);  // a stored key whose derived key is unusable still signs
  }
}

Bytes DirectTransportClientKeys::agreementPublicKeyRawRepresentation(ByteView clientPrivateKeyRawRepresentation) {
  return agreementPrivateKey(clientPrivateKeyRawRepresentation).publicKey().rawRepresentation();
}

std::vector<P256PrivateKey> DirectTransportClientKeys::responseKeyCandidates(
    ByteView clientPrivateKeyRawRepresentation) {
  const auto parsed = parsedKeys(clientPrivateKeyRawRepresentation);
  return {parsed->derived, parsed->stored};
}

}  // namespace kestrova
