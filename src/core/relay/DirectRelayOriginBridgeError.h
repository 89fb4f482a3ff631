#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace kestrova {

// The error of the relay origin policy and of the relay bridges while they build origin requests;
// also what a request spool raises for a body over its limit. what() is the text the bridges report.
// Equal when case and payload are equal.
class DirectRelayOriginBridgeError : public std::exception {
 public:
  enum class Case { invalidURL, invalidRelayStatus, unsupportedRelayMethod, invalidResponse };

  static DirectRelayOriginBridgeError invalidURL(const std::string& text);          // "Invalid direct relay bridge URL: <text>"
  static DirectRelayOriginBridgeError invalidRelayStatus(std::int64_t status);      // "Direct relay bridge returned HTTP <status>"
  static DirectRelayOriginBridgeError unsupportedRelayMethod(const std::string& method);
  static DirectRelayOriginBridgeError invalidResponse();  // "Direct relay bridge returned an invalid response"

  Case errorCase() const { return case_; }
  // The URL text, status or method the case carries; empty for invalidResponse.
  const std::string& payload() const { return payload_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const DirectRelayOriginBridgeError& left, const DirectRelayOriginBridgeError& right) {
    return left.case_ == right.case_ && left.payload_ == right.payload_;
  }

 private:
  DirectRelayOriginBridgeError(Case errorCase, std::string message, std::string payload)
      : case_(errorCase), message_(std::move(message)), payload_(std::move(payload)) {}

  Case case_;
  std::string message_;
  std::string payload_;
};

}  // namespace kestrova
