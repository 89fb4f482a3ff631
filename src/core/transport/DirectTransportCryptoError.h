/*
 * Declares one exception type for the transport's failures, told apart by a case rather than by
 * subclasses. Callers outside the class get a new error from a static factory, since the
 * constructor is private; the factory fixes the case, the text and the payload together. A catcher
 * branches on the case and shows the text, while the payload itself has no accessor and serves the
 * equality operator.
 */
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "core/records/Identifier.h"
#include "core/transport/DirectTransportMessageContext.h"
#include "core/transport/DirectTransportSessionID.h"

namespace kestrova {

// The error of the sealed transport: sealing, opening, both envelope forms and the answer
// signature. what() is the message the system shows. Equal when case and payload are equal.
class DirectTransportCryptoError : public std::exception {
 public:
  // Some cases carry the same kind of payload, such as the three that hold one session ID, so the
  // case must be compared too.
  enum class Case {
    unsupportedAlgorithm,
    sessionMismatch,
    senderDeviceMismatch,
    recipientDeviceMismatch,
    contextMismatch,
    authenticationFailed,
    missingMacSignature,
    invalidMacSignature,
    macIdentityKeyMismatch,
    malformedEnvelope,
    invalidRecipientPublicKey,
    invalidEphemeralPublicKey,
    invalidMacIdentityPublicKey,
  };

  static DirectTransportCryptoError unsupportedAlgorithm(const std::string& algorithm);
  static DirectTransportCryptoError sessionMismatch(const DirectTransportSessionID& expected,
                                                    const DirectTransportSessionID& actual);
  static DirectTransportCryptoError senderDeviceMismatch(const DeviceID& expected, const DeviceID& actual);
  static DirectTransportCryptoError recipientDeviceMismatch(const DeviceID& expected, const DeviceID& actual);
  static DirectTransportCryptoError contextMismatch(const DirectTransportMessageContext& expected,
                                                    const DirectTransportMessageContext& actual);
  static DirectTransportCryptoError authenticationFailed(const DirectTransportSessionID& session);
  static DirectTransportCryptoError missingMacSignature(const DirectTransportSessionID& session);
  static DirectTransportCryptoError invalidMacSignature(const DirectTransportSessionID& session);
  // Key IDs; the message names the actual one first.
  static DirectTransportCryptoError macIdentityKeyMismatch(const std::string& expected, const std::string& actual);
  static DirectTransportCryptoError malformedEnvelope();
  static DirectTransportCryptoError invalidRecipientPublicKey();
  static DirectTransportCryptoError invalidEphemeralPublicKey();
  static DirectTransportCryptoError invalidMacIdentityPublicKey();

  Case errorCase() const { return case_; }
  const std::string& message() const { return message_; }
  // The pointer leads into message_, so it is valid only while this error object lives; copy the
  // text to keep it longer.
  const char* what() const noexcept override { return message_.c_str(); }

  // The text is left out because the factories derive it from the case and payload. Order counts:
  // a session mismatch of A against B is unequal to one of B against A.
  friend bool operator==(const DirectTransportCryptoError& left, const DirectTransportCryptoError& right) {
    return left.case_ == right.case_ && left.expected_ == right.expected_ && left.actual_ == right.actual_ &&
           left.expectedContext_ == right.expectedContext_ && left.actualContext_ == right.actualContext_;
  }

 private:
  // Takes its strings by value and moves them into place. The contexts start empty, and
  // contextMismatch fills them in afterwards.
  DirectTransportCryptoError(Case errorCase, std::string message, std::string expected = {}, std::string actual = {})
      : case_(errorCase), message_(std::move(message)), expected_(std::move(expected)), actual_(std::move(actual)) {}

  Case case_;
  std::string message_;
  // The payload: raw texts of identifiers, key IDs or the algorithm; contexts for contextMismatch.
  std::string expected_;
  std::string actual_;
  // Empty in every case but contextMismatch. Two empty optionals compare equal, so they do not
  // affect equality for the other cases.
  std::optional<DirectTransportMessageContext> expectedContext_;
  std::optional<DirectTransportMessageContext> actualContext_;
};

}  // namespace kestrova
