/*
 * Builds the paired-request errors, pairing each case with its fixed message; deviceMismatch alone
 * adds a payload, the two device IDs.
 */
#include "core/transport/DirectPairedRequestAuthError.h"

namespace kestrova {

DirectPairedRequestAuthError DirectPairedRequestAuthError::deviceMismatch(const DeviceID& expected, const DeviceID& actual) {
  // The IDs go in twice: inside the message for people, and as payload because operator== does not
  // look at the message.
  return DirectPairedRequestAuthError(Case::deviceMismatch,
               "Paired request auth device mismatch: expected " + expected.rawValue() + ", got " + actual.rawValue(),
               expected.rawValue(), actual.rawValue());
}

DirectPairedRequestAuthError DirectPairedRequestAuthError::invalidPrivateKey() { return DirectPairedRequestAuthError(Case::invalidPrivateKey, "Paired request auth private key is invalid"); }
DirectPairedRequestAuthError DirectPairedRequestAuthError::invalidPublicKey() { return DirectPairedRequestAuthError(Case::invalidPublicKey, "Paired request auth public key is invalid"); }
// Covers missing or unparsable headers and a timestamp outside the skew as well as a failed
// signature, so the case alone does not tell which check refused.
DirectPairedRequestAuthError DirectPairedRequestAuthError::invalidSignature() { return DirectPairedRequestAuthError(Case::invalidSignature, "Paired request auth signature is invalid"); }
DirectPairedRequestAuthError DirectPairedRequestAuthError::bodyHashMismatch() { return DirectPairedRequestAuthError(Case::bodyHashMismatch, "Paired request auth body hash mismatch"); }
// verify throws this whenever the replay guard returns false, whatever the guard's reason.
DirectPairedRequestAuthError DirectPairedRequestAuthError::replayedRequest() {
  return DirectPairedRequestAuthError(Case::replayedRequest, "Paired request was already accepted (replay rejected)");
}

}  // namespace kestrova
