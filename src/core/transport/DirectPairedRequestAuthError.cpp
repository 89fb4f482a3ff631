#include "core/transport/DirectPairedRequestAuthError.h"

namespace kestrova {

using Error = DirectPairedRequestAuthError;

Error Error::deviceMismatch(const DeviceID& expected, const DeviceID& actual) {
  return Error(Case::deviceMismatch,
               "Paired request auth device mismatch: expected " + expected.rawValue() + ", got " + actual.rawValue(),
               expected.rawValue(), actual.rawValue());
}

Error Error::invalidPrivateKey() { return Error(Case::invalidPrivateKey, "Paired request auth private key is invalid"); }
Error Error::invalidPublicKey() { return Error(Case::invalidPublicKey, "Paired request auth public key is invalid"); }
Error Error::invalidSignature() { return Error(Case::invalidSignature, "Paired request auth signature is invalid"); }
Error Error::bodyHashMismatch() { return Error(Case::bodyHashMismatch, "Paired request auth body hash mismatch"); }
Error Error::replayedRequest() {
  return Error(Case::replayedRequest, "Paired request was already accepted (replay rejected)");
}

}  // namespace kestrova
