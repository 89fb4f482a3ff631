#pragma once

#include <cstddef>
#include <string_view>

#include "core/cloud/RootContentKey.h"
#include "core/records/Identifier.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// Wraps a root's 32-byte content key for one device's P-256 key-agreement key, and unwraps it on
// that device: an ephemeral P-256 key agreement, HKDF-SHA256 over the shared secret with a 16-byte
// random salt, AES-256-GCM. The additional data, also the HKDF info, is four lines joined by "\n"
// (no final one): algorithm | key envelope ID | root ID | recipient device ID. So an envelope moved
// to another root, device or envelope ID does not open. The wrapped form is the JSON of
// WrappedRootContentKeyEnvelope. Stateless: safe from any thread.
//
// Failures are RootContentKeyEnvelopeCryptoError, except a CryptoError(libraryFailure) should the
// library refuse an operation on valid keys.
struct RootContentKeyEnvelopeCrypto {
  static constexpr std::string_view algorithm = "P256.KeyAgreement.HKDF-SHA256.AES-GCM.256.v1";
  static constexpr std::size_t rootContentKeySize = 32;

  // The recipient key is read in the 64-byte raw form only (invalidRecipientPublicKey otherwise:
  // the device record stores that form).
  static Bytes seal(const RootContentKey& rootContentKey, const KeyEnvelopeID& keyEnvelopeID, const RootID& rootID,
                    const DeviceID& recipientDeviceID, ByteView recipientPublicKey);

  // Checks, first failure decides, no key agreement before the identifiers passed: JSON
  // (malformedWrappedKey), algorithm (unsupportedAlgorithm), envelope ID, root and recipient (the
  // three mismatches), ephemeral key in raw form (invalidEphemeralPublicKey); then a box that is too
  // short or does not authenticate is authenticationFailed, and an opened key that is not 32 bytes
  // is invalidRootContentKey with its length. Returns the 32-byte key.
  static Bytes open(ByteView wrappedKey, const P256PrivateKey& privateKey, const KeyEnvelopeID& expectedKeyEnvelopeID,
                    const RootID& expectedRootID, const DeviceID& expectedRecipientDeviceID);
};

}  // namespace kestrova
