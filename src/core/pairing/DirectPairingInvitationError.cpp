/*
 * Builds each invitation error from its case, a sentence for the user and, where the case has a
 * detail, a payload text. Factories with an argument store it as the payload, so errors of one
 * case with different details compare unequal. The others leave the payload empty, so two errors
 * from the same factory are equal.
 */
#include "core/pairing/DirectPairingInvitationError.h"

namespace kestrova {

DirectPairingInvitationError DirectPairingInvitationError::unsupportedVersion(std::int64_t version) {
  // One text serves both the sentence and the payload: version 3 and version 4 give different
  // messages and unequal errors.
  const std::string text = std::to_string(version);
  return DirectPairingInvitationError(Case::unsupportedVersion, "Unsupported Kestrova pairing code version " + text + ". Update the app.", text);
}

DirectPairingInvitationError DirectPairingInvitationError::expired(Date expiresAt) {
  // The sentence leaves the time out; the payload holds the date's raw tick count, so it serves
  // comparison and is not meant for display.
  return DirectPairingInvitationError(Case::expired, "The Kestrova pairing code has expired. Show a new code on the computer.",
               std::to_string(expiresAt.time_since_epoch().count()));
}

DirectPairingInvitationError DirectPairingInvitationError::tooManyEndpoints(std::int64_t count) {
  const std::string text = std::to_string(count);
  return DirectPairingInvitationError(Case::tooManyEndpoints, "The pairing code lists too many computer addresses (" + text + ").", text);
}

DirectPairingInvitationError DirectPairingInvitationError::invalidEndpoint(const std::string& url) {
  // The URL is placed in the sentence exactly as given, and decode passes text taken from the
  // scanned code, so it can be an arbitrary string.
  return DirectPairingInvitationError(Case::invalidEndpoint, "The pairing code has an invalid computer address: " + url, url);
}

DirectPairingInvitationError DirectPairingInvitationError::fieldTooLong(const std::string& fieldName) {
  // The field name is an identifier from the code and appears untranslated in the sentence.
  return DirectPairingInvitationError(Case::fieldTooLong, "The pairing code field " + fieldName + " is too long.", fieldName);
}

DirectPairingInvitationError DirectPairingInvitationError::invalidPrefix() { return DirectPairingInvitationError(Case::invalidPrefix, "This is not a Kestrova pairing code."); }

// Covers several causes in decode, among them bad base64url, a wrong magic, a field cut short,
// invalid UTF-8 and trailing bytes.
DirectPairingInvitationError DirectPairingInvitationError::malformed() { return DirectPairingInvitationError(Case::malformed, "The Kestrova pairing code is damaged."); }

DirectPairingInvitationError DirectPairingInvitationError::missingEndpoints() { return DirectPairingInvitationError(Case::missingEndpoints, "The pairing code has no computer address."); }

DirectPairingInvitationError DirectPairingInvitationError::invalidTLSCertificatePin() {
  return DirectPairingInvitationError(Case::invalidTLSCertificatePin, "The pairing code has an invalid certificate fingerprint.");
}

DirectPairingInvitationError DirectPairingInvitationError::invalidMacAgreementPublicKey() {
  return DirectPairingInvitationError(Case::invalidMacAgreementPublicKey, "The pairing code has an invalid computer encryption key.");
}

DirectPairingInvitationError DirectPairingInvitationError::invalidMacIdentityPublicKey() {
  return DirectPairingInvitationError(Case::invalidMacIdentityPublicKey, "The pairing code has an invalid computer identity key.");
}

DirectPairingInvitationError DirectPairingInvitationError::invalidPairingCode() { return DirectPairingInvitationError(Case::invalidPairingCode, "The pairing code has an invalid one-time code."); }

DirectPairingInvitationError DirectPairingInvitationError::invalidMacDeviceID() { return DirectPairingInvitationError(Case::invalidMacDeviceID, "The pairing code has an invalid computer device ID."); }

}  // namespace kestrova
