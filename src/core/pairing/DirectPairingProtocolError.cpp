/*
 * Builds the pairing message errors; the type or field name given goes into both the sentence and
 * the payload that equality compares.
 */
#include "core/pairing/DirectPairingProtocolError.h"

namespace kestrova {

using Error = DirectPairingProtocolError;

Error Error::unsupportedType(const std::string& type) {
  return Error(Case::unsupportedType, "Unsupported pairing message type: " + type, type);
}

Error Error::invalidField(const std::string& fieldName) {
  return Error(Case::invalidField, "Pairing message field " + fieldName + " is invalid.", fieldName);
}

Error Error::responseMismatch(const std::string& fieldName) {
  return Error(Case::responseMismatch, "The computer's pairing answer does not match the request (" + fieldName + ").", fieldName);
}

// Takes no detail and leaves the payload empty, so two signature errors compare equal.
Error Error::invalidMacSignature() {
  return Error(Case::invalidMacSignature, "The computer's pairing answer is not signed by the computer in the pairing code.");
}

}  // namespace kestrova
