#include "core/pairing/DirectPairingPayloadError.h"

namespace kestrova {

using Error = DirectPairingPayloadError;

Error Error::unsupportedSchemaVersion(std::int64_t version) {
  const std::string text = std::to_string(version);
  return Error(Case::unsupportedSchemaVersion, "Unsupported Kestrova pairing payload schema version: " + text, text);
}

Error Error::unsupportedType(const std::string& type) {
  return Error(Case::unsupportedType, "Unsupported Kestrova pairing payload type: " + type, type);
}

Error Error::missingDeviceID() { return Error(Case::missingDeviceID, "Pairing payload is missing a device ID."); }

Error Error::invalidPublicKeyBase64() {
  return Error(Case::invalidPublicKeyBase64, "Pairing payload public key is not valid base64.");
}

Error Error::invalidAgreementPublicKey() {
  return Error(Case::invalidAgreementPublicKey, "Pairing payload agreement public key is not a valid P-256 key.");
}

Error Error::invalidMacIdentityPublicKey() {
  return Error(Case::invalidMacIdentityPublicKey, "Pairing payload Mac identity public key is not a valid P-256 key.");
}

Error Error::agreementKeyMatchesSigningKey() {
  return Error(Case::agreementKeyMatchesSigningKey,
               "Pairing payload agreement public key must differ from the signing public key.");
}

Error Error::encodingFailed() { return Error(Case::encodingFailed, "Pairing payload could not be encoded as UTF-8 JSON."); }

}  // namespace kestrova
