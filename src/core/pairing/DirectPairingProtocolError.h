#pragma once

#include <exception>
#include <string>

namespace kestrova {

// The error of the pair request's field rules and of the phone's check of the Mac's answer.
// what() is the sentence shown. Equal when case and payload are equal.
class DirectPairingProtocolError : public std::exception {
 public:
  enum class Case { unsupportedType, invalidField, responseMismatch, invalidMacSignature };

  static DirectPairingProtocolError unsupportedType(const std::string& type);
  static DirectPairingProtocolError invalidField(const std::string& fieldName);
  static DirectPairingProtocolError responseMismatch(const std::string& fieldName);
  static DirectPairingProtocolError invalidMacSignature();

  Case errorCase() const { return case_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const DirectPairingProtocolError& left, const DirectPairingProtocolError& right) {
    return left.case_ == right.case_ && left.payload_ == right.payload_;
  }

 private:
  DirectPairingProtocolError(Case errorCase, std::string message, std::string payload = {})
      : case_(errorCase), message_(std::move(message)), payload_(std::move(payload)) {}

  Case case_;
  std::string message_;
  std::string payload_;  // the type text or field name
};

}  // namespace kestrova
