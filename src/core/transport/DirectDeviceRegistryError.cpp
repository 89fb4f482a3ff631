/*
 * Builds each registry error from its case, the sentence that what() returns and, for four of the
 * cases, a payload. Equality compares case and payload but not the sentence, so a reworded message
 * leaves comparisons as they were.
 */
#include "core/transport/DirectDeviceRegistryError.h"

namespace kestrova {

using Error = DirectDeviceRegistryError;

Error Error::duplicateDeviceID(const DeviceID& deviceID) {
  return Error(Case::duplicateDeviceID,
               "Direct device registry contains duplicate device ID " + deviceID.rawValue() + ".", deviceID.rawValue());
}

// The number is kept as decimal text: version 2 gives the payload "2" and a message ending in
// "version 2.", and it is unequal to the error for version 3.
Error Error::unsupportedSchemaVersion(std::int64_t version) {
  const std::string text = std::to_string(version);
  return Error(Case::unsupportedSchemaVersion, "Unsupported direct device registry schema version " + text + ".", text);
}

Error Error::readFailed(const std::string& description) {
  return Error(Case::readFailed, "Direct device registry read failed: " + description, description);
}

Error Error::writeFailed(const std::string& description) {
  return Error(Case::writeFailed, "Direct device registry write failed: " + description, description);
}

// Carries no payload, so two of these are equal.
Error Error::invalidDeviceID() { return Error(Case::invalidDeviceID, "Direct device ID must not be empty."); }

Error Error::invalidPublicKey() {
  return Error(Case::invalidPublicKey, "Direct device public key is not a valid P-256 signing key.");
}

Error Error::invalidAgreementPublicKey() {
  return Error(Case::invalidAgreementPublicKey, "Direct device agreement public key is not a valid P-256 key.");
}

Error Error::encodingFailed() { return Error(Case::encodingFailed, "Direct device registry could not be encoded."); }
Error Error::decodingFailed() { return Error(Case::decodingFailed, "Direct device registry could not be decoded."); }

}  // namespace kestrova
