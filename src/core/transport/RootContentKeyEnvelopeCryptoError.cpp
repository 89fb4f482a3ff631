/*
 * Holds the message text and payload of each envelope error. Each function passes its case, a
 * finished message and up to two payload strings to the private constructor; equality looks at the
 * case and the payload, so a detail placed only in the message would not tell two errors apart.
 */
#include "core/transport/RootContentKeyEnvelopeCryptoError.h"

namespace kestrova {

using Error = RootContentKeyEnvelopeCryptoError;

Error Error::unsupportedAlgorithm(const std::string& algorithm) {
  return Error(Case::unsupportedAlgorithm, "Unsupported root content key envelope algorithm " + algorithm, algorithm);
}

// Expected comes first, actual second, in message and payload alike; swapping them at a call would
// compile, as both have the same type.
Error Error::keyEnvelopeMismatch(const KeyEnvelopeID& expected, const KeyEnvelopeID& actual) {
  return Error(Case::keyEnvelopeMismatch,
               "Wrapped root content key envelope mismatch: expected " + expected.rawValue() + ", got " +
                   actual.rawValue(),
               expected.rawValue(), actual.rawValue());
}

Error Error::rootMismatch(const RootID& expected, const RootID& actual) {
  return Error(Case::rootMismatch,
               "Wrapped root content key root mismatch: expected " + expected.rawValue() + ", got " + actual.rawValue(),
               expected.rawValue(), actual.rawValue());
}

Error Error::recipientDeviceMismatch(const DeviceID& expected, const DeviceID& actual) {
  return Error(Case::recipientDeviceMismatch,
               "Wrapped root content key recipient mismatch: expected " + expected.rawValue() + ", got " +
                   actual.rawValue(),
               expected.rawValue(), actual.rawValue());
}

// A single identifier goes into the first payload slot and the second stays empty.
Error Error::authenticationFailed(const KeyEnvelopeID& keyEnvelopeID) {
  return Error(Case::authenticationFailed,
               "Wrapped root content key authentication failed for key envelope " + keyEnvelopeID.rawValue(),
               keyEnvelopeID.rawValue());
}

// The length is kept as text to fit the string payload: 31 bytes gives "31", which differs from an
// error for 33.
Error Error::invalidRootContentKey(std::size_t length) {
  const std::string text = std::to_string(length);
  return Error(Case::invalidRootContentKey, "Unwrapped root content key has invalid length: " + text + " bytes", text);
}

// This case and the two below carry no payload, so two errors of the same case are equal.
Error Error::malformedWrappedKey() {
  return Error(Case::malformedWrappedKey, "Malformed wrapped root content key envelope");
}
Error Error::invalidRecipientPublicKey() {
  return Error(Case::invalidRecipientPublicKey, "Invalid recipient device public key");
}
Error Error::invalidEphemeralPublicKey() {
  return Error(Case::invalidEphemeralPublicKey, "Invalid wrapped root content key ephemeral public key");
}

}  // namespace kestrova
