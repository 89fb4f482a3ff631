/*
 * Defines the exception for a refused pairing document: named factories are the way to make one,
 * and callers read back its case and sentence.
 */
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace kestrova {

// Every refusal of a first-version pairing document. what() is the sentence shown. Equal when case
// and payload are equal.
class DirectPairingPayloadError : public std::exception {
 public:
  enum class Case {
    unsupportedSchemaVersion,
    unsupportedType,
    missingDeviceID,
    invalidPublicKeyBase64,
    invalidAgreementPublicKey,
    invalidMacIdentityPublicKey,
    agreementKeyMatchesSigningKey,
    encodingFailed,
  };

  // The factories return the error by value and do not throw it; the caller writes the throw.
  static DirectPairingPayloadError unsupportedSchemaVersion(std::int64_t version);
  static DirectPairingPayloadError unsupportedType(const std::string& type);
  static DirectPairingPayloadError missingDeviceID();
  static DirectPairingPayloadError invalidPublicKeyBase64();
  static DirectPairingPayloadError invalidAgreementPublicKey();
  static DirectPairingPayloadError invalidMacIdentityPublicKey();
  static DirectPairingPayloadError agreementKeyMatchesSigningKey();
  static DirectPairingPayloadError encodingFailed();

  Case errorCase() const { return case_; }
  const std::string& message() const { return message_; }
  // The pointer belongs to this object's message and must not be used after the error is gone.
  const char* what() const noexcept override { return message_.c_str(); }

  // The message is left out because the factories derive it from the case and payload: versions 2
  // and 3 share a case but differ in payload.
  friend bool operator==(const DirectPairingPayloadError& left, const DirectPairingPayloadError& right) {
    return left.case_ == right.case_ && left.payload_ == right.payload_;
  }

 private:
  // Private, so outside code cannot pair a case with the wrong sentence or forget its payload.
  DirectPairingPayloadError(Case errorCase, std::string message, std::string payload = {})
      : case_(errorCase), message_(std::move(message)), payload_(std::move(payload)) {}

  Case case_;
  std::string message_;
  std::string payload_;  // the version or type the case carries
};

}  // namespace kestrova
