/*
 * Defines one exception type for all failures of sealing and opening a root content key, told
 * apart by a case. The static functions fill in the case, the message and the payload strings
 * through a private constructor, and the accessors expose the case and the message. The payload
 * itself serves only comparison.
 */
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "core/records/Identifier.h"

namespace kestrova {

// The error of wrapping and unwrapping root content keys. what() is the message the system shows.
// Equal when case and payload are equal.
class RootContentKeyEnvelopeCryptoError : public std::exception {
 public:
  // The first six cases carry a payload; the last three do not.
  enum class Case {
    unsupportedAlgorithm,
    keyEnvelopeMismatch,
    rootMismatch,
    recipientDeviceMismatch,
    authenticationFailed,
    invalidRootContentKey,
    malformedWrappedKey,
    invalidRecipientPublicKey,
    invalidEphemeralPublicKey,
  };

  // Code outside the class makes new errors through these functions, which keeps message and
  // payload consistent with the case.
  static RootContentKeyEnvelopeCryptoError unsupportedAlgorithm(const std::string& algorithm);
  static RootContentKeyEnvelopeCryptoError keyEnvelopeMismatch(const KeyEnvelopeID& expected,
                                                               const KeyEnvelopeID& actual);
  static RootContentKeyEnvelopeCryptoError rootMismatch(const RootID& expected, const RootID& actual);
  static RootContentKeyEnvelopeCryptoError recipientDeviceMismatch(const DeviceID& expected, const DeviceID& actual);
  static RootContentKeyEnvelopeCryptoError authenticationFailed(const KeyEnvelopeID& keyEnvelopeID);
  static RootContentKeyEnvelopeCryptoError invalidRootContentKey(std::size_t length);
  static RootContentKeyEnvelopeCryptoError malformedWrappedKey();
  static RootContentKeyEnvelopeCryptoError invalidRecipientPublicKey();
  static RootContentKeyEnvelopeCryptoError invalidEphemeralPublicKey();

  Case errorCase() const { return case_; }
  const std::string& message() const { return message_; }
  // The pointer refers to this object's own string, so it must not outlive the error or be kept
  // across an assignment to it.
  const char* what() const noexcept override { return message_.c_str(); }

  // The message is left out because it is built from the case and the payload.
  friend bool operator==(const RootContentKeyEnvelopeCryptoError& left, const RootContentKeyEnvelopeCryptoError& right) {
    return left.case_ == right.case_ && left.expected_ == right.expected_ && left.actual_ == right.actual_;
  }

 private:
  // The defaults let cases with one payload value or none leave the remaining slots empty.
  RootContentKeyEnvelopeCryptoError(Case errorCase, std::string message, std::string expected = {},
                                    std::string actual = {})
      : case_(errorCase), message_(std::move(message)), expected_(std::move(expected)), actual_(std::move(actual)) {}

  Case case_;
  std::string message_;
  std::string expected_;  // the payload: identifiers, algorithm or length as text
  // Filled by the three mismatch cases only.
  std::string actual_;
};

}  // namespace kestrova
