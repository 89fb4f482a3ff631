/*
 * Builds each error of the sealed transport from its case, a readable text and a payload. The
 * private constructor takes up to two strings, expected before actual; a case with less to tell
 * leaves a slot empty. Contexts are not strings and are added after construction. Equality looks
 * at the case and payload, not at the text, so whatever tells two errors of one case apart must go
 * into the payload as well as the message.
 */
#include "core/transport/DirectTransportCryptoError.h"

namespace kestrova {

using Error = DirectTransportCryptoError;

// The algorithm sits in the actual slot and the expected one stays empty.
Error Error::unsupportedAlgorithm(const std::string& algorithm) {
  return Error(Case::unsupportedAlgorithm, "Unsupported direct transport algorithm " + algorithm, {}, algorithm);
}

// Both arguments have one type, so swapping them still compiles, but reverses the message and
// gives an error that compares unequal.
Error Error::sessionMismatch(const DirectTransportSessionID& expected, const DirectTransportSessionID& actual) {
  return Error(Case::sessionMismatch,
               "Direct transport session mismatch: expected " + expected.rawValue() + ", got " + actual.rawValue(),
               expected.rawValue(), actual.rawValue());
}

Error Error::senderDeviceMismatch(const DeviceID& expected, const DeviceID& actual) {
  return Error(Case::senderDeviceMismatch,
               "Direct transport sender mismatch: expected " + expected.rawValue() + ", got " + actual.rawValue(),
               expected.rawValue(), actual.rawValue());
}

Error Error::recipientDeviceMismatch(const DeviceID& expected, const DeviceID& actual) {
  return Error(Case::recipientDeviceMismatch,
               "Direct transport recipient mismatch: expected " + expected.rawValue() + ", got " + actual.rawValue(),
               expected.rawValue(), actual.rawValue());
}

Error Error::contextMismatch(const DirectTransportMessageContext& expected, const DirectTransportMessageContext& actual) {
  Error error(Case::contextMismatch, "Direct transport context mismatch: expected " + expected.description() +
                                         ", got " + actual.description());
  // Set here because the constructor takes strings only. Without these two lines any two context
  // mismatches would compare equal, whatever their contexts.
  error.expectedContext_ = expected;
  error.actualContext_ = actual;
  return error;
}

// The session goes in the expected slot, as in the two signature errors below that also carry one
// session; for the same session only the case separates them.
Error Error::authenticationFailed(const DirectTransportSessionID& session) {
  return Error(Case::authenticationFailed, "Direct transport authentication failed for session " + session.rawValue(),
               session.rawValue());
}

Error Error::missingMacSignature(const DirectTransportSessionID& session) {
  return Error(Case::missingMacSignature,
               "Direct response for session " + session.rawValue() +
                   " is not signed by the computer (envelope v2 required by this pairing)",
               session.rawValue());
}

Error Error::invalidMacSignature(const DirectTransportSessionID& session) {
  return Error(Case::invalidMacSignature,
               "Direct response for session " + session.rawValue() + " has an invalid computer signature",
               session.rawValue());
}

// For expected "k1" and actual "k2" the text names k2 first, while the payload keeps the usual
// order, k1 then k2.
Error Error::macIdentityKeyMismatch(const std::string& expected, const std::string& actual) {
  return Error(Case::macIdentityKeyMismatch,
               "Direct response was signed by computer identity key " + actual + ", but this pairing pinned " + expected +
                   "; re-pair the device",
               expected, actual);
}

// No payload, so any two of these compare equal.
Error Error::malformedEnvelope() { return Error(Case::malformedEnvelope, "Malformed direct transport envelope"); }

Error Error::invalidRecipientPublicKey() {
  return Error(Case::invalidRecipientPublicKey, "Invalid direct transport recipient public key");
}

Error Error::invalidEphemeralPublicKey() {
  return Error(Case::invalidEphemeralPublicKey, "Invalid direct transport ephemeral public key");
}

Error Error::invalidMacIdentityPublicKey() {
  return Error(Case::invalidMacIdentityPublicKey, "Pinned computer identity public key is not a valid P-256 key");
}

}  // namespace kestrova
