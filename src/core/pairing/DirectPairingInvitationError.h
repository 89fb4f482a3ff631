/*
 * Defines the exception that validating, encoding and decoding an invitation throw. Code that
 * needs an error calls a named factory, which fills in the case, the message and the payload
 * through the private constructor. Handlers branch on errorCase() and show message() or what().
 */
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "platform/time/Date.h"

namespace kestrova {

// Every refusal of a pairing invitation. what() is the sentence the phone shows. Equal when case
// and payload are equal.
class DirectPairingInvitationError : public std::exception {
 public:
  // A new case needs a factory too, since the constructor is private.
  enum class Case {
    unsupportedVersion,
    expired,
    tooManyEndpoints,
    invalidEndpoint,
    fieldTooLong,
    invalidPrefix,
    malformed,
    missingEndpoints,
    invalidTLSCertificatePin,
    invalidMacAgreementPublicKey,
    invalidMacIdentityPublicKey,
    invalidPairingCode,
    invalidMacDeviceID,
  };

  static DirectPairingInvitationError unsupportedVersion(std::int64_t version);
  // validate() throws this when it is given a date, so decode alone does not report an expired
  // code.
  static DirectPairingInvitationError expired(Date expiresAt);
  static DirectPairingInvitationError tooManyEndpoints(std::int64_t count);
  static DirectPairingInvitationError invalidEndpoint(const std::string& url);
  // fieldName: "macDeviceID", "macDisplayName" or "endpoint".
  static DirectPairingInvitationError fieldTooLong(const std::string& fieldName);
  static DirectPairingInvitationError invalidPrefix();
  static DirectPairingInvitationError malformed();
  static DirectPairingInvitationError missingEndpoints();
  static DirectPairingInvitationError invalidTLSCertificatePin();
  static DirectPairingInvitationError invalidMacAgreementPublicKey();
  static DirectPairingInvitationError invalidMacIdentityPublicKey();
  static DirectPairingInvitationError invalidPairingCode();
  static DirectPairingInvitationError invalidMacDeviceID();

  Case errorCase() const { return case_; }
  const std::string& message() const { return message_; }
  // The pointer belongs to this object's message, so it must not be used after the exception is
  // gone.
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const DirectPairingInvitationError& left, const DirectPairingInvitationError& right) {
    // The message is left out because the factories derive it from the case and payload, or fix it
    // per case.
    return left.case_ == right.case_ && left.payload_ == right.payload_;
  }

 private:
  // Private, so that a case cannot be paired with the wrong sentence from outside the class.
  DirectPairingInvitationError(Case errorCase, std::string message, std::string payload = {})
      : case_(errorCase), message_(std::move(message)), payload_(std::move(payload)) {}

  Case case_;
  std::string message_;
  std::string payload_;  // the version, date, count, URL text or field name the case carries
};

}  // namespace kestrova
