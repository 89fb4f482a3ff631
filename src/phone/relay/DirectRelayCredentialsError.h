#pragma once

#include <exception>
#include <string>

namespace kestrova {

// The phone's refusals of relay credentials. what() is the sentence shown.
class DirectRelayCredentialsError : public std::exception {
 public:
  enum class Case {
    invalidCredentials,       // "The computer returned invalid Relay credentials: <reason>"
    pairedTransportRequired,  // "Relay credentials need a paired computer connection"
  };

  static DirectRelayCredentialsError invalidCredentials(const std::string& reason) {
    return {Case::invalidCredentials, "The computer returned invalid Relay credentials: " + reason, reason};
  }
  static DirectRelayCredentialsError pairedTransportRequired() {
    return {Case::pairedTransportRequired, "Relay credentials need a paired computer connection", {}};
  }

  Case errorCase() const { return case_; }
  const std::string& reason() const { return reason_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const DirectRelayCredentialsError& left, const DirectRelayCredentialsError& right) {
    return left.case_ == right.case_ && left.reason_ == right.reason_;
  }

 private:
  DirectRelayCredentialsError(Case errorCase, std::string message, std::string reason)
      : case_(errorCase), message_(std::move(message)), reason_(std::move(reason)) {}

  Case case_;
  std::string message_;
  std::string reason_;
};

}  // namespace kestrova
