#include "core/pairing/DirectPairingInvitationError.h"

namespace kestrova {

using Error = DirectPairingInvitationError;

Error Error::unsupportedVersion(std::int64_t version) {
  const std::string text = std::to_string(version);
  return Error(Case::unsupportedVersion, "Unsupported Kestrova pairing code version " + text + ". Update the app.", text);
}

Error Error::expired(Date expiresAt) {
  return Error(Case::expired, "The Kestrova pairing code has expired. Show a new code on the Mac.",
               std::to_string(expiresAt.time_since_epoch().count()));
}

Error Error::tooManyEndpoints(std::int64_t count) {
  const std::string text = std::to_string(count);
  return Error(Case::tooManyEndpoints, "The pairing code lists too many Mac addresses (" + text + ").", text);
}

Error Error::invalidEndpoint(const std::string& url) {
  return Error(Case::invalidEndpoint, "The pairing code has an invalid Mac address: " + url, url);
}

Error Error::fieldTooLong(const std::string& fieldName) {
  return Error(Case::fieldTooLong, "The pairing code field " + fieldName + " is too long.", fieldName);
}

Error Error::invalidPrefix() { return Error(Case::invalidPrefix, "This is not a Kestrova pairing code."); }

Error Error::malformed() { return Error(Case::malformed, "The Kestrova pairing code is damaged."); }

Error Error::missingEndpoints() { return Error(Case::missingEndpoints, "The pairing code has no Mac address."); }

Error Error::invalidTLSCertificatePin() {
  return Error(Case::invalidTLSCertificatePin, "The pairing code has an invalid certificate fingerprint.");
}

Error Error::invalidMacAgreementPublicKey() {
  return Error(Case::invalidMacAgreementPublicKey, "The pairing code has an invalid Mac encryption key.");
}

Error Error::invalidMacIdentityPublicKey() {
  return Error(Case::invalidMacIdentityPublicKey, "The pairing code has an invalid Mac identity key.");
}

Error Error::invalidPairingCode() { return Error(Case::invalidPairingCode, "The pairing code has an invalid one-time code."); }

Error Error::invalidMacDeviceID() { return Error(Case::invalidMacDeviceID, "The pairing code has an invalid Mac device ID."); }

}  // namespace kestrova
