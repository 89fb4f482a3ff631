/*
 * Carries the reason a paired request or key was refused, as a case to branch on and a message to
 * show. The constructor is private, so new errors come from the named factories, which keep case,
 * message and payload in step.
 */
#pragma once

#include <exception>
#include <string>

#include "core/records/Identifier.h"

namespace kestrova {

// The error of paired-request signatures and of the phone's key derivation (invalidPrivateKey).
// what() is the message the system shows. Equal when case and payload are equal.
class DirectPairedRequestAuthError : public std::exception {
 public:
  enum class Case { deviceMismatch, invalidPrivateKey, invalidPublicKey, invalidSignature, bodyHashMismatch, replayedRequest };

  static DirectPairedRequestAuthError deviceMismatch(const DeviceID& expected, const DeviceID& actual);
  static DirectPairedRequestAuthError invalidPrivateKey();
  static DirectPairedRequestAuthError invalidPublicKey();
  static DirectPairedRequestAuthError invalidSignature();
  static DirectPairedRequestAuthError bodyHashMismatch();
  static DirectPairedRequestAuthError replayedRequest();

  Case errorCase() const { return case_; }
  const std::string& message() const { return message_; }
  // The pointer belongs to this object's message, so copy the text if it must outlive the error.
  const char* what() const noexcept override { return message_.c_str(); }

  // The message is left out because case and payload already determine it.
  friend bool operator==(const DirectPairedRequestAuthError& left, const DirectPairedRequestAuthError& right) {
    return left.case_ == right.case_ && left.expected_ == right.expected_ && left.actual_ == right.actual_;
  }

 private:
  DirectPairedRequestAuthError(Case errorCase, std::string message, std::string expected = {}, std::string actual = {})
      : case_(errorCase), message_(std::move(message)), expected_(std::move(expected)), actual_(std::move(actual)) {}

  Case case_;
  std::string message_;
  // Both IDs stay empty except for deviceMismatch, so for the other cases equality comes down to
  // the case. They have no accessors.
  std::string expected_;
  std::string actual_;
};

}  // namespace kestrova
