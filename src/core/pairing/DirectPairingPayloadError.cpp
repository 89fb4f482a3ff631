/*
 * Builds the errors that validate() and encodedJSONString() throw. Each factory joins a case with
 * its sentence, and the two unsupported cases also keep the refused value as payload, so that
 * equality can tell one value from another.
 */
#include "core/pairing/DirectPairingPayloadError.h"

namespace kestrova {

// The number is turned into text once and used twice: version 2 ends the sentence with "2" and
// leaves the payload "2".
DirectPairingPayloadError DirectPairingPayloadError::unsupportedSchemaVersion(std::int64_t version) {
  const std::string text = std::to_string(version);
  return DirectPairingPayloadError(Case::unsupportedSchemaVersion, "Unsupported Kestrova pairing payload schema version: " + text, text);
}

// The refused type is copied unchanged into both the sentence and the payload, whatever its length
// or content.
DirectPairingPayloadError DirectPairingPayloadError::unsupportedType(const std::string& type) {
  return DirectPairingPayloadError(Case::unsupportedType, "Unsupported Kestrova pairing payload type: " + type, type);
}

DirectPairingPayloadError DirectPairingPayloadError::missingDeviceID() { return DirectPairingPayloadError(Case::missingDeviceID, "Pairing payload is missing a device ID."); }

DirectPairingPayloadError DirectPairingPayloadError::invalidPublicKeyBase64() {
  return DirectPairingPayloadError(Case::invalidPublicKeyBase64, "Pairing payload public key is not valid base64.");
}

DirectPairingPayloadError DirectPairingPayloadError::invalidAgreementPublicKey() {
  return DirectPairingPayloadError(Case::invalidAgreementPublicKey, "Pairing payload agreement public key is not a valid P-256 key.");
}

DirectPairingPayloadError DirectPairingPayloadError::invalidMacIdentityPublicKey() {
  return DirectPairingPayloadError(Case::invalidMacIdentityPublicKey, "Pairing payload computer identity public key is not a valid P-256 key.");
}

DirectPairingPayloadError DirectPairingPayloadError::agreementKeyMatchesSigningKey() {
  return DirectPairingPayloadError(Case::agreementKeyMatchesSigningKey,
               "Pairing payload agreement public key must differ from the signing public key.");
}

// Carries no payload, so two of these errors compare equal.
DirectPairingPayloadError DirectPairingPayloadError::encodingFailed() { return DirectPairingPayloadError(Case::encodingFailed, "Pairing payload could not be encoded as UTF-8 JSON."); }

}  // namespace kestrova
