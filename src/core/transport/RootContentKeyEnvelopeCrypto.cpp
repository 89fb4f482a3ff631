/*
 * Seals a root content key into a JSON envelope for one device and opens it again there. Both
 * directions build the same additional data and derive the AES key through wrappingKey, seal from
 * a new ephemeral private key and the device's public key, open from the device's private key and
 * the ephemeral public key in the envelope. Open compares the envelope's algorithm and identifiers
 * with what the caller expects before it does any key work.
 */
#include "core/transport/RootContentKeyEnvelopeCrypto.h"

#include <optional>
#include <string>

#include "core/transport/RootContentKeyEnvelopeCryptoError.h"
#include "core/transport/WrappedRootContentKeyEnvelope.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/CryptoError.h"
#include "platform/crypto/Hkdf.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/diagnostics/Precondition.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace {

using EnvelopeError = RootContentKeyEnvelopeCryptoError;

// Used for sealing only; opening takes the salt from the envelope at whatever length it has.
constexpr std::size_t saltSize = 16;

// Any change to the order, separators or algorithm text makes existing envelopes fail to open. The
// newlines keep neighbouring values apart: without them "ab" with "c" and "a" with "bc" would give
// the same bytes.
Bytes additionalAuthenticatedData(const KeyEnvelopeID& keyEnvelopeID, const RootID& rootID,
                                  const DeviceID& recipientDeviceID) {
  std::string text(RootContentKeyEnvelopeCrypto::algorithm);
  text += '\n';
  text += keyEnvelopeID.rawValue();
  text += '\n';
  text += rootID.rawValue();
  text += '\n';
  text += recipientDeviceID.rawValue();
  return bytesOf(text);
}

// The agreement is symmetric: either private key combined with the other side's public key yields
// the same secret, so sealing and opening reach the same key.
Bytes wrappingKey(const P256PrivateKey& privateKey, const P256PublicKey& peer, ByteView salt, ByteView info) {
  return Hkdf::sha256(privateKey.sharedSecret(peer), salt, info, AesGcm::keySize);
}

}  // namespace

Bytes RootContentKeyEnvelopeCrypto::seal(const RootContentKey& rootContentKey, const KeyEnvelopeID& keyEnvelopeID,
                                         const RootID& rootID, const DeviceID& recipientDeviceID,
                                         ByteView recipientPublicKey) {
  std::optional<P256PublicKey> recipient;
  // Only the parsing is inside the try, so a CryptoError from a later step is not mistaken for a
  // bad recipient key.
  try {
    recipient = P256PublicKey::fromRawRepresentation(recipientPublicKey);
  } catch (const CryptoError&) {
    throw EnvelopeError::invalidRecipientPublicKey();
  }
  // A new key for each envelope. Its private half is not stored, so afterwards the recipient's
  // private key is what can derive the wrapping key again.
  const P256PrivateKey ephemeral = P256PrivateKey::generate();
  Bytes salt = SecureRandom::bytes(saltSize);
  const Bytes aad = additionalAuthenticatedData(keyEnvelopeID, rootID, recipientDeviceID);
  // The salt must be used here before it is moved into the envelope below.
  const Bytes key = wrappingKey(ephemeral, *recipient, salt, aad);
  const WrappedRootContentKeyEnvelope envelope{std::string(algorithm),
                                               keyEnvelopeID,
                                               rootID,
                                               recipientDeviceID,
                                               ephemeral.publicKey().rawRepresentation(),
                                               std::move(salt),
                                               AesGcm::seal(key, ByteView(rootContentKey.rawValue()), aad)};
  return bytesOf(Json::encode(envelope, JsonFormat{}));
}

Bytes RootContentKeyEnvelopeCrypto::open(ByteView wrappedKey, const P256PrivateKey& privateKey,
                                         const KeyEnvelopeID& expectedKeyEnvelopeID, const RootID& expectedRootID,
                                         const DeviceID& expectedRecipientDeviceID) {
  std::optional<WrappedRootContentKeyEnvelope> envelope;
  try {
    envelope = Json::decode<WrappedRootContentKeyEnvelope>(viewOf(wrappedKey), JsonFormat{});
  } catch (const JsonError&) {
    throw EnvelopeError::malformedWrappedKey();
  }
  // These comparisons give a precise error for a misplaced envelope, which would otherwise show up
  // only as a failed authentication.
  if (envelope->algorithm != algorithm) throw EnvelopeError::unsupportedAlgorithm(envelope->algorithm);
  if (envelope->keyEnvelopeID != expectedKeyEnvelopeID) {
    throw EnvelopeError::keyEnvelopeMismatch(expectedKeyEnvelopeID, envelope->keyEnvelopeID);
  }
  if (envelope->rootID != expectedRootID) throw EnvelopeError::rootMismatch(expectedRootID, envelope->rootID);
  if (envelope->recipientDeviceID != expectedRecipientDeviceID) {
    throw EnvelopeError::recipientDeviceMismatch(expectedRecipientDeviceID, envelope->recipientDeviceID);
  }
  std::optional<P256PublicKey> ephemeral;
  try {
    ephemeral = P256PublicKey::fromRawRepresentation(envelope->ephemeralPublicKey);
  } catch (const CryptoError&) {
    throw EnvelopeError::invalidEphemeralPublicKey();
  }
  // Built from the expected values, which the checks above have shown equal to those in the
  // envelope.
  const Bytes aad = additionalAuthenticatedData(expectedKeyEnvelopeID, expectedRootID, expectedRecipientDeviceID);
  const Bytes key = wrappingKey(privateKey, *ephemeral, envelope->salt, aad);
  auto opened = AesGcm::open(key, envelope->sealedRootContentKey, aad);
  if (!opened) throw EnvelopeError::authenticationFailed(expectedKeyEnvelopeID);
  // Authentication does not fix the length. A 60-byte box opens to 60 - 12 - 16 = 32 bytes and
  // passes; a 59-byte box may authenticate too, but its 31 bytes are refused here.
  if (opened->size() != rootContentKeySize) throw EnvelopeError::invalidRootContentKey(opened->size());
  return std::move(*opened);
}

}  // namespace kestrova
